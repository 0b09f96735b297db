#include "store_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"

namespace tav_signal {

namespace {

constexpr std::string_view kHeader = "tav-signal 1";

Bindings::Key held_key() {
  Bindings::Key k;
  k.bytes.fill(0xff);  // y above the field's prime: never a valid encoding
  return k;
}

// Up to kMax fields split at single spaces; `n` counts all of them, also those beyond kMax.
struct Fields {
  static constexpr size_t kMax = 10;
  std::array<std::string_view, kMax> f;
  size_t n = 0;
};

Fields split(std::string_view line) {
  Fields out;
  size_t i = 0;
  for (;;) {
    size_t sp = line.find(' ', i);
    if (out.n < Fields::kMax) out.f[out.n] = line.substr(i, sp == std::string_view::npos ? sp : sp - i);
    ++out.n;
    if (sp == std::string_view::npos) return out;
    i = sp + 1;
  }
}

template <class T>
bool number(std::string_view text, T& out, int base = 10) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool valid_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s)
    if (c <= ' ' || c > '~') return false;
  return true;
}

// Only the form is checked here, which is cheap: whether the key is a point of the curve matters
// only to a host that registers with it, whose key is checked in full then (a stored key that is
// no point never equals it, and so keeps its ID held).
bool read_key(std::string_view text, Bindings::Key& key) {
  if (text.size() != 44) return false;
  auto bytes = tav_engine::common::b64_decode(text);
  if (!bytes || bytes->size() != key.bytes.size()) return false;
  std::copy(bytes->begin(), bytes->end(), key.bytes.begin());
  return true;
}

struct Reader {
  ReadAs as;
  Bindings& bindings;
  WrongCodes& wrong;
  WrongCodes::Clock::time_point now;
  int64_t unix_now;
  uint32_t today;
  ReadCount count;

  void bind(std::string_view id, const Bindings::Key& key, uint32_t day) {
    if (as == ReadAs::Snapshot) {
      bindings.restore(std::string(id), key, day);
    } else {
      bindings.assign(std::string(id), key, day);
    }
  }

  // "<id> <key>" from field `at` on, then "<day>" unless in the older form (`at` 0).
  void binding(const Fields& l, size_t at, bool first, bool cut) {
    const bool has_day = at == 1;
    const size_t left = l.n - at;
    // An ID is whole when its space follows; cut within it, it would name another ID.
    if (!valid_name(l.f[at]) || (left < 2 && cut)) {
      ++count.bad;
      return;
    }
    Bindings::Key key;
    if (left < 2 || !read_key(l.f[at + 1], key)) {
      ++count.bad;
      // The first line of the older form that reads as no binding is a damaged header.
      if (!has_day && first) return;
      // Held only when nothing else binds it: a journal line cut by a crash leaves the binding
      // it would have changed as it was.
      bindings.restore(std::string(l.f[at]), kHeldKey, today);
      ++count.held;
      return;
    }
    uint32_t day = today;
    const bool day_read = has_day && left == 3 && !cut && number(l.f[at + 2], day);
    bind(l.f[at], key, std::min(day, today));
    ++count.bindings;
    if (has_day && !day_read) ++count.bad;
  }

  // A time that damage made absurd would not even fit the clock's count.
  bool near(int64_t t) const {
    constexpr int64_t kCentury = int64_t(100) * 365 * 86400;
    return t > unix_now - kCentury && t < unix_now + kCentury;
  }

  // "p <host> <kind> <name> <in a row> <pauses> <paused until> <last wrong> <owner> <guessers>"; the
  // older form has no owner and guessers.
  void pause(const Fields& l) {
    WrongCodes::Saved s;
    const auto& f = l.f;
    if ((l.n != 8 && l.n != 10) || !valid_name(f[1]) || f[2].size() != 1 ||
        std::string_view("snaw*").find(f[2][0]) == std::string_view::npos || !valid_name(f[3]) ||
        !number(f[4], s.in_a_row) || !number(f[5], s.pauses) || !number(f[6], s.paused_until) ||
        !number(f[7], s.last) || !near(s.paused_until) || !near(s.last) ||
        (l.n == 10 && !(number(f[8], s.owner, 16) && number(f[9], s.guessers)))) {
      ++count.bad;
      return;
    }
    s.id = f[1];
    s.kind = f[2][0];
    s.name = f[3];
    wrong.restore(s, now, unix_now);
    ++count.pauses;
  }

