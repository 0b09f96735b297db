// The file being received: its header decides whether it is taken and where its bytes go, the
// chunks are appended, and the last one completes it. A file on disk is written under a ".part"
// name and moved to a free final name with the Internet mark only when it is whole.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/siphash.h"
#include "tav_engine/transfer/naming.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t CHECKSUM_LIMIT = 67'108'864;

double seconds_since(Instant t) {
  return std::chrono::duration<double>(steady_clock::now() - t).count();
}

Bytes id_payload(uint32_t id) {
  Bytes b;
  put_be(b, id, 4);
  return b;
}

// A non-negative JSON integer member.
std::optional<uint64_t> whole(const common::Json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

// The checksum of the saved file as the receive log prints it: 0 when it is larger than 64 MiB or
// cannot be read back.
uint64_t file_checksum(const std::filesystem::path& p, uint64_t size) {
  if (size > CHECKSUM_LIMIT) return 0;
  transfer::File f(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return 0;
  common::SipHash13 h;
  h.write_u64_le(size);
  std::vector<uint8_t> buf(65'536);
  uint64_t at = 0;
  while (at < size) {
    auto n = f.read_at(at, buf);
    if (!n || *n == 0) return 0;
    h.write(std::span(buf).first(*n));
    at += *n;
  }
  return h.finish();
}

Result<FileSink> open_part(const std::filesystem::path& folder, const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  auto made = transfer::create_free(folder, name + ".part");
  if (!made) return fail("не удалось создать файл: " + made.error());
  return FileSink{FileSink::File{std::move(made->first), folder, std::move(made->second)}};
}

}  // namespace

std::optional<FileHeader> parse_header(std::span<const uint8_t> payload) {
  auto j = common::json_parse(as_text(payload));
  if (!j) return std::nullopt;
  FileHeader h;
  h.id = static_cast<uint32_t>(whole(*j, "id").value_or(0));
  h.left = static_cast<uint32_t>(whole(*j, "left").value_or(0));
  h.size = whole(*j, "size").value_or(UINT64_MAX);
  if (j->is_object()) {
    if (auto it = j->find("name"); it != j->end() && it->is_string()) h.name = it->get<std::string>();
  }
  if (auto o = whole(*j, "offer")) h.offer = static_cast<uint32_t>(*o);
  h.i = static_cast<uint32_t>(whole(*j, "i").value_or(0));
  return h;
}

void Peer::on_file_begin(std::span<const uint8_t> payload) {
  auto h = parse_header(payload);
  if (!h) return;
  const std::string name = transfer::safe_name(h->name);
  std::optional<PullTarget> target;
  if (h->offer) target = take_pull({*h->offer, h->i});

  bool right = allow_files;
  if (h->offer && peer_offer && peer_offer->first == *h->offer)
    right = std::holds_alternative<OfferKind::Image>(peer_offer->second.v) ? allow_clipboard : allow_files;
  const bool to_memory = target && std::holds_alternative<PullTarget::Clipboard>(target->v);
  std::string reason;
  std::optional<FileSink> sink;
  if (!transfers_admitted() || !right) {
    reason = "передача выключена на этом компьютере";
  } else if (h->offer && !target) {
    reason = "этот файл не запрашивали";
  } else if (h->size > transfer::MAX_FILE ||
             h->size > SESSION_LIMIT - std::min(received_total, SESSION_LIMIT) ||
             (to_memory && h->size > PICTURE_LIMIT)) {
    reason = "слишком большой файл";
  } else if (auto* f = target ? std::get_if<PullTarget::File>(&target->v) : nullptr; !target || f) {
    auto s = open_part(f ? f->folder : transfer::inbox(), name);
    if (s) {
      sink = std::move(*s);
    } else {
      reason = s.error();
    }
  } else if (to_memory) {
    sink = FileSink{FileSink::Memory{}};
  } else {
    auto& st = std::get<PullTarget::Stream>(target->v);
    sink = FileSink{FileSink::Stream{std::move(st.reply), st.token}};
  }
  if (!sink) {
    diagf("файл «{}» не принят: {}", name, reason);
    write_clip(MsgTag::FileRefuse, id_payload(h->id));
    notify(UiEvent{UiEvent::TransferUpdate{Transfer{name, {TransferState::Failed{reason}}, 0, 0, 0, true}}});
    return;  // a stream's sender goes with the target: the paste stream reads that as a failure
  }
  if (incoming) drop_file_in("прервано");
  const auto now = steady_clock::now();
  std::optional<OfferKey> reply;
  if (h->offer) reply = OfferKey{*h->offer, h->i};
  incoming = FileIn{name, std::move(*sink), now, now, h->size, 0, reply, h->id, h->left};
  notify(UiEvent{
      UiEvent::TransferUpdate{Transfer{name, {TransferState::Running{}}, 0, h->size, h->left, true}}});
  if (h->size == 0) finish_file_in();
}

void Peer::on_file_chunk(std::span<const uint8_t> bytes) {
  FileIn& f = *incoming;
  std::optional<std::string> error;
  if (bytes.size() > f.size - f.received) {
    error = "больше объявленного размера";
  } else if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    if (auto r = file->file.write_all(bytes); !r) error = r.error();
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    // A paste reader that stopped reading must not make the session hold the whole file.
    if (st->reply.queued() >= stream_backlog ||
        st->reply.queued_weight() + bytes.size() > stream_backlog_bytes) {
      error = "вставка не забирает данные";
    } else if (!st->reply.send(StreamMsg{StreamMsg::Data{Bytes(bytes.begin(), bytes.end())}})) {
      error = "чтение прервано";
    }
  } else {
    auto& mem = std::get<FileSink::Memory>(f.sink.v).bytes;
    mem.insert(mem.end(), bytes.begin(), bytes.end());
  }
  if (error) {
    write_clip(MsgTag::FileRefuse, id_payload(f.id));
    drop_file_in("не удалось записать: " + *error);
    return;
  }
  f.received += bytes.size();
  received_total += bytes.size();
  const auto now = steady_clock::now();
  if (now - f.progress_at >= 250ms) {
    f.progress_at = now;
    if (f.received != f.size)
      notify(UiEvent{UiEvent::TransferUpdate{
          Transfer{f.name, {TransferState::Running{}}, f.received, f.size, f.left, true}}});
  }
  if (f.received == f.size) finish_file_in();
}

void Peer::finish_file_in() {
  if (!incoming) return;
  FileIn f = std::move(*incoming);
  incoming.reset();
  const double secs = seconds_since(f.started);
  TransferState state{TransferState::Done{}};
  if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    file->file.close();
    transfer::mark_foreign(file->partial);  // the mark moves with the rename
    auto final_path = transfer::rename_free(file->partial, file->folder, f.name);
    if (final_path) {
      diagf("файл: получен «{}», {} байт за {:.1f} с, сумма {:x}", f.name, f.size, secs,
            file_checksum(*final_path, f.size));
      state = {TransferState::Done{*final_path}};
    } else {
      ::unlink(file->partial.c_str());
      state = {TransferState::Failed{"не удалось сохранить: " + final_path.error()}};
    }
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    st->reply.send(StreamMsg{StreamMsg::End{}});
    diagf("файл: вставлен «{}», {} байт за {:.1f} с", f.name, f.size, secs);
  } else {
    auto& mem = std::get<FileSink::Memory>(f.sink.v).bytes;
    diagf("буфер обмена: получена картинка {} байт за {:.1f} с, сумма {:x}", f.size, secs,
          transfer::bytes_hash(mem));
    to_clipboard(clipboard::Clip{clipboard::Clip::Image{std::move(mem)}});
  }
  notify(UiEvent{UiEvent::TransferUpdate{Transfer{f.name, std::move(state), f.size, f.size, f.left, true}}});
}

