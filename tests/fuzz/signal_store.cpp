// The signalling server's own file and journal as it reads them back after a crash or damage: any
// bytes read without a fault, the same whether given whole or in pieces; and what was read, written
// whole, reads back the same, judged whole, with the same refusal of new IDs.
#include <cstdlib>
#include <map>

#include "input.h"
#include "store_format.h"

using namespace tav_signal;

namespace {

std::map<std::string, std::pair<std::string, uint32_t>> all(const Bindings& b) {
  std::map<std::string, std::pair<std::string, uint32_t>> out;
  b.each([&](const std::string& id, const Bindings::Key& k, uint32_t day) { out[id] = {k.b64(), day}; });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kNow = 1'800'000'000;
  const auto now = WrongCodes::Clock::time_point(std::chrono::hours(1000));
  tav_fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  const ReadAs as = mode & 1 ? ReadAs::Journal : ReadAs::Snapshot;
  const size_t piece = (mode >> 1) % 16 + 1;
  const auto rest = in.rest();
  const std::string_view text = tav_fuzz::text(rest);
  Bindings bindings(Bindings::Limits{});
  WrongCodes wrong;
  const auto first = read_store_text(text, as, bindings, wrong, now, kNow);
  {
    Bindings pieces(Bindings::Limits{});
    WrongCodes wrong_pieces;
    StoreReader reader(as, pieces, wrong_pieces, now, kNow, text.size());
    for (size_t at = 0; at < text.size(); at += piece) reader.feed(text.substr(at, piece));
    const auto count = reader.finish();
    if (all(pieces) != all(bindings) || count.damaged() != first.damaged() || count.bad != first.bad ||
        count.hurt != first.hurt || count.cut != first.cut || count.end != first.end ||
        judge(count, as).what != judge(first, as).what)
      std::abort();
  }
  const Damage damage = judge(first, as);
  if (damage.ids_may_be_missing) bindings.note_loss({kNow, damage.lines_lost});
  Bindings again(Bindings::Limits{});
  WrongCodes wrong_again;
  const auto count = read_store_text(store_text(bindings, wrong, now, kNow), ReadAs::Snapshot, again,
                                     wrong_again, now, kNow);
  const auto& loss = bindings.loss();
  const auto& loss_again = again.loss();
  if (count.damaged() != 0 || !judge(count, ReadAs::Snapshot).what.empty() || all(again) != all(bindings) ||
      loss.has_value() != loss_again.has_value() ||
      (loss && (loss->since != loss_again->since || loss->lines != loss_again->lines)))
    std::abort();
  return 0;
}
