#include "wrong_codes.h"

#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "networks.h"

namespace tav_signal {

namespace {

// 64 bits of SHA-256 over a kind letter and the text: sources, networks and hosts never share a
// digest, and nobody can pick an address that lands on another's record.
uint64_t digest(char kind, const std::string& text) {
  std::string in(1, kind);
  in += text;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v <= 1 ? v + 2 : v;  // 0 marks a free place, 1 a host's memory
}

uint64_t source_key(const std::string& source) {
  return digest('s', source);
}
uint64_t network_key(const std::string& network) {
  return digest('n', network);
}
uint64_t host_key(const std::string& id) {
  return digest('h', id);
}

int32_t clamp32(int64_t v) {
  return int32_t(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

int32_t seconds(WrongCodes::Clock::time_point t) {
  return clamp32(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

WrongCodes::Clock::time_point time_of(int32_t s) {
  return WrongCodes::Clock::time_point(std::chrono::seconds(s));
}

constexpr int64_t kMemorySeconds =
    std::chrono::duration_cast<std::chrono::seconds>(WrongCodes::kMemory).count();

bool stale(int32_t last, int32_t paused_until, int32_t now_s) {
  return int64_t(now_s) - std::max(last, paused_until) >= kMemorySeconds;
}

int64_t pause_seconds(unsigned pauses) {
  return std::chrono::duration_cast<std::chrono::seconds>(WrongCodes::kFirstPause).count()
         << std::min(pauses, WrongCodes::kMaxDoublings);
}

}  // namespace

// Out of their pause, the quietest first; then those in their pause, the first to end first. A
// network's record ranks by its last wrong code alone: fresh addresses of a network push its pause
// up without waiting for it, so its length says nothing of how long guessing went on.
int64_t WrongCodes::Rank::operator()(const Rec& r) const {
  if (r.guessers > 0) return r.last;
  return std::max(r.last, r.paused_until);
}

// The memories that knew the shortest pauses first, the oldest first among them.
int64_t WrongCodes::MemoryRank::operator()(const Rec& r) const {
  return int64_t(r.pauses) << 32 | (int64_t(r.last) - std::numeric_limits<int32_t>::min());
}

WrongCodes::WrongCodes(const Limits& limits)
    : limits_(limits),
      index_(limits.max_records + 2,
             [] {
               std::random_device rd;
               return uint64_t(rd()) << 32 | rd();
             }()),
      order_(Rank{}),
      memories_(MemoryRank{}) {}

uint32_t WrongCodes::add(uint64_t host, uint64_t key, bool network, int32_t now_s) {
  Rec r;
  r.host = host;
  r.key = key;
  r.last = now_s;
  if (key != kMemoryKey) {
    if (uint32_t m = find(host, kMemoryKey); m != DigestIndex<Rec>::kNone) {
      if (stale(recs_[m].last, 0, now_s)) {
        drop(m);
      } else {
        // Paused before: its first wrong code pauses it again, for as long as the memory says.
        const Rec& mem = recs_[m];
        r.base = r.pauses = network ? mem.in_a_row : mem.pauses;
        // Never paused there: it goes on from the most wrong codes in a row that gave way.
        if (!network && r.pauses == 0) r.in_a_row = r.primed = mem.base;
        // Networks counted together here: a network's addresses count together from the first.
        if (network && mem.guessers >= limits_.network_guessers)
          r.guessers = uint16_t(limits_.network_guessers - 1);
      }
    }
  }
  uint32_t at;
  if (!free_.empty()) {
    at = free_.back();
    free_.pop_back();
    recs_[at] = r;
  } else {
    at = uint32_t(recs_.size());
    recs_.push_back(r);
  }
  index_.insert(at, recs_);
  if (key == kMemoryKey) {
    memories_.push(at, recs_);
  } else {
    order_.push(at, recs_);
  }
  return at;
}

void WrongCodes::drop(uint32_t at) {
  index_.erase(at, recs_);
  if (recs_[at].key == kMemoryKey) {
    memories_.erase(at, recs_);
  } else {
    order_.erase(at, recs_);
  }
  recs_[at] = Rec{};
  free_.push_back(at);
}

bool WrongCodes::give_way(int32_t now_s, bool may_keep_memory) {
  // Memories take at most a quarter of the table, and then go only when no record is left.
  if (memories_.size() > limits_.max_records / 4 || order_.empty()) {
    drop(memories_.top());
    return true;
  }
  const uint32_t top = order_.top();
  const Rec r = recs_[top];
  drop(top);
  const bool network = r.guessers > 0;
  // A network's record that never counted (too few of its addresses guessed) knew nothing.
  if (network && r.guessers < limits_.network_guessers) return true;
  // Taken in its pause, a source's record leaves all it knew: its source may come back at once.
  // Out of it, only the pauses its source earned at this host: what it began with came from the
  // memory, and what guessing elsewhere brought the memory must not grow by being given back.
  const uint8_t level =
      network || r.paused_until > now_s ? r.pauses : uint8_t(r.pauses - std::min(r.pauses, r.base));
  const int32_t quiet = std::max(r.last, r.paused_until);
  uint32_t m = find(r.host, kMemoryKey);
  bool freed = true;
  if (m == DigestIndex<Rec>::kNone) {
    if (!may_keep_memory || (level == 0 && r.in_a_row == 0 && !network)) return true;
    m = add(r.host, kMemoryKey, false, quiet);
    freed = false;
  }
  Rec& mem = recs_[m];
  if (network) {
    mem.in_a_row = std::max(mem.in_a_row, level);
    mem.guessers = std::max(mem.guessers, r.guessers);
  } else {
    mem.pauses = std::max(mem.pauses, level);
    if (r.pauses == 0) mem.base = std::max(mem.base, r.in_a_row);
  }
  mem.last = std::max(mem.last, quiet);
  memories_.moved(m, recs_);
  return freed;
}

// Each step frees a place, or turns a record into its host's memory; at most a few do the latter.
void WrongCodes::make_room(size_t wanted, int32_t now_s) {
  unsigned memories = 0;
  while (records() + wanted > limits_.max_records && records() > 0)
    if (!give_way(now_s, memories < 4)) ++memories;
}

WrongCodes::Clock::duration WrongCodes::count(Rec& r, int32_t now_s) {
  r.last = now_s;
  ++r.in_a_row;
  if (r.in_a_row < (r.pauses == 0 ? kInARow : kInARowAfterPause)) return {};
  const int64_t secs = pause_seconds(r.pauses);
  r.paused_until = clamp32(int64_t(std::max(r.paused_until, now_s)) + secs);
  r.in_a_row = 0;
  if (r.pauses <= kMaxDoublings) ++r.pauses;
  return std::chrono::seconds(secs);
}

std::pair<int32_t, int32_t> WrongCodes::pauses_of(const std::string& source, const std::string& id) const {
  const uint64_t hk = host_key(id);
  // Only an address that guessed here is held back, by its own record or its network's.
  const uint32_t own = find(hk, source_key(source));
  if (own == DigestIndex<Rec>::kNone) return {0, 0};
  const uint32_t net = find(hk, network_key(network_of(source)));
  if (net == DigestIndex<Rec>::kNone || recs_[net].guessers < limits_.network_guessers)
    return {recs_[own].paused_until, 0};
  return {recs_[own].paused_until, recs_[net].paused_until};
}

WrongCodes::Clock::duration WrongCodes::wait(const std::string& source, const std::string& id,
                                             Clock::time_point now) const {
  if (records() == 0) return Clock::duration::zero();
  auto [own, net] = pauses_of(source, id);
  const auto end = time_of(std::max(own, net));
  return end > now ? end - now : Clock::duration::zero();
}

bool WrongCodes::network_waits(const std::string& source, const std::string& id,
                               Clock::time_point now) const {
  if (records() == 0) return false;
  auto [own, net] = pauses_of(source, id);
  return net > own && time_of(net) > now;
}

WrongCodes::Verdict WrongCodes::wrong(const std::string& source, const std::string& id,
                                      const std::string& /*owner*/, Clock::time_point now) {
  const int32_t now_s = seconds(now);
  make_room(2, now_s);
  const uint64_t hk = host_key(id), sk = source_key(source), nk = network_key(network_of(source));
  // A record quiet for kMemory is as good as gone, swept or not.
  auto fresh = [&](uint64_t key) {
    uint32_t at = find(hk, key);
    if (at != DigestIndex<Rec>::kNone && stale(recs_[at].last, recs_[at].paused_until, now_s)) {
      drop(at);
      at = DigestIndex<Rec>::kNone;
    }
    return at;
  };
  uint32_t s = fresh(sk), n = fresh(nk);
  const bool new_source = s == DigestIndex<Rec>::kNone, new_network = n == DigestIndex<Rec>::kNone;
  if (new_source) s = add(hk, sk, false, now_s);
  if (new_network) n = add(hk, nk, true, now_s);
  Verdict v;
  {
    Rec& net = recs_[n];
    if ((new_source || new_network) && net.guessers < std::numeric_limits<uint16_t>::max()) ++net.guessers;
    if (net.guessers >= limits_.network_guessers) {
      v.network_pause = count(net, now_s);
    } else {
      net.last = now_s;
    }
    order_.moved(n, recs_);
  }
  Rec& own = recs_[s];
  v.in_a_row = own.in_a_row + 1u;
  v.pause = count(own, now_s);
  order_.moved(s, recs_);
  return v;
}

void WrongCodes::right(const std::string& source, const std::string& id) {
  // The network's record stays: one right code there says nothing of the others.
  if (uint32_t s = find(host_key(id), source_key(source)); s != DigestIndex<Rec>::kNone) drop(s);
}

void WrongCodes::sweep(Clock::time_point now) {
  const int64_t before = int64_t(seconds(now)) - kMemorySeconds;
  for (size_t n = 0; n < kSweepAtOnce && !order_.empty() && Rank{}(recs_[order_.top()]) <= before; ++n)
    drop(order_.top());
}

namespace {

int64_t to_unix(int32_t t, int32_t now_s, int64_t unix_now) {
  return unix_now + (int64_t(t) - now_s);
}

int32_t from_unix(int64_t t, int32_t now_s, int64_t unix_now) {
  return clamp32(int64_t(now_s) + (t - unix_now));
}

std::string hex(uint64_t v) {
  return fmt::format("{:016x}", v);
}

bool from_hex(const std::string& s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return s.size() == 16 && ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::vector<WrongCodes::Saved> WrongCodes::paused(Clock::time_point now, int64_t unix_now) const {
  const int32_t now_s = seconds(now);
  std::vector<Saved> out;
  for (const Rec& r : recs_) {
    if (r.key == 0 || stale(r.last, r.paused_until, now_s)) continue;
    if (r.key == kMemoryKey) {
      out.push_back({hex(r.host), 'a', kMemoryName, r.in_a_row * 8u + r.base, r.pauses + 1u,
                     to_unix(r.last, now_s, unix_now), to_unix(r.last, now_s, unix_now), 0, r.guessers});
    } else if (r.pauses > 0) {
      out.push_back({hex(r.host), r.guessers > 0 ? 'w' : 'a', hex(r.key), r.in_a_row, r.pauses,
                     to_unix(r.paused_until, now_s, unix_now), to_unix(r.last, now_s, unix_now), 0,
                     r.guessers});
    }
  }
  return out;
}

std::vector<WrongCodes::Saved> WrongCodes::saved_at(const std::string& source, const std::string& id,
                                                    Clock::time_point now, int64_t unix_now) const {
  std::vector<Saved> out;
  const int32_t now_s = seconds(now);
  const uint64_t hk = host_key(id);
  for (uint64_t key : {source_key(source), network_key(network_of(source))}) {
    const uint32_t at = find(hk, key);
    if (at == DigestIndex<Rec>::kNone) continue;
    const Rec& r = recs_[at];
    out.push_back({hex(r.host), r.guessers > 0 ? 'w' : 'a', hex(r.key), r.in_a_row, r.pauses,
                   to_unix(r.paused_until, now_s, unix_now), to_unix(r.last, now_s, unix_now), 0,
                   r.guessers});
  }
  return out;
}

void WrongCodes::restore(const Saved& saved, Clock::time_point now, int64_t unix_now) {
  uint64_t hk = 0, key = 0;
  switch (saved.kind) {
    case 's':
      hk = host_key(saved.id);
      key = source_key(saved.name);
      break;
    case 'n':
      hk = host_key(saved.id);
      key = network_key(saved.name);
      break;
    case 'a':
    case 'w':
      if (!from_hex(saved.id, hk) || !from_hex(saved.name, key) || key == 0) return;
      break;
    default:
      return;  // the shared record of the older form: nobody is paused by it any more
  }
  if (key != kMemoryKey && saved.pauses == 0 && saved.in_a_row == 0) {
    if (uint32_t at = find(hk, key); at != DigestIndex<Rec>::kNone) drop(at);
    return;
  }
  const int32_t now_s = seconds(now);
  Rec r;
  r.host = hk;
  r.key = key;
  r.last = from_unix(saved.last, now_s, unix_now);
  if (key == kMemoryKey) {
    if (saved.kind != 'a' || saved.pauses == 0) return;
    r.pauses = uint8_t(std::min(saved.pauses - 1, kMaxDoublings + 1));
    r.in_a_row = uint8_t(std::min(saved.in_a_row / 8, kMaxDoublings + 1));
    r.base = uint8_t(std::min(saved.in_a_row % 8, kInARow - 1));
    r.guessers = uint16_t(std::min<unsigned>(saved.guessers, limits_.network_guessers));
  } else {
    r.pauses = uint8_t(std::min(saved.pauses, kMaxDoublings + 1));
    r.in_a_row = uint8_t(std::min(saved.in_a_row, (r.pauses == 0 ? kInARow : kInARowAfterPause) - 1));
    r.paused_until = from_unix(saved.paused_until, now_s, unix_now);
    // A network record of the older form counted every address beyond a host's cap together.
    const bool network = saved.kind == 'w' || saved.kind == 'n';
    r.guessers =
        network ? uint16_t(std::clamp<unsigned>(saved.kind == 'n' ? limits_.network_guessers : saved.guessers,
                                                1, std::numeric_limits<uint16_t>::max()))
                : 0;
  }
  if (stale(r.last, r.paused_until, now_s)) return;
  make_room(1, now_s);
  uint32_t at = find(hk, key);
  if (at == DigestIndex<Rec>::kNone) at = add(hk, key, r.guessers > 0, r.last);
  r.at = recs_[at].at;
  recs_[at] = r;
  if (key == kMemoryKey) {
    memories_.moved(at, recs_);
  } else {
    order_.moved(at, recs_);
  }
}

}  // namespace tav_signal
