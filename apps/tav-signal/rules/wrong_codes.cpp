/*
 * Counts wrong codes per address and per network at each host. After enough wrong codes in a row
 * it starts pauses that double, and it counts a network's codes together once enough of its
 * addresses have guessed there. Records live in three pools, named by handles that carry their
 * kind and place, and are found through an index keyed by host and digest. Each record belongs to
 * a network owner under a wide owner, held quietest first in linked lists and ordered by record
 * count. When room runs short, quiet records fold into coarser overflows (network, wide network,
 * everyone), which keep the most of each count and bit filters of hosts and members. wrong() and
 * right() note what they touch, so that changes(), paused() and restore() can carry records across
 * a restart as Unix-time lines.
 */
#include "wrong_codes.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>

#include <fmt/format.h>

#include "networks.h"

namespace tav_signal {

namespace {

using wrong_code::Count;

// 64 bits of SHA-256 over a kind letter and the text: sources, networks and hosts never share a
// digest, and nobody can pick an address that lands on another's record.
uint64_t digest(char kind, const std::string& text) {
  std::string in(1, kind);
  in += text;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  uint64_t v = 0;
  // The first eight bytes of the hash, most significant first.
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  // Keys 0 and 1 never come out of here, and restore() rejects lines whose keys are at or below 1.
  return v <= 1 ? v + 2 : v;  // 0 marks a free place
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
uint64_t wide_key(const std::string& wide) {
  return digest('v', wide);
}
// The key of the single group that all wide networks fold into last.
const uint64_t kEveryoneKey = digest('e', "*");

// The wide network of a source or network as `network_of` names them: an IPv4 /16, an IPv6 /32.
std::string wide_of(const std::string& source) {
  // A trailing /length is cut from a network so that it parses as an address.
  const std::string bare = source.substr(0, source.find('/'));
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    // Bytes 2 and 3 in network order are zeroed, leaving the first two octets: a /16.
    reinterpret_cast<uint8_t*>(&v4)[2] = 0;
    reinterpret_cast<uint8_t*>(&v4)[3] = 0;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/16";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    // Only the first four bytes, 32 bits, stay.
    std::memset(&v6.s6_addr[4], 0, 12);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/32";
  }
  // Text that parses as neither family is its own wide network.
  return source;
}

// An IPv4 address's last octet (its /24 has 256 of them); an IPv6 /64's bit comes from its digest.
uint8_t address_bit(const std::string& source, uint64_t address) {
  in_addr v4{};
  // A last octet of 40 gives bit 40; anything that does not parse as IPv4 takes the digest's low
  // byte instead.
  if (inet_pton(AF_INET, source.c_str(), &v4) == 1) return reinterpret_cast<uint8_t*>(&v4)[3];
  return uint8_t(address);
}

uint8_t member_bit(uint64_t network) {
  // The digest's top byte. Networks that share it share a member bit, which the filters accept as
  // a possible false match.
  return uint8_t(network >> 56);
}

int32_t clamp32(int64_t v) {
  return int32_t(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Whole seconds since the steady clock's epoch, floored and saturated to 32 bits.
int32_t seconds(WrongCodes::Clock::time_point t) {
  return clamp32(std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

WrongCodes::Clock::time_point time_of(int32_t s) {
  return WrongCodes::Clock::time_point(std::chrono::seconds(s));
}

template <class D>
constexpr int64_t secs(D d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

constexpr int64_t kMemorySeconds = secs(WrongCodes::kMemory);

// One more wrong code against `c` at `now_s`: the pause it starts, in seconds (0: none). A pause
// runs from now, and never shortens one still running.
int64_t count_wrong(Count& c, int32_t now_s) {
  c.last = now_s;
  ++c.in_a_row;
  // While fewer codes in a row than the threshold have come (kInARow before any pause,
  // kInARowAfterPause after), a code is only counted.
  if (c.in_a_row < (c.pauses == 0 ? WrongCodes::kInARow : WrongCodes::kInARowAfterPause)) return 0;
  // Each pause doubles the first, up to kMaxDoublings times: with a first pause F, pauses 0, 1 and
  // 2 give F, 2F and 4F.
  const int64_t len = secs(WrongCodes::kFirstPause)
                      << std::min<unsigned>(c.pauses, WrongCodes::kMaxDoublings);
  c.paused_until = std::max(c.paused_until, clamp32(int64_t(now_s) + len));
  // The row starts over after each pause.
  c.in_a_row = 0;
  // pauses stops at kMaxDoublings + 1, while the shift above stops growing at kMaxDoublings.
  if (c.pauses <= WrongCodes::kMaxDoublings) ++c.pauses;
  return len;
}

std::string hex(uint64_t v) {
  return fmt::format("{:016x}", v);
}

bool from_hex(const std::string& s, uint64_t& v) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // Only exactly 16 hex digits, all of them consumed, are accepted.
  return s.size() == 16 && ec == std::errc{} && end == s.data() + s.size();
}

template <size_t N>
std::string words_hex(const std::array<uint64_t, N>& w) {
  std::string out;
  for (uint64_t v : w) out += hex(v);
  return out;
}

template <size_t N>
bool words_from_hex(const std::string& s, std::array<uint64_t, N>& w) {
  // N words of 16 digits each: 4 words give 64 characters.
  if (s.size() != N * 16) return false;
  for (size_t i = 0; i < N; ++i)
    if (!from_hex(s.substr(i * 16, 16), w[i])) return false;
  return true;
}

int64_t to_unix(int32_t t, int32_t now_s, int64_t unix_now) {
  // Steady seconds become Unix seconds by their distance from now: with now_s at 1000, a t of 1030
  // becomes unix_now + 30.
  return unix_now + (int64_t(t) - now_s);
}

int32_t from_unix(int64_t t, int32_t now_s, int64_t unix_now) {
  // The inverse, applied after a restart against the new steady clock and saturated to 32 bits.
  return clamp32(int64_t(now_s) + (t - unix_now));
}

uint8_t small(unsigned v, unsigned most) {
  return uint8_t(std::min(v, most));
}

}  // namespace

WrongCodes::Keys WrongCodes::View::operator[](uint32_t h) const {
  // The index reads each record's host and key through this view, so those fields must be set
  // before an insert and still be present at an erase.
  const uint32_t p = place_of(h);
  switch (kind_of(h)) {
    case kAddress:
      return {w->addresses_[p].host, w->addresses_[p].key};
    case kNetwork:
      return {w->networks_[p].host, w->networks_[p].key};
    default:
      return {w->overflows_[p].host, w->overflows_[p].key};
  }
}

// Each index gets its own 64-bit seed from two draws of std::random_device. The owner index is
// sized at twice the records, room for a network owner and a wide owner per record.
WrongCodes::WrongCodes(const Limits& limits)
    : limits_(limits),
      index_(limits.max_records + 4,
             [] {
               std::random_device rd;
               return uint64_t(rd()) << 32 | rd();
             }()),
      owner_index_(2 * limits.max_records + 8,
                   [] {
                     std::random_device rd;
                     return uint64_t(rd()) << 32 | rd();
                   }()),
      network_owners_(MostFirst{}),
      wide_owners_(MostFirst{}) {}

// ---- Records and their owners ----

int32_t WrongCodes::quiet_since(uint32_t h) const {
  const uint32_t p = place_of(h);
  switch (kind_of(h)) {
    case kAddress:
      return addresses_[p].quiet_since();
    case kNetwork:
      return networks_[p].quiet_since();
    default:
      return overflows_[p].quiet_since();
  }
}

bool WrongCodes::stale(uint32_t h, int32_t now_s) const {
  // A record quiet for kMemory or longer counts as gone, whether or not sweep() has dropped it
  // yet.
  return int64_t(now_s) - quiet_since(h) >= kMemorySeconds;
}

uint32_t WrongCodes::find_live(uint64_t host, uint64_t key, int32_t now_s) const {
  const uint32_t h = find(host, key);
  return h != kNone && !stale(h, now_s) ? h : kNone;
}

uint32_t& WrongCodes::owner_field(uint32_t h) {
  const uint32_t p = place_of(h);
  switch (kind_of(h)) {
    case kAddress:
      return addresses_[p].owner;
    case kNetwork:
      return networks_[p].owner;
    default:
      return overflows_[p].owner;
  }
}

wrong_code::Links& WrongCodes::links(uint32_t h) {
  // Only address and network records have list links. Overflows are held in their owner's overflow
  // slot and must not be passed here.
  return kind_of(h) == kAddress ? addresses_[place_of(h)].links : networks_[place_of(h)].links;
}

void WrongCodes::list_push(uint32_t o, uint32_t h) {
  // The tail is the most recently touched record, so the head is the quietest, which folding takes
  // first.
  Owner& own = owners_[o];
  links(h) = {own.tail, kNone};
  if (own.tail != kNone) {
    links(own.tail).next = h;
  } else {
    own.head = h;
  }
  own.tail = h;
}

void WrongCodes::list_unlink(uint32_t o, uint32_t h) {
  Owner& own = owners_[o];
  const wrong_code::Links l = links(h);
  (l.prev != kNone ? links(l.prev).next : own.head) = l.next;
  (l.next != kNone ? links(l.next).prev : own.tail) = l.prev;
  links(h) = {};
}

void WrongCodes::member_push(uint32_t o) {
  // A network owner sits in its wide owner's list through its member links. A wide owner's head
  // and tail therefore name member owners, not records.
  Owner& wide = owners_[owners_[o].wide];
  owners_[o].member = {wide.tail, kNone};
  if (wide.tail != kNone) {
    owners_[wide.tail].member.next = o;
  } else {
    wide.head = o;
  }
  wide.tail = o;
}

void WrongCodes::member_unlink(uint32_t o) {
  Owner& wide = owners_[owners_[o].wide];
  const wrong_code::Links l = owners_[o].member;
  (l.prev != kNone ? owners_[l.prev].member.next : wide.head) = l.next;
  (l.next != kNone ? owners_[l.next].member.prev : wide.tail) = l.prev;
  owners_[o].member = {};
}

void WrongCodes::owner_changed(uint32_t o) {
  (owners_[o].tier == kNetworkTier ? network_owners_ : wide_owners_).moved(o, owners_);
}

uint32_t WrongCodes::owner_index(Tier tier, uint64_t key) const {
  // Owners sit in the index with tier + 1 as their host, which owner_of() writes, so one key at
  // two tiers gives two distinct owners.
  return owner_index_.find(uint64_t(tier) + 1, key, owners_);
}

uint32_t WrongCodes::owner_of(Tier tier, uint64_t key, uint64_t wide_group) {
  if (const uint32_t o = owner_index(tier, key); o != kNone) return o;
  // A network owner brings its wide owner into being first; wide_group is read only for the
  // network tier.
  const uint32_t wide = tier == kNetworkTier ? owner_of(kWideTier, wide_group, 0) : kNone;
  const uint32_t o = owners_.take();
  owners_[o].host = uint8_t(tier + 1);
  owners_[o].key = key;
  owners_[o].tier = tier;
  owners_[o].wide = wide;
  owner_index_.insert(o, owners_);
  (tier == kNetworkTier ? network_owners_ : wide_owners_).push(o, owners_);
  // The new network owner joins its wide owner's members as the freshest.
  if (wide != kNone) member_push(o);
  return o;
}

void WrongCodes::own(uint32_t o, uint32_t h) {
  owner_field(h) = o;
  if (kind_of(h) == kOverflow) {
    owners_[o].overflow = h;
  } else {
    list_push(o, h);
  }
  // A wide owner's count covers its own overflow and every record of its member networks, their
  // overflows included. This lets fold_step() tell a wide network that holds a single record.
  ++owners_[o].count;
  owner_changed(o);
  if (const uint32_t w = owners_[o].wide; w != kNone) {
    ++owners_[w].count;
    owner_changed(w);
  }
}

void WrongCodes::disown(uint32_t h) {
  const uint32_t o = owner_field(h);
  if (kind_of(h) == kOverflow) {
    owners_[o].overflow = kNone;
  } else {
    list_unlink(o, h);
  }
  --owners_[o].count;
  owner_changed(o);
  const uint32_t w = owners_[o].wide;
  if (w != kNone) {
    --owners_[w].count;
    owner_changed(w);
  }
  auto forget = [&](uint32_t x) {
    (owners_[x].tier == kNetworkTier ? network_owners_ : wide_owners_).erase(x, owners_);
    owner_index_.erase(x, owners_);
    owners_.give(x);
  };
  // An owner is forgotten with its last record, and its wide owner too when that leaves the wide
  // owner with no records and no members.
  if (owners_[o].count == 0) {
    if (w != kNone) member_unlink(o);
    forget(o);
  }
  if (w != kNone && owners_[w].count == 0 && owners_[w].head == kNone) forget(w);
}

uint32_t WrongCodes::add_address(const Source& s) {
  const uint32_t o = owner_of(kNetworkTier, s.network, s.wide);
  // The place is filled in before the index insert, because the index reads host and key through
  // the view.
  const uint32_t p = addresses_.take();
  addresses_[p].host = s.host;
  addresses_[p].key = s.address;
  addresses_[p].bit = s.bit;
  const uint32_t h = handle(kAddress, p);
  index_.insert(h, View{this});
  own(o, h);
  return h;
}

uint32_t WrongCodes::add_network(uint64_t host, uint64_t network, uint64_t wide) {
  const uint32_t o = owner_of(kNetworkTier, network, wide);
  const uint32_t p = networks_.take();
  networks_[p].host = host;
  networks_[p].key = network;
  const uint32_t h = handle(kNetwork, p);
  index_.insert(h, View{this});
  own(o, h);
  return h;
}

// The overflow of owner `o`, made when it has none.
uint32_t WrongCodes::overflow_of(uint32_t o, uint8_t level) {
  // Each owner has at most one overflow, found at Overflow::kHost under the owner's key; its level
  // is set only when it is made.
  if (owners_[o].overflow != kNone) return owners_[o].overflow;
  const uint32_t p = overflows_.take();
  overflows_[p].key = owners_[o].key;
  overflows_[p].level = level;
  const uint32_t h = handle(kOverflow, p);
  index_.insert(h, View{this});
  own(o, h);
  return h;
}

void WrongCodes::drop(uint32_t h) {
  // The record is disowned first, then erased from the index while its keys are still in place,
  // and only then is its place freed.
  disown(h);
  index_.erase(h, View{this});
  const uint32_t p = place_of(h);
  switch (kind_of(h)) {
    case kAddress:
      addresses_.give(p);
      break;
    case kNetwork:
      networks_.give(p);
      break;
    default:
      overflows_.give(p);
  }
}

void WrongCodes::touch(uint32_t h) {
  // Overflows are in no list, so only addresses and networks become fresher.
  if (kind_of(h) == kOverflow) return;
  const uint32_t o = owner_field(h);
  list_unlink(o, h);
  list_push(o, h);
  // The network owner also moves to the fresh end of its wide owner's members, so the wide fold
  // takes the quietest network.
  if (owners_[o].wide != kNone) {
    member_unlink(o);
    member_push(o);
  }
}

bool WrongCodes::kept(uint32_t h) const {
  const uint32_t p = place_of(h);
  switch (kind_of(h)) {
    case kAddress:
    case kNetwork:
      // Every wrong code counts towards what comes after it (wrong codes in a row, a network's
      // guessers), so a restart keeps every record, not only the paused ones: else a network
      // that came to count together in one verdict would forget its first guessers in a crash.
      return true;
    default: {
      const Overflow& o = overflows_[p];
      // An overflow that holds nothing counted is not saved.
      return o.count.paused_ever() || o.folded.paused_ever() || o.count.in_a_row > 0 ||
             o.folded.in_a_row > 0 || o.guessers > 0 || o.members.any() || o.pairs.any();
    }
  }
}

void WrongCodes::note(uint32_t h) {
  // Notes are taken only inside wrong() and right().
  if (!noting_) return;
  const Keys k = View{this}[h];
  // A record noted twice in one call is kept once.
  for (const Change& c : changes_)
    if (c.kind == kind_of(h) && c.keys.host == k.host && c.keys.key == k.key) return;
  // kept() is read now, before any drop, so that changes() can write an empty line for a record
  // that held something and then went.
  changes_.push_back({kind_of(h), k, kept(h)});
}

// ---- Making room ----

void WrongCodes::make_room(size_t wanted) {
  // Stops with the table still over the limit when nothing can be folded.
  while (records() + wanted > limits_.max_records && records() > 0)
    if (!fold_step()) return;
}

// The network holding the most records folds its quietest (never its overflow); when every
// network holds one, the wide network holding the most folds one of its networks' into its own
// overflow; when every wide network holds one, one folds into everyone's.
bool WrongCodes::fold_step() {
  if (!network_owners_.empty()) {
    const uint32_t o = network_owners_.top();
    // Only an owner with two or more records folds within its own network. Its head is never its
    // overflow, because overflows are not listed.
    if (owners_[o].count >= 2 && owners_[o].head != kNone) {
      fold_into_network(owners_[o].head);
      return true;
    }
  }
  if (wide_owners_.empty()) return false;
  const uint32_t w = wide_owners_.top();
  // The top may be the everyone owner, which this branch skips. The quietest member network gives
  // its quietest record, or its overflow when it has no records left.
  if (owners_[w].tier == kWideTier && owners_[w].count >= 2 && owners_[w].head != kNone) {
    const uint32_t m = owners_[w].head;
    const uint32_t h = owners_[m].head != kNone ? owners_[m].head : owners_[m].overflow;
    fold_into_group(h, overflow_of(w, 3));
    return true;
  }
  // With the everyone owner on top, there is nowhere coarser to fold.
  if (owners_[w].tier != kWideTier) return false;
  // A wide network holding one record folds its overflow, or else its single member's record, into
  // everyone's overflow at level 4.
  uint32_t h = owners_[w].overflow;
  if (h == kNone && owners_[w].head != kNone) {
    const uint32_t m = owners_[w].head;
    h = owners_[m].head != kNone ? owners_[m].head : owners_[m].overflow;
  }
  if (h == kNone) return false;
  fold_into_group(h, overflow_of(owner_of(kEveryoneTier, kEveryoneKey, 0), 4));
  return true;
}

// An address's record into its network's record at its host, or into the network's overflow
// when that record is gone; a network's record into the network's overflow.
void WrongCodes::fold_into_network(uint32_t h) {
  note(h);
  const uint32_t o = owner_field(h);
  if (kind_of(h) == kAddress) {
    const AddressRecord a = addresses_[place_of(h)];
    // The owner's key is the network digest, so this finds the network record at the same host.
    if (const uint32_t n = find(a.host, owners_[o].key); n != kNone) {
      note(n);
      NetworkRecord& net = networks_[place_of(n)];
      net.folded.merge(a.count);
      // Setting the address's bit makes the folded count apply to it from now on.
      net.folded_addresses.set(a.bit);
    } else {
      const uint32_t into = overflow_of(o, 2);
      note(into);
      Overflow& ov = overflows_[place_of(into)];
      ov.folded.merge(a.count);
      // With no network record at that host, the overflow keeps the exact pair of host and address
      // bit.
      ov.pairs.add(a.host, a.bit);
      ov.hosts.add(a.host);
    }
    drop(h);
    return;
  }
  const NetworkRecord net = networks_[place_of(h)];
  const uint32_t into = overflow_of(o, 2);
  note(into);
  Overflow& ov = overflows_[place_of(into)];
  // Counts merge by taking the most of each field, and guessers likewise.
  ov.count.merge(net.count);
  ov.folded.merge(net.folded);
  ov.guessers = std::max(ov.guessers, net.guessers);
  // Each folded address becomes a pair at this host, so seen() still finds it at level 2.
  for (unsigned b = 0; b < 256; ++b)
    if (net.folded_addresses.has(uint8_t(b))) ov.pairs.add(net.host, uint8_t(b));
  ov.hosts.add(net.host);
  drop(h);
}

// A record of a network that holds only it, or a wide network's overflow, into the overflow
// `into` of a coarser group: from then on it names the whole network (or the wide network's
// members) at the hosts where it was.
void WrongCodes::fold_into_group(uint32_t h, uint32_t into) {
  note(h);
  note(into);
  const uint32_t p = place_of(h);
  Overflow& g = overflows_[place_of(into)];
  switch (kind_of(h)) {
    case kAddress: {
      const AddressRecord& a = addresses_[p];
      g.folded.merge(a.count);
      // At levels 3 and 4 the members are networks, so the address is named by its network's bit.
      g.pairs.add(a.host, member_bit(owners_[a.owner].key));
      g.hosts.add(a.host);
      break;
    }
    case kNetwork: {
      const NetworkRecord& n = networks_[p];
      g.count.merge(n.count);
      g.folded.merge(n.folded);
      g.guessers = std::max(g.guessers, n.guessers);
      g.pairs.add(n.host, member_bit(n.key));
      g.hosts.add(n.host);
      break;
    }
    default: {
      const Overflow& o = overflows_[p];
      g.count.merge(o.count);
      g.folded.merge(o.folded);
      g.guessers = std::max(g.guessers, o.guessers);
      // Its pairs name addresses (level 2) or networks of its own: from here on, all its members
      // at all its hosts.
      if (o.level == 2) {
        // A level-2 overflow becomes its whole network: every address of that network counts as
        // having guessed at every host its filter names.
        g.members.set(member_bit(o.key));
      } else {
        // A level-3 overflow's members and pairs already name networks, so they carry over
        // unchanged.
        g.members.merge(o.members);
        g.pairs.merge(o.pairs);
      }
      g.hosts.merge(o.hosts);
    }
  }
  drop(h);
}

// ---- The rule ----

WrongCodes::Source WrongCodes::source_of(const std::string& source, const std::string& id) {
  Source s;
  // Every key of one request is derived here at once.
  s.host = host_key(id);
  s.address = source_key(source);
  s.network = network_key(network_of(source));
  s.wide = wide_key(wide_of(source));
  s.bit = address_bit(source, s.address);
  s.member = member_bit(s.network);
  return s;
}

WrongCodes::Seen WrongCodes::seen(const Source& s, int32_t now_s) const {
  Seen r;
  Count folded;
  bool folded_known = false;
  r.network = find_live(s.host, s.network, now_s);
  if (r.network != kNone) {
    const NetworkRecord& n = networks_[place_of(r.network)];
    // A live network record gives its pause and its guessers whether or not this address guessed.
    r.network_until = n.count.paused_until;
    r.guessers = n.guessers;
    // Its folded count belongs to this address only while the address's bit is set, that is,
    // folded in and not cleared by a right code.
    if (n.folded_addresses.has(s.bit)) {
      folded.merge(n.folded);
      folded_known = true;
    }
  }
  // Overflows of the network, of its wide network and of everyone, where they apply.
  const auto cover = [&](uint64_t group, uint8_t level) {
    const uint32_t h = find_live(Overflow::kHost, group, now_s);
    if (h == kNone) return;
    const Overflow& o = overflows_[place_of(h)];
    // An overflow applies only at the hosts its filter names, and only at its own level.
    if (o.level != level || !o.hosts.has(s.host)) return;
    const bool guessed = o.guessed(s.host, level == 2 ? s.bit : s.member);
    // At levels 3 and 4, a network that never guessed at this host is not held by the group's
    // count; at level 2, the network's count holds for all of its addresses.
    if (level > 2 && !guessed) return;
    r.network_until = std::max(r.network_until, o.count.paused_until);
    // Kept so that wrong() can start a new network record from the overflow it folded into.
    r.network_count.merge(o.count);
    r.guessers = std::max(r.guessers, o.guessers);
    if (guessed) {
      folded.merge(o.folded);
      folded_known = true;
    }
  };
  cover(s.network, 2);
  cover(s.wide, 3);
  cover(kEveryoneKey, 4);
  // A live address record replaces anything folded, since its own count is exact.
  r.address = find_live(s.host, s.address, now_s);
  if (r.address != kNone) {
    const AddressRecord& a = addresses_[place_of(r.address)];
    r.own = a.count;
    r.known = true;
    // Zero or one wrong code here reads as a typo.
    r.typo = a.wrongs <= 1;
  } else {
    r.own = folded;
    r.known = folded_known;
  }
  return r;
}

int32_t WrongCodes::held_until(const Seen& seen) const {
  if (!seen.known) return 0;  // never guessed here: its first code is judged
  int32_t network = seen.network_until;
  // A typo is held by the network only kTypoWait past its own last code. With the network paused
  // until 1000, a last code at 900 and a kTypoWait of T, the hold ends at min(1000, 900 + T).
  if (seen.typo) network = std::min(network, clamp32(int64_t(seen.own.last) + secs(kTypoWait)));
  // The address's own pause always holds in full.
  return std::max(seen.own.paused_until, network);
}

WrongCodes::Clock::duration WrongCodes::wait(const std::string& source, const std::string& id,
                                             Clock::time_point now) const {
  // An empty table answers at once, before any digest is computed.
  if (records() == 0) return Clock::duration::zero();
  const auto end = time_of(held_until(seen(source_of(source, id), seconds(now))));
  // Ends are whole seconds, so a wait ends on a second of the steady clock.
  return end > now ? end - now : Clock::duration::zero();
}

bool WrongCodes::network_waits(const std::string& source, const std::string& id,
                               Clock::time_point now) const {
  if (records() == 0) return false;
  const Seen s = seen(source_of(source, id), seconds(now));
  const int32_t until = held_until(s);
  // True only when the network, not the address's own pause, sets the later end, and that end is
  // still ahead.
  return until > s.own.paused_until && time_of(until) > now;
}

WrongCodes::Verdict WrongCodes::wrong(const std::string& source, const std::string& id,
                                      const std::string& /*owner*/, Clock::time_point now) {
  const int32_t now_s = seconds(now);
  changes_.clear();
  noting_ = true;
  // Room for a new network record and a new address record is made before any handle is looked up,
  // because folding drops records.
  make_room(2);
  const Source s = source_of(source, id);
  // A record quiet for kMemory is as good as gone, swept or not.
  for (uint64_t key : {s.address, s.network})
    if (const uint32_t h = find(s.host, key); h != kNone && stale(h, now_s)) {
      note(h);
      drop(h);
    }
  const Seen before = seen(s, now_s);
  uint32_t n = before.network;
  if (n == kNone) {
    // Folded into an overflow before: it goes on from there.
    n = add_network(s.host, s.network, s.wide);
    NetworkRecord& net = networks_[place_of(n)];
    // The new record carries on from the applicable overflows' counts and guessers, or starts at
    // zero when none applied.
    net.count = before.network_count;
    net.guessers = before.guessers;
  }
  uint32_t a = before.address;
  if (a == kNone) {
    a = add_address(s);
    AddressRecord& addr = addresses_[place_of(a)];
    addr.count = before.own;
    // One that folded is no typo: it sent wrong codes here before.
    addr.wrongs = before.known ? 2 : 0;
  }
  note(n);
  note(a);
  Verdict v;
  NetworkRecord& net = networks_[place_of(n)];
  // Only a first-time guesser adds to guessers, which saturates at 65535.
  if (!before.known && net.guessers < std::numeric_limits<uint16_t>::max()) ++net.guessers;
  // Below the limit the network only stamps last, which keeps it from going stale while its
  // addresses guess.
  if (net.guessers >= limits_.network_guessers) {
    v.network_pause = std::chrono::seconds(count_wrong(net.count, now_s));
  } else {
    net.count.last = now_s;
  }
  AddressRecord& addr = addresses_[place_of(a)];
  // Read before count_wrong(), which resets in_a_row to 0 when it starts a pause: a third code in
  // a row reports 3 either way.
  v.in_a_row = addr.count.in_a_row + 1u;
  v.pause = std::chrono::seconds(count_wrong(addr.count, now_s));
  if (addr.wrongs < std::numeric_limits<uint8_t>::max()) ++addr.wrongs;
  // Both records move to the fresh end of their owners' lists.
  touch(n);
  touch(a);
  noting_ = false;
  return v;
}

void WrongCodes::right(const std::string& source, const std::string& id) {
  changes_.clear();
  noting_ = true;
  const Source s = source_of(source, id);
  if (const uint32_t a = find(s.host, s.address); a != kNone) {
    note(a);
    drop(a);
  }
  // The network's record stays: one right code there says nothing of the others.
  if (const uint32_t n = find(s.host, s.network);
      n != kNone && networks_[place_of(n)].folded_addresses.has(s.bit)) {
    note(n);
    // Clearing the bit ends the folded count for this address only.
    networks_[place_of(n)].folded_addresses.clear(s.bit);
  }
  noting_ = false;
}

void WrongCodes::sweep(Clock::time_point now) {
  const int32_t now_s = seconds(now);
  const size_t total = addresses_.size() + networks_.size() + overflows_.size();
  // Each call handles a bounded batch. The cursor sweep_at_ walks every slot of the three pools in
  // turn and wraps; a free slot (key 0) uses up a step too.
  for (size_t n = 0; n < kSweepAtOnce && total > 0; ++n) {
    size_t i = sweep_at_++ % total;
    uint32_t h;
    if (i < addresses_.size()) {
      if (addresses_[i].key == 0) continue;
      h = handle(kAddress, uint32_t(i));
    } else if ((i -= addresses_.size()) < networks_.size()) {
      if (networks_[i].key == 0) continue;
      h = handle(kNetwork, uint32_t(i));
    } else {
      i -= networks_.size();
      if (overflows_[i].key == 0) continue;
      h = handle(kOverflow, uint32_t(i));
    }
    if (stale(h, now_s)) drop(h);
  }
}

// ---- Saving ----

WrongCodes::Saved WrongCodes::saved(uint32_t h, int32_t now_s, int64_t unix_now) const {
  Saved out;
  const uint32_t p = place_of(h);
  const auto put = [&](const Count& c) {
    out.in_a_row = c.in_a_row;
    out.pauses = c.pauses;
    // Times go out as Unix seconds, converted against the steady now.
    out.paused_until = to_unix(c.paused_until, now_s, unix_now);
    out.last = to_unix(c.last, now_s, unix_now);
  };
  const auto put_folded = [&](const Count& c) {
    out.folded_in_a_row = c.in_a_row;
    out.folded_pauses = c.pauses;
    out.folded_paused_until = to_unix(c.paused_until, now_s, unix_now);
    out.folded_last = to_unix(c.last, now_s, unix_now);
  };
  switch (kind_of(h)) {
    case kAddress: {
      const AddressRecord& a = addresses_[p];
      const Owner& o = owners_[a.owner];
      out.kind = 'A';
      out.id = hex(a.host);
      out.name = hex(a.key);
      put(a.count);
      out.network = o.key;
      out.wide = owners_[o.wide].key;
      // On an address line, the guessers field carries the address's wrong-code count.
      out.guessers = a.wrongs;
      out.bit = a.bit;
      break;
    }
    case kNetwork: {
      const NetworkRecord& n = networks_[p];
      out.kind = 'N';
      out.id = hex(n.host);
      out.name = hex(n.key);
      put(n.count);
      out.wide = owners_[owners_[n.owner].wide].key;
      out.guessers = n.guessers;
      out.map = words_hex(n.folded_addresses.w);
      put_folded(n.folded);
      break;
    }
    default: {
      const Overflow& o = overflows_[p];
      const Owner& owner = owners_[o.owner];
      out.kind = 'O';
      out.id = hex(o.key);
      // Only a level-2 overflow's owner has a wide owner; wide and everyone overflows write "0".
      out.name = owner.wide != kNone ? hex(owners_[owner.wide].key) : "0";
      put(o.count);
      out.level = o.level;
      out.guessers = o.guessers;
      out.map = words_hex(o.members.w);
      out.hosts = words_hex(o.hosts.w);
      out.pairs = words_hex(o.pairs.w);
      put_folded(o.folded);
    }
  }
  return out;
}

std::vector<WrongCodes::Saved> WrongCodes::paused(Clock::time_point now, int64_t unix_now) const {
  const int32_t now_s = seconds(now);
  std::vector<Saved> out;
  const auto each = [&](Kind k, size_t n, auto&& live) {
    for (size_t p = 0; p < n; ++p) {
      if (!live(p)) continue;
      const uint32_t h = handle(k, uint32_t(p));
      // A full snapshot: every live record that holds something and is not stale.
      if (kept(h) && !stale(h, now_s)) out.push_back(saved(h, now_s, unix_now));
    }
  };
  each(kAddress, addresses_.size(), [&](size_t p) { return addresses_[p].key != 0; });
  each(kNetwork, networks_.size(), [&](size_t p) { return networks_[p].key != 0; });
  each(kOverflow, overflows_.size(), [&](size_t p) { return overflows_[p].key != 0; });
  return out;
}

std::vector<WrongCodes::Saved> WrongCodes::changes(Clock::time_point now, int64_t unix_now) const {
  const int32_t now_s = seconds(now);
  std::vector<Saved> out;
  for (const Change& c : changes_) {
    const uint32_t h = find(c.keys.host, c.keys.key);
    // A noted record still present, of the same kind and still holding something, goes out as it
    // is now.
    if (h != kNone && kind_of(h) == c.kind && kept(h)) {
      out.push_back(saved(h, now_s, unix_now));
    } else if (c.kept) {
      // Gone or cleared: a line with nothing worth keeping.
      Saved gone;
      gone.kind = c.kind == kAddress ? 'A' : c.kind == kNetwork ? 'N' : 'O';
      gone.id = hex(c.kind == kOverflow ? c.keys.key : c.keys.host);
      gone.name = c.kind == kOverflow ? "0" : hex(c.keys.key);
      gone.level = 2;
      // All-zero maps of the saved sizes: 4, 8 and 16 words of 16 hex digits give 64, 128 and 256
      // characters. restore() reads such a line as nothing worth keeping and drops the record it
      // names.
      gone.map = std::string(64, '0');
      gone.hosts = std::string(128, '0');
      gone.pairs = std::string(256, '0');
      out.push_back(std::move(gone));
    }
  }
  return out;
}

void WrongCodes::restore(const Saved& in, Clock::time_point now, int64_t unix_now) {
  const int32_t now_s = seconds(now);
  const auto count_of = [&](unsigned in_a_row, unsigned pauses, int64_t until, int64_t last) {
    Count c;
    // pauses is capped at kMaxDoublings + 1 and in_a_row at one below its threshold, as
    // count_wrong() would leave them.
    c.pauses = small(pauses, kMaxDoublings + 1);
    c.in_a_row = small(in_a_row, (c.pauses == 0 ? kInARow : kInARowAfterPause) - 1);
    c.paused_until = from_unix(until, now_s, unix_now);
    c.last = from_unix(last, now_s, unix_now);
    return c;
  };
  const Count count = count_of(in.in_a_row, in.pauses, in.paused_until, in.last);
  const Count folded = count_of(in.folded_in_a_row, in.folded_pauses, in.folded_paused_until, in.folded_last);
  // A line with nothing in it is one cleared since (the older forms kept their guessers then).
  const bool older = std::string_view("snaw").find(in.kind) != std::string_view::npos;
  // A line is worth keeping when it holds a pause or a row. For kinds other than s, n, a and w,
  // guessers or set bits also count.
  const bool keep = count.paused_ever() || folded.paused_ever() || count.in_a_row > 0 ||
                    folded.in_a_row > 0 ||
                    (!older && (in.guessers > 0 || in.map.find_first_not_of('0') != std::string::npos ||
                                in.pairs.find_first_not_of('0') != std::string::npos));
  const auto fresh_enough = [&](const Count& a, const Count& b) {
    return int64_t(now_s) - std::max(a.quiet_since(), b.quiet_since()) < kMemorySeconds;
  };
  // Where a record of each kind goes: an existing one, or a new one; none when the line has
  // nothing worth keeping (one cleared since), and the record it names goes.
  const auto place = [&](uint64_t host, uint64_t key, auto&& make) -> uint32_t {
    uint32_t h = find(host, key);
    // A stale line is treated like an empty one.
    if (!keep || !fresh_enough(count, folded)) {
      if (h != kNone) drop(h);
      return kNone;
    }
    if (h == kNone) {
      // Room for one record is made before the new one is taken.
      make_room(1);
      h = make();
    }
    return h;
  };
  const auto gone = [&](uint64_t host, uint64_t key) {
    // Called before the rest of a line is parsed, so an empty line only drops what it names.
    if (keep) return false;
    if (const uint32_t h = find(host, key); h != kNone) drop(h);
    return true;
  };
  switch (in.kind) {
    case 's':
    case 'a':
    case 'A': {
      Source s{};
      // Lines without a wrong count start at 2, so none of them reads as a typo.
      uint8_t wrongs = 2;
      if (in.kind == 's') {
        // Kind s names source and host in text, so every key is derived anew.
        s = source_of(in.name, in.id);
      } else {
        if (!from_hex(in.id, s.host) || !from_hex(in.name, s.address) || s.address <= 1) return;
        if (in.kind == 'a') {
          // Of the older form: its network is not known, so it is its own.
          s.network = s.address;
          // The complement gives a key different from the address's own, so the address forms a
          // wide group of its own.
          s.wide = ~s.address;
        } else {
          if (gone(s.host, s.address)) return;
          s.network = in.network;
          s.wide = in.wide;
          s.bit = uint8_t(in.bit);
          // Here the guessers field is the address's wrong count, as saved() writes it.
          wrongs = small(in.guessers, 255);
          if (s.network <= 1 || s.wide <= 1) return;
        }
      }
      const uint32_t h = place(s.host, s.address, [&] { return add_address(s); });
      if (h == kNone) return;
      AddressRecord& a = addresses_[place_of(h)];
      a.count = count;
      a.wrongs = wrongs;
      return;
    }
    case 'n':
    case 'w':
    case 'N': {
      uint64_t host = 0, key = 0, wide = 0;
      wrong_code::Bits256 map;
      if (in.kind == 'n') {
        host = host_key(in.id);
        key = network_key(in.name);
        // Kind n names host and network in text.
        wide = wide_key(wide_of(in.name));
      } else {
        if (!from_hex(in.id, host) || !from_hex(in.name, key) || key <= 1) return;
        if (gone(host, key)) return;
        // Kind w, like kind a, takes the complement as its own wide key.
        wide = in.kind == 'w' ? ~key : in.wide;
        if (in.kind == 'N' && (!words_from_hex(in.map, map.w) || wide <= 1)) return;
      }
      const uint32_t h = place(host, key, [&] { return add_network(host, key, wide); });
      if (h == kNone) return;
      NetworkRecord& n = networks_[place_of(h)];
      n.count = count;
      n.folded = folded;
      n.folded_addresses = map;
      // The older forms counted together once enough guessed; those by name did from the first.
      n.guessers = uint16_t(std::min<unsigned>(in.kind == 'n' ? limits_.network_guessers : in.guessers,
                                               std::numeric_limits<uint16_t>::max()));
      return;
    }
    case 'O': {
      uint64_t group = 0, wide = 0;
      Overflow ov;
      // An empty O line drops its overflow here, before its level and name are checked, so the
      // zeroed lines from changes() get through.
      if (!from_hex(in.id, group) || group <= 1 || gone(Overflow::kHost, group)) return;
      if (in.level < 2 || in.level > 4 || !words_from_hex(in.map, ov.members.w) ||
          !words_from_hex(in.hosts, ov.hosts.w) || !words_from_hex(in.pairs, ov.pairs.w))
        return;
      // Only a level-2 overflow needs its wide network, read from the name field.
      if (in.level == 2 && (!from_hex(in.name, wide) || wide <= 1)) return;
      // Levels 2, 3 and 4 map to the network, wide and everyone tiers.
      const Tier tier = in.level == 2 ? kNetworkTier : in.level == 3 ? kWideTier : kEveryoneTier;
      const uint32_t h = place(Overflow::kHost, group,
                               [&] { return overflow_of(owner_of(tier, group, wide), uint8_t(in.level)); });
      if (h == kNone) return;
      Overflow& o = overflows_[place_of(h)];
      o.count = count;
      o.folded = folded;
      o.guessers = uint16_t(std::min<unsigned>(in.guessers, std::numeric_limits<uint16_t>::max()));
      o.members = ov.members;
      o.hosts = ov.hosts;
      o.pairs = ov.pairs;
      return;
    }
    default:
      return;  // the shared record of the older form: nobody is paused by it any more
  }
}

}  // namespace tav_signal
