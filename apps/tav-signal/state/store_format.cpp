#include "store_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"

namespace tav_signal {

namespace {

constexpr std::string_view kHeader = "tav-signal";

Bindings::Key held_key() {
  Bindings::Key k;
  k.bytes.fill(0xff);  // y above the field's prime: never a valid encoding
  return k;
}

// Up to kMax fields split at single spaces; `n` counts all of them, also those beyond kMax.
struct Fields {
  static constexpr size_t kMax = 17;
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

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
  return out;
}

}  // namespace

struct StoreReader::State {
  ReadAs as;
  Bindings& bindings;
  WrongCodes& wrong;
  WrongCodes::Clock::time_point now;
  int64_t unix_now;
  uint32_t today;
  size_t size_hint;
  ReadCount count;
  bool first = true;
  std::string carry;  // a line the last piece ended within

  // A whole file's bindings go in by batches, whose memory is fetched at once.
  static constexpr size_t kBatch = 32;
  std::array<Bindings::Restored, kBatch> batch{};
  size_t batched = 0;
  std::vector<std::string_view> conflicts;

  void flush() {
    bindings.restore_all(std::span(batch.data(), batched), conflicts);
    batched = 0;
    for (auto id : conflicts) {
      ++count.conflicts;
      if (count.conflict_ids.size() < 5) count.conflict_ids.emplace_back(id);
    }
    conflicts.clear();
  }

  void bind(std::string_view id, const Bindings::Key& key, uint32_t day) {
    if (as == ReadAs::Journal) return bindings.assign(std::string(id), key, day);
    batch[batched++] = {id, key, day};
    if (batched == kBatch) flush();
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
      // The first line of the older form that reads as no binding is a damaged header.
      if (!has_day && first) {
        ++count.bad;
        return;
      }
      // Held only when nothing else binds it: a journal line cut by a crash leaves the binding
      // it would have changed as it was (in a whole file, a later line with a key is a conflict).
      if (as == ReadAs::Journal) {
        bindings.restore(l.f[at], kHeldKey, today);
      } else {
        batch[batched++] = {l.f[at], kHeldKey, today};
        if (batched == kBatch) flush();
      }
      ++count.held;
      return;
    }
    uint32_t day = today;
    const bool day_read = has_day && left == 3 && !cut && number(l.f[at + 2], day);
    bind(l.f[at], key, std::min(day, today));
    ++count.bindings;
    if (has_day && !day_read) ++count.days_lost;
  }

  // A time that damage made absurd would not even fit the clock's count.
  bool near(int64_t t) const {
    constexpr int64_t kCentury = int64_t(100) * 365 * 86400;
    return t > unix_now - kCentury && t < unix_now + kCentury;
  }

  // "p <host> <kind> <name> <in a row> <pauses> <paused until> <last wrong> …", the rest by kind
  // (`store_format.h`).
  void pause(const Fields& l) {
    WrongCodes::Saved s;
    const auto& f = l.f;
    const auto bad = [&] { ++count.bad; };
    if (l.n < 8 || !valid_name(f[1]) || f[2].size() != 1 || !valid_name(f[3]) || !number(f[4], s.in_a_row) ||
        !number(f[5], s.pauses) || !number(f[6], s.paused_until) || !number(f[7], s.last) ||
        !near(s.paused_until) || !near(s.last))
      return bad();
    s.id = f[1];
    s.kind = f[2][0];
    s.name = f[3];
    const auto folded = [&](size_t at) {
      return number(f[at], s.folded_in_a_row) && number(f[at + 1], s.folded_pauses) &&
             number(f[at + 2], s.folded_paused_until) && number(f[at + 3], s.folded_last) &&
             near(s.folded_paused_until) && near(s.folded_last);
    };
    bool ok = false;
    switch (s.kind) {
      case 'A':
        ok = l.n == 12 && number(f[8], s.network, 16) && number(f[9], s.wide, 16) &&
             number(f[10], s.guessers) && number(f[11], s.bit) && s.bit < 256;
        break;
      case 'N':
        ok = l.n == 15 && number(f[8], s.wide, 16) && number(f[9], s.guessers) && f[10].size() == 64 &&
             folded(11);
        s.map = f[10];
        break;
      case 'O':
        ok = l.n == 17 && number(f[8], s.level) && number(f[9], s.guessers) && f[10].size() == 64 &&
             f[11].size() == 128 && f[12].size() == 256 && folded(13);
        s.map = f[10];
        s.hosts = f[11];
        s.pairs = f[12];
        break;
      case 's':
      case 'n':
      case 'a':
      case 'w':
      case '*':
        ok = l.n == 8 || (l.n == 10 && number(f[8], s.owner, 16) && number(f[9], s.guessers));
        break;
      default:
        break;
    }
    if (!ok) return bad();
    wrong.restore(s, now, unix_now);
    ++count.pauses;
  }

