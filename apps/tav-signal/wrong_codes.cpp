/*
 * Counts wrong codes per host ID, from each source address and from its network, and pauses one
 * for a time that doubles with each pause; a network is counted only once enough of its addresses
 * guess at that host. Records sit in a per-host table keyed by 64-bit digests; each host is
 * charged to its owner's network, whose record count lives in `owners_` and in the ordered
 * `by_records_`, with `count_` the total, so any change in records must adjust all three.
 * `make_room` evicts before adding, `sweep` drops stale records, and `paused`, `saved_at` and
 * `restore` carry records across restarts in Unix seconds.
 */
#include "wrong_codes.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "networks.h"

namespace tav_signal {

namespace {

// 64 bits of SHA-256 over a kind letter and the text: sources, networks, hosts and owners never
// share a digest, and nobody can pick an address that lands on another's record.
uint64_t digest(char kind, const std::string& text) {
  // The kind letter goes first, so the same text hashed as a source and as a network gives
  // different digests.
  std::string in(1, kind);
  in += text;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  uint64_t v = 0;
  // The first eight bytes of the hash, read big-endian, make the 64-bit value.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v == 0 ? 1 : v;  // 0 marks a free place in the tables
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

// Keeps a 64-bit second count within int32 for the records' 32-bit time fields; values out of
// range stick at the bound.
int32_t clamp32(int64_t v) {
  return int32_t(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Whole seconds since the steady clock's epoch, rounded down: record times are kept on this scale,
// and `time_of` maps them back.
int32_t seconds(WrongCodes::Clock::time_point t) {
  return clamp32(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

WrongCodes::Clock::time_point time_of(int32_t s) {
  return WrongCodes::Clock::time_point(std::chrono::seconds(s));
}

// A record is stale once `kMemory` has passed since the later of its last wrong code and its pause
// end, so a long pause keeps it alive until it runs out; the difference is taken in 64 bits so two
// int32 values cannot overflow it.
bool stale(int32_t last, int32_t paused_until, int32_t now_s) {
  return int64_t(now_s) - std::max(last, paused_until) >=
         std::chrono::duration_cast<std::chrono::seconds>(WrongCodes::kMemory).count();
}

}  // namespace

WrongCodes::WrongCodes(const Limits& limits) : limits_(limits) {
  // Two 32-bit draws make the 64-bit seed handed to every host's `Table`.
  std::random_device rd;
  seed_ = uint64_t(rd()) << 32 | rd();
}

// Only a new record counts: `count_` and the host owner's record count rise by one, while an
// existing record is returned unchanged.
WrongCodes::Entry& WrongCodes::add(Host& h, uint64_t key, bool& added) {
  Entry& e = h.entries.insert(key, added);
  if (added) {
    ++count_;
    owner_records(h.owner, 1);
  }
  return e;
}

// `by_records_` is ordered by (records, owner), so the old pair is erased before the count changes
// and the new one inserted after; an owner at zero records stays out of it. `owners_[owner]` makes
// the owner if it was unknown.
void WrongCodes::owner_records(uint64_t owner, ptrdiff_t change) {
  Owner& o = owners_[owner];
  by_records_.erase({o.records, owner});
  o.records = size_t(ptrdiff_t(o.records) + change);
  if (o.records > 0) by_records_.insert({o.records, owner});
}

// Moves the host's records from its old owner to the new one. `listed` is false for a new host,
// whose owner starts at 0, so nothing is taken from anyone; an old owner left without hosts is
// erased.
void WrongCodes::set_owner(Host& h, uint64_t hk, uint64_t owner) {
  auto o = owners_.find(h.owner);
  const bool listed = o != owners_.end() && o->second.hosts.contains(hk);
  if (listed && h.owner == owner) return;
  if (listed) {
    owner_records(h.owner, -ptrdiff_t(h.entries.size()));
    o->second.hosts.erase(hk);
    if (o->second.hosts.empty()) owners_.erase(o);
  }
  h.owner = owner;
  owners_[owner].hosts.insert(hk);
  owner_records(owner, ptrdiff_t(h.entries.size()));
}

// Only a host with no records goes; its owner goes with it when this was that owner's last host,
// leaving `by_records_` as well.
void WrongCodes::drop_host_if_empty(uint64_t hk) {
  auto h = hosts_.find(hk);
  if (h == hosts_.end() || !h->second.entries.empty()) return;
  if (auto o = owners_.find(h->second.owner); o != owners_.end()) {
    o->second.hosts.erase(hk);
    if (o->second.hosts.empty()) {
      by_records_.erase({o->second.records, h->second.owner});
      owners_.erase(o);
    }
  }
  hosts_.erase(h);
}

// The owner holding the most records gives up the eighth of them that has been quiet the longest
// (one at least): evictions stay rare however full the table runs.
void WrongCodes::make_room(size_t wanted) {
  // Repeats until `wanted` more records fit or no owner holds any; each round takes from the owner
  // with the most records (`rbegin`, so among equal counts the larger owner digest).
  while (count_ + wanted > limits_.max_records && !by_records_.empty()) {
    const uint64_t owner = by_records_.rbegin()->second;
    const Owner& o = owners_.at(owner);
    struct Quiet {
      int32_t since;
      uint64_t host;
      uint64_t key;
    };
    std::vector<Quiet> all;
    all.reserve(o.records);
    for (uint64_t hk : o.hosts)
      hosts_.at(hk).entries.each([&](const Entry& e) {
        all.push_back({std::max(e.last, e.paused_until), hk, e.key});
      });
    // Example: 100 records with `wanted` 2 give n = max(1, min(100, max(12, 2))) = 12, the 12 with
    // the oldest max(last, paused_until).
    const size_t n = std::max<size_t>(1, std::min(all.size(), std::max(o.records / 8, wanted)));
    // Partial selection puts the n quietest first without sorting them all; sorting those by host
    // then lets each host's table be scanned once for its whole batch.
    std::nth_element(all.begin(), all.begin() + ptrdiff_t(n - 1), all.end(),
                     [](const Quiet& a, const Quiet& b) { return a.since < b.since; });
    all.resize(n);
    std::sort(all.begin(), all.end(), [](const Quiet& a, const Quiet& b) { return a.host < b.host; });
    for (size_t i = 0; i < all.size();) {
      const uint64_t hk = all[i].host;
      std::unordered_set<uint64_t> gone;
      for (; i < all.size() && all[i].host == hk; ++i) gone.insert(all[i].key);
      const size_t n_gone =
          hosts_.at(hk).entries.erase_if([&](const Entry& e) { return gone.contains(e.key); });
      count_ -= n_gone;
      owner_records(owner, -ptrdiff_t(n_gone));
      // A host emptied here is removed, and with its last host the owner too.
      drop_host_if_empty(hk);
    }
  }
}

// Each wrong code adds one in a row; at the threshold (kInARow before any pause, kInARowAfterPause
// after) a pause starts and the row restarts. The pause doubles per earlier pause up to
// kMaxDoublings doublings: with pauses = 2 it is 4 × kFirstPause. It is added to the later of the
// current pause end and now, so overlapping pauses add up. Zero is returned when no pause starts.
WrongCodes::Clock::duration WrongCodes::count(Entry& e, int32_t now_s) {
  e.last = now_s;
  ++e.in_a_row;
  if (e.in_a_row < (e.pauses == 0 ? kInARow : kInARowAfterPause)) return {};
  const auto pause = kFirstPause * (Clock::rep(1) << std::min<unsigned>(e.pauses, kMaxDoublings));
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(pause).count();
  e.paused_until = clamp32(int64_t(std::max(e.paused_until, now_s)) + secs);
  e.in_a_row = 0;
  // `pauses` stops at kMaxDoublings + 1; the shift above already uses at most kMaxDoublings.
  if (e.pauses <= kMaxDoublings) ++e.pauses;
  return pause;
}

// Pause ends of the source's own record and of its network's record at that host, zeros when the
// host or the source has no record. The network's counts only once at least `network_guessers`
// distinct addresses have guessed there.
std::pair<int32_t, int32_t> WrongCodes::pauses_of(const std::string& source, const std::string& id) const {
  auto h = hosts_.find(host_key(id));
  if (h == hosts_.end()) return {0, 0};
  // Only an address that guessed here is held back, by its own record or its network's.
  const Entry* own = h->second.entries.find(source_key(source));
  if (!own) return {0, 0};
  const Entry* net = h->second.entries.find(network_key(network_of(source)));
  if (!net || net->guessers < limits_.network_guessers) return {own->paused_until, 0};
  return {own->paused_until, net->paused_until};
}

WrongCodes::Clock::duration WrongCodes::wait(const std::string& source, const std::string& id,
                                             Clock::time_point now) const {
  // An empty table answers at once, without hashing anything.
  if (hosts_.empty()) return Clock::duration::zero();
  auto [own, net] = pauses_of(source, id);
  // The longer of the two pauses decides.
  const auto end = time_of(std::max(own, net));
  return end > now ? end - now : Clock::duration::zero();
}

bool WrongCodes::network_waits(const std::string& source, const std::string& id,
                               Clock::time_point now) const {
  auto [own, net] = pauses_of(source, id);
  // True only when the network's pause, not the source's own, is what holds the source back now.
  return net > own && time_of(net) > now;
}

WrongCodes::Verdict WrongCodes::wrong(const std::string& source, const std::string& id,
                                      const std::string& owner, Clock::time_point now) {
  // Room is made for two records, the source's and its network's, before either is added.
  make_room(2);
  const uint64_t hk = host_key(id);
  // A new host starts with owner 0 and an empty table; `set_owner` then charges it to the owner's
  // network.
  Host& h = hosts_.try_emplace(hk, Host{0, Table(seed_)}).first->second;
  set_owner(h, hk, network_key(network_of(owner)));
  const int32_t now_s = seconds(now);
  bool new_source = false, new_network = false;
  const uint64_t sk = source_key(source), nk = network_key(network_of(source));
  add(h, sk, new_source);
  Entry& net = add(h, nk, new_network);  // may move the source's entry: look it up again below
  // A network counts each address once, when that address's record is new, stopping at the uint16
  // maximum.
  if (new_source && net.guessers < std::numeric_limits<uint16_t>::max()) ++net.guessers;
  Verdict v;
  // Below the threshold only the network's last time is refreshed, which keeps it from going
  // stale, and no pause is counted for it.
  if (net.guessers >= limits_.network_guessers) {
    v.network_pause = count(net, now_s);
  } else {
    net.last = now_s;
  }
  Entry& own = *h.entries.find(sk);
  // Taken before `count`, which resets `in_a_row` when a pause starts: after 2 earlier wrong codes
  // this reports 3.
  v.in_a_row = own.in_a_row + 1u;
  v.pause = count(own, now_s);
  return v;
}

void WrongCodes::right(const std::string& source, const std::string& id) {
  const uint64_t hk = host_key(id);
  auto h = hosts_.find(hk);
  if (h == hosts_.end()) return;
  // The network's record stays: one right code there says nothing of the others.
  if (!h->second.entries.erase(source_key(source))) return;
  // Only when a record was erased do the total and the owner's count drop, and the host may go
  // with it.
  --count_;
  owner_records(h->second.owner, -1);
  drop_host_if_empty(hk);
}

void WrongCodes::sweep(Clock::time_point now) {
  const int32_t now_s = seconds(now);
  std::vector<uint64_t> empty;
  // Emptied hosts are collected and dropped after the loop, since `drop_host_if_empty` erases from
  // `hosts_`, which the loop is walking.
  for (auto& [hk, h] : hosts_) {
    const size_t gone =
        h.entries.erase_if([&](const Entry& e) { return stale(e.last, e.paused_until, now_s); });
    count_ -= gone;
    if (gone > 0) owner_records(h.owner, -ptrdiff_t(gone));
    if (h.entries.empty()) empty.push_back(hk);
  }
  for (uint64_t hk : empty) drop_host_if_empty(hk);
}

namespace {

// Steady-clock seconds become Unix seconds through the offset between the two clocks now: with
// now_s 500 and unix_now 9000, t 560 gives 9060. `from_unix` is the reverse, clamped to int32.
int64_t to_unix(int32_t t, int32_t now_s, int64_t unix_now) {
  return unix_now + (int64_t(t) - now_s);
}

int32_t from_unix(int64_t t, int32_t now_s, int64_t unix_now) {
  return clamp32(int64_t(now_s) + (t - unix_now));
}

std::string hex(uint64_t v) {
  return fmt::format("{:016x}", v);
}

// Only exactly 16 hex digits, all of them read, count as a digest.
bool from_hex(const std::string& s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return s.size() == 16 && ec == std::errc{} && end == s.data() + s.size();
}

}  // namespace

std::vector<WrongCodes::Saved> WrongCodes::paused(Clock::time_point now, int64_t unix_now) const {
  const int32_t now_s = seconds(now);
  std::vector<Saved> out;
  for (const auto& [hk, h] : hosts_) {
    h.entries.each([&](const Entry& e) {
      // Only records that have paused at least once and are not stale are saved; their times go
      // out in Unix seconds.
      if (e.pauses == 0 || stale(e.last, e.paused_until, now_s)) return;
      // 'w' marks a record with counted guessers, as network records have, 'a' any other; both
      // carry digests in hex, not names.
      out.push_back({hex(hk), e.guessers > 0 ? 'w' : 'a', hex(e.key), e.in_a_row, e.pauses,
                     to_unix(e.paused_until, now_s, unix_now), to_unix(e.last, now_s, unix_now), h.owner,
                     e.guessers});
    });
  }
  return out;
}

// The records of this source and of its network at one host, in whatever state, for saving what
// one call changed; missing ones are left out.
std::vector<WrongCodes::Saved> WrongCodes::saved_at(const std::string& source, const std::string& id,
                                                    Clock::time_point now, int64_t unix_now) const {
  std::vector<Saved> out;
  const uint64_t hk = host_key(id);
  auto h = hosts_.find(hk);
  if (h == hosts_.end()) return out;
  const int32_t now_s = seconds(now);
  for (uint64_t key : {source_key(source), network_key(network_of(source))})
    if (const Entry* e = h->second.entries.find(key))
      out.push_back({hex(hk), e->guessers > 0 ? 'w' : 'a', hex(e->key), e->in_a_row, e->pauses,
                     to_unix(e->paused_until, now_s, unix_now), to_unix(e->last, now_s, unix_now),
                     h->second.owner, e->guessers});
  return out;
}

void WrongCodes::restore(const Saved& saved, Clock::time_point now, int64_t unix_now) {
  uint64_t hk = 0, key = 0;
  // 's' and 'n' carry names that are hashed again here; 'a' and 'w' carry hex digests, and a
  // malformed one drops the record.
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
      if (!from_hex(saved.id, hk) || !from_hex(saved.name, key)) return;
      break;
    default:
      return;  // the shared record of the older form: nobody is paused by it any more
  }
  // A record saved with no pauses and no count stands for one that was cleared: it is erased if
  // present, not restored.
  if (saved.pauses == 0 && saved.in_a_row == 0) {
    auto h = hosts_.find(hk);
    if (h != hosts_.end() && h->second.entries.erase(key)) {
      --count_;
      owner_records(h->second.owner, -1);
      drop_host_if_empty(hk);
    }
    return;
  }
  const int32_t now_s = seconds(now);
  Entry r;
  r.key = key;
  // Counts are clamped to what `count` itself can reach: at most kMaxDoublings + 1 pauses, and one
  // short of the threshold in a row, so the next wrong code starts at most one pause.
  r.pauses = uint8_t(std::min(saved.pauses, kMaxDoublings + 1));
  r.in_a_row = uint8_t(std::min(saved.in_a_row, (r.pauses == 0 ? kInARow : kInARowAfterPause) - 1));
  r.paused_until = from_unix(saved.paused_until, now_s, unix_now);
  r.last = from_unix(saved.last, now_s, unix_now);
  // A network record of the older form counted every address beyond a host's cap together.
  const bool network = saved.kind == 'w' || saved.kind == 'n';
  // A network record keeps its guesser count within 1 to the uint16 maximum, and an 'n' record
  // gets exactly `network_guessers` so its pauses still apply; source records get 0.
  r.guessers =
      network ? uint16_t(std::clamp<unsigned>(saved.kind == 'n' ? limits_.network_guessers : saved.guessers,
                                              1, std::numeric_limits<uint16_t>::max()))
              : 0;
  // A record the next sweep would drop is not restored.
  if (stale(r.last, r.paused_until, now_s)) return;
  make_room(1);
  Host& h = hosts_.try_emplace(hk, Host{0, Table(seed_)}).first->second;
  set_owner(h, hk, saved.owner);
  bool added = false;
  // The whole entry, key included, replaces the new or existing one.
  add(h, key, added) = r;
}

}  // namespace tav_signal
