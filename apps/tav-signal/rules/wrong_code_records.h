#pragma once
// The kinds of wrong-code records (`WrongCodes`), each a type of its own, and the one count of
// wrong codes they share. Times are seconds on the steady clock.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace tav_signal::wrong_code {

inline constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

// Wrong codes counted under the rule: `in_a_row` of them pause for 30 s, then each further one
// pauses twice as long as the one before, up to `max_doublings` doublings.
struct Count {
  int32_t paused_until = 0;
  int32_t last = 0;  // the last wrong code
  uint8_t in_a_row = 0;
  uint8_t pauses = 0;

  bool paused_ever() const { return pauses > 0; }
  int32_t quiet_since() const { return std::max(last, paused_until); }
  // The most of each: what two counts knew together.
  void merge(const Count& o) {
    paused_until = std::max(paused_until, o.paused_until);
    last = std::max(last, o.last);
    in_a_row = std::max(in_a_row, o.in_a_row);
    pauses = std::max(pauses, o.pauses);
  }
};

// 256 bits: which addresses of a network (IPv4: the last octet; IPv6: a bit of the /64's digest),
// or which networks (a bit of the network's digest).
struct Bits256 {
  std::array<uint64_t, 4> w{};
  void set(uint8_t b) { w[b >> 6] |= uint64_t(1) << (b & 63); }
  void clear(uint8_t b) { w[b >> 6] &= ~(uint64_t(1) << (b & 63)); }
  bool has(uint8_t b) const { return (w[b >> 6] >> (b & 63)) & 1; }
  bool any() const { return (w[0] | w[1] | w[2] | w[3]) != 0; }
  void merge(const Bits256& o) {
    for (size_t i = 0; i < w.size(); ++i) w[i] |= o.w[i];
  }
};

// The hosts an overflow applies at: two bits of 512 per host digest. It may name hosts that were
// never added, never misses one that was.
struct HostFilter {
  std::array<uint64_t, 8> w{};
  static std::array<uint32_t, 2> bits(uint64_t host) {
    return {uint32_t(host & 511), uint32_t(host >> 9 & 511)};
  }
  void add(uint64_t host) {
    for (uint32_t b : bits(host)) w[b >> 6] |= uint64_t(1) << (b & 63);
  }
  bool has(uint64_t host) const {
    for (uint32_t b : bits(host))
      if (!((w[b >> 6] >> (b & 63)) & 1)) return false;
    return true;
  }
  void merge(const HostFilter& o) {
    for (size_t i = 0; i < w.size(); ++i) w[i] |= o.w[i];
  }
};

// Pairs of a host and a member (an address's bit, a network's bit): three bits of 1,024 per pair.
// It may name pairs that were never added, never misses one that was.
struct PairFilter {
  std::array<uint64_t, 16> w{};
  static std::array<uint32_t, 3> bits(uint64_t host, uint8_t member) {
    uint64_t x = host ^ (uint64_t(member) + 1) * 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return {uint32_t(x & 1023), uint32_t(x >> 10 & 1023), uint32_t(x >> 20 & 1023)};
  }
  void add(uint64_t host, uint8_t member) {
    for (uint32_t b : bits(host, member)) w[b >> 6] |= uint64_t(1) << (b & 63);
  }
  bool has(uint64_t host, uint8_t member) const {
    for (uint32_t b : bits(host, member))
      if (!((w[b >> 6] >> (b & 63)) & 1)) return false;
    return true;
  }
  void merge(const PairFilter& o) {
    for (size_t i = 0; i < w.size(); ++i) w[i] |= o.w[i];
  }
  bool any() const {
    for (uint64_t x : w)
      if (x != 0) return true;
    return false;
  }
};

// A record's neighbours in its owner's list, the quietest first.
struct Links {
  uint32_t prev = kNone;
  uint32_t next = kNone;
};

// One address (IPv4 address, IPv6 /64) at one host.
struct AddressRecord {
  uint64_t host = 0;
  uint64_t key = 0;        // digest of the address
  uint32_t owner = kNone;  // its network's entry in the table's owners
  Links links;
  Count count;
  uint8_t wrongs = 0;  // wrong codes it sent here, to 255; one alone is a typo
  uint8_t bit = 0;     // its bit in its network's map of addresses
  int32_t quiet_since() const { return count.quiet_since(); }
};

// One network (IPv4 /24, IPv6 /48) at one host: how many of its addresses guessed there, their
// wrong codes counted together once enough did, and the addresses folded into it with the most
// any of them reached.
struct NetworkRecord {
  uint64_t host = 0;
  uint64_t key = 0;  // digest of the network
  uint32_t owner = kNone;
  Links links;
  Count count;   // the network's own, once it counts together
  Count folded;  // the most any address folded into it reached
  uint16_t guessers = 0;
  Bits256 folded_addresses;
  int32_t quiet_since() const { return std::max(count.quiet_since(), folded.quiet_since()); }
};

// What records of one group folded into, at no host of its own: at `level` 2 a network's (its
// records at hosts), 3 a wide network's (IPv4 /16, IPv6 /32: records of its networks that each
// held one), 4 everyone's (records of wide networks that each held one). Its members are the
// addresses of the network at level 2, networks above (by a bit of their digest). A member has
// guessed at a host when `pairs` names the two, or when `members` names it and `hosts` the host
// (what folded in from a coarser record that kept no pairs); the count holds at the hosts `hosts`
// names, for members that guessed there.
struct Overflow {
  static constexpr uint64_t kHost = 0;
  uint64_t host = kHost;
  uint64_t key = 0;  // digest of its group
  uint32_t owner = kNone;
  uint8_t level = 2;
  Count count;   // networks' counts together
  Count folded;  // the most any folded address reached
  uint16_t guessers = 0;
  PairFilter pairs;
  Bits256 members;
  HostFilter hosts;
  bool guessed(uint64_t at, uint8_t member) const {
    return pairs.has(at, member) || (members.has(member) && hosts.has(at));
  }
  int32_t quiet_since() const { return std::max(count.quiet_since(), folded.quiet_since()); }
};

}  // namespace tav_signal::wrong_code