void Peer::drop_file_in(const std::string& reason) {
  if (!incoming) return;
  FileIn f = std::move(*incoming);
  incoming.reset();
  if (auto* file = std::get_if<FileSink::File>(&f.sink.v)) {
    file->file.close();
    ::unlink(file->partial.c_str());
  } else if (auto* st = std::get_if<FileSink::Stream>(&f.sink.v)) {
    st->reply.send(StreamMsg{StreamMsg::Failed{}});
  }
  notify(UiEvent{UiEvent::TransferUpdate{
      Transfer{f.name, {TransferState::Failed{reason}}, f.received, f.size, f.left, true}}});
}

void Peer::abort_transfers(const std::string& reason) {
  // Items whose last chunk left but which are not yet confirmed count as unfinished.
  std::vector<ClipOut> items;
  for (auto& f : out_finishing) items.push_back(std::move(f.item));
  for (auto& item : out_queue) items.push_back(std::move(item));
  out_finishing.clear();
  out_queue.clear();
  for (auto& item : items) cancel_out(std::move(item), reason);
  if (incoming) {
    write_clip(MsgTag::FileRefuse, id_payload(incoming->id));
    drop_file_in(reason);
  }
  auto pending = std::move(pulls);
  pulls.clear();
  for (auto& [key, targets] : pending) {
    for (auto& t : targets) {
      if (auto* st = std::get_if<PullTarget::Stream>(&t.v)) st->reply.send(StreamMsg{StreamMsg::Failed{}});
    }
  }
}

}  // namespace tav_engine