  void line(std::string_view text, bool first, bool cut) {
    if (first && text == kHeader && !cut && as == ReadAs::Snapshot) {
      count.header = true;
      return;
    }
    const Fields l = split(text);
    if (l.f[0] == "b" && l.n >= 2) return binding(l, 1, first, cut);
    if (l.f[0] == "p" && !cut) return pause(l);
    if (l.f[0] == "f" && as == ReadAs::Journal && l.n == 2 && !cut && valid_name(l.f[1])) {
      bindings.forget(std::string(l.f[1]));
      ++count.forgotten;
      return;
    }
    if (l.n == 2 && l.f[0] != "b" && l.f[0] != "p" && l.f[0] != "f") return binding(l, 0, first, cut);
    ++count.bad;
  }
};

}  // namespace

const Bindings::Key kHeldKey = held_key();

ReadCount read_store_text(std::string_view text, ReadAs as, Bindings& bindings, WrongCodes& wrong,
                          WrongCodes::Clock::time_point now, int64_t unix_now) {
  Reader r{as, bindings, wrong, now, unix_now, uint32_t(unix_now / 86400), {}};
  bindings.reserve(bindings.size() + size_t(std::count(text.begin(), text.end(), '\n')) + 1);
  bool first = true;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const bool cut = nl == std::string_view::npos;
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(cut ? text.size() : nl + 1);
    if (!line.empty()) r.line(line, first, cut);
    first = false;
  }
  bindings.restored();
  return r.count;
}

std::string store_text(const Bindings& bindings, const WrongCodes& wrong, WrongCodes::Clock::time_point now,
                       int64_t unix_now) {
  std::string out;
  out.reserve(bindings.size() * 72 + 64);
  out.append(kHeader).push_back('\n');
  bindings.each([&](const std::string& id, const Bindings::Key& key, uint32_t day) {
    fmt::format_to(std::back_inserter(out), "b {} {} {}\n", id, key.b64(), day);
  });
  for (const auto& p : wrong.paused(now, unix_now))
    fmt::format_to(std::back_inserter(out), "p {} {} {} {} {} {} {} {:x} {}\n", p.id, p.kind, p.name,
                   p.in_a_row, p.pauses, p.paused_until, p.last, p.owner, p.guessers);
  return out;
}

std::string journal_text(const Bindings& bindings, const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (auto b = bindings.find(id)) {
      fmt::format_to(std::back_inserter(out), "b {} {} {}\n", id, b->key.b64(), b->day);
    } else {
      fmt::format_to(std::back_inserter(out), "f {}\n", id);
    }
  }
  return out;
}

std::string pause_text(const std::vector<WrongCodes::Saved>& records) {
  std::string out;
  for (const auto& p : records)
    fmt::format_to(std::back_inserter(out), "p {} {} {} {} {} {} {} {:x} {}\n", p.id, p.kind, p.name,
                   p.in_a_row, p.pauses, p.paused_until, p.last, p.owner, p.guessers);
  return out;
}

std::vector<WrongCodes::Saved> verdict_records(const std::vector<WrongCodes::Saved>& before,
                                               std::vector<WrongCodes::Saved> after) {
  const auto paused = [](const WrongCodes::Saved& r) { return r.pauses > 0; };
  if (std::none_of(before.begin(), before.end(), paused) && std::none_of(after.begin(), after.end(), paused))
    return {};
  for (const auto& b : before) {
    const bool stays = std::any_of(after.begin(), after.end(), [&](const WrongCodes::Saved& a) {
      return a.id == b.id && a.name == b.name;
    });
    if (stays) continue;
    WrongCodes::Saved gone = b;
    gone.pauses = gone.in_a_row = 0;
    after.push_back(std::move(gone));
  }
  return after;
}

}  // namespace tav_signal