  // "tav-signal 1", or "tav-signal 2 <day> <bindings> <pauses>".
  bool header(const Fields& l) {
    if (l.f[0] != "tav-signal") return false;
    if (l.n == 2 && l.f[1] == "1") {
      count.version = 1;
      return true;
    }
    uint32_t day = 0;
    if (l.n == 5 && l.f[1] == "2" && number(l.f[2], day) && number(l.f[3], count.want_bindings) &&
        number(l.f[4], count.want_pauses)) {
      count.version = 2;
      bindings.saw_day(std::min(day, today));
      return true;
    }
    return false;
  }

  // "lost <since> <lines>".
  bool lost(const Fields& l) {
    Bindings::Loss loss;
    if (l.n != 3 || !number(l.f[1], loss.since) || !number(l.f[2], loss.lines)) return false;
    bindings.note_loss(loss);
    if (count.lost) {
      count.lost->since = std::min(count.lost->since, loss.since);
      count.lost->lines += loss.lines;
    } else {
      count.lost = loss;
    }
    return true;
  }

  void line(std::string_view text, bool first, bool cut) {
    const Fields l = split(text);
    if (as == ReadAs::Snapshot && !cut) {
      if (first && header(l)) return;
      if (l.f[0] == "lost" && lost(l)) return;
      if (l.n == 1 && l.f[0] == "end") {
        count.end = true;
        return;
      }
    }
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

  void one_line(std::string_view text, bool cut) {
    if (!text.empty()) {
      const size_t damaged = count.damaged();
      line(text, first, cut);
      if (count.damaged() > damaged) {
        const bool nul = text.find('\0') != std::string_view::npos;
        count.nul = count.nul || nul;
        if (!cut || nul) ++count.hurt;
      }
    }
    if (first && as == ReadAs::Snapshot) {
      // Room for all: the header's count (no more than the file could hold), else a guess by size.
      const size_t guess =
          count.version == 2 ? std::min(count.want_bindings, size_hint / 40 + 1) : size_hint / 56 + 1;
      bindings.reserve(bindings.size() + guess);
    }
    first = false;
  }
};

const Bindings::Key kHeldKey = held_key();

StoreReader::StoreReader(ReadAs as, Bindings& bindings, WrongCodes& wrong, WrongCodes::Clock::time_point now,
                         int64_t unix_now, size_t size_hint)
    : s_(new State{as, bindings, wrong, now, unix_now, uint32_t(unix_now / 86400), size_hint, {}}) {}

StoreReader::~StoreReader() = default;

void StoreReader::feed(std::string_view piece) {
  State& r = *s_;
  if (!r.carry.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      r.carry.append(piece);
      return;
    }
    r.carry.append(piece.substr(0, nl));
    r.one_line(r.carry, false);
    r.flush();  // before the line it names goes
    r.carry.clear();
    piece.remove_prefix(nl + 1);
  }
  while (!piece.empty()) {
    const size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      r.carry.assign(piece);
      break;
    }
    r.one_line(piece.substr(0, nl), false);
    piece.remove_prefix(nl + 1);
  }
  r.flush();  // before the piece goes
}

ReadCount StoreReader::finish() {
  State& r = *s_;
  r.count.cut = !r.carry.empty();
  if (r.count.cut) r.one_line(r.carry, true);
  r.flush();
  r.bindings.restored();
  return r.count;
}

ReadCount read_store_text(std::string_view text, ReadAs as, Bindings& bindings, WrongCodes& wrong,
                          WrongCodes::Clock::time_point now, int64_t unix_now) {
  StoreReader reader(as, bindings, wrong, now, unix_now, text.size());
  reader.feed(text);
  return reader.finish();
}

Damage judge(const ReadCount& c, ReadAs as) {
  Damage d;
  std::vector<std::string> what;
  if (as == ReadAs::Snapshot && c.version == 2) {
    const size_t read = c.bindings + c.held;
    if (read < c.want_bindings) {
      d.lines_lost = c.want_bindings - read;
      what.push_back(fmt::format("не хватает привязок: {} из {}", d.lines_lost, c.want_bindings));
    }
    if (c.pauses < c.want_pauses)
      what.push_back(
          fmt::format("не хватает пауз адресов: {} из {}", c.want_pauses - c.pauses, c.want_pauses));
    if (!c.end)
      what.emplace_back(c.cut ? "файл оборван посреди строки" : "файл оборван: нет последней строки «end»");
    // Lines of nobody's making may have been the "lost" line itself.
    d.ids_may_be_missing = d.lines_lost > 0 || !c.end || c.conflicts > 0 || c.bad > 0;
  } else if (as == ReadAs::Snapshot) {
    // No counts: how much damage took can't be told.
    d.ids_may_be_missing = c.damaged() > 0;
    if (d.ids_may_be_missing)
      what.emplace_back(c.version == 1
                            ? "файл прежнего вида без счёта строк: сколько строк потеряно, неизвестно"
                            : "файл без заголовка: сколько строк потеряно, неизвестно");
  } else {
    // A journal grows by whole lines; one cut at its end by a crash was told to no host.
    d.ids_may_be_missing = c.hurt > 0;
    if (c.hurt > 0) what.push_back(fmt::format("повреждённых строк не в конце журнала: {}", c.hurt));
  }
  if (c.bad > 0)
    what.push_back(fmt::format("нечитаемых строк: {}{}", c.bad, c.nul ? " (в них нулевые байты)" : ""));
  if (c.held > 0) what.push_back(fmt::format("ID без читаемого ключа (удержаны ни за кем): {}", c.held));
  if (c.days_lost > 0) what.push_back(fmt::format("привязок без дня: {}", c.days_lost));
  if (c.conflicts > 0) {
    std::string ids;
    for (const auto& id : c.conflict_ids) ids += (ids.empty() ? "" : ", ") + id;
    what.push_back(fmt::format("ID, записанных дважды с разными ключами (оставлен первый ключ): {} ({}{})",
                               c.conflicts, ids, c.conflicts > c.conflict_ids.size() ? ", …" : ""));
  }
  d.what = joined(what);
  return d;
}

std::string store_text(const Bindings& bindings, const WrongCodes& wrong, WrongCodes::Clock::time_point now,
                       int64_t unix_now) {
  const auto paused = wrong.paused(now, unix_now);
  std::string out;
  out.reserve(bindings.size() * 72 + paused.size() * 120 + 128);
  fmt::format_to(std::back_inserter(out), "{} 2 {} {} {}\n", kHeader, bindings.newest_day(), bindings.size(),
                 paused.size());
  if (const auto& loss = bindings.loss())
    fmt::format_to(std::back_inserter(out), "lost {} {}\n", loss->since, loss->lines);
  bindings.each([&](const std::string& id, const Bindings::Key& key, uint32_t day) {
    fmt::format_to(std::back_inserter(out), "b {} {} {}\n", id, key.b64(), day);
  });
  out += pause_text(paused);
  out.append("end\n");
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
  auto to = std::back_inserter(out);
  for (const auto& p : records) {
    fmt::format_to(to, "p {} {} {} {} {} {} {}", p.id, p.kind, p.name, p.in_a_row, p.pauses, p.paused_until,
                   p.last);
    switch (p.kind) {
      case 'A':
        fmt::format_to(to, " {:016x} {:016x} {} {}\n", p.network, p.wide, p.guessers, p.bit);
        break;
      case 'N':
        fmt::format_to(to, " {:016x} {} {} {} {} {} {}\n", p.wide, p.guessers, p.map, p.folded_in_a_row,
                       p.folded_pauses, p.folded_paused_until, p.folded_last);
        break;
      case 'O':
        fmt::format_to(to, " {} {} {} {} {} {} {} {} {}\n", p.level, p.guessers, p.map, p.hosts, p.pairs,
                       p.folded_in_a_row, p.folded_pauses, p.folded_paused_until, p.folded_last);
        break;
      default:
        fmt::format_to(to, " {:x} {}\n", p.owner, p.guessers);
    }
  }
  return out;
}

}  // namespace tav_signal
