#pragma once
// Wrong access codes, counted where they come from, by one rule.
//
// At each host, an address (IPv4 address, IPv6 /64) that sends wrong codes has a record: five wrong
// in a row pause it for 30 s, each further one pauses it twice as long as the one before, up to
// about a year (30 s doubled 20 times). A pause runs from the wrong code that starts it and never
// shortens one still running. A right code clears the address's record.
//
// Its network (IPv4 /24, IPv6 /48) has a record at that host too, counting its addresses that
// guessed there; once four have, the network's wrong codes there count together by the same rule,
// and while the network is paused its addresses that guessed there wait too. An address that never
// sent a wrong code to a host is never held back there: its first code is judged. If that code is
// wrong while its network is paused, the address waits for the network at most a day (someone who
// mistyped once); its later wrong codes wait the network's whole pause.
//
// A record lives a year after its last wrong code or the end of its pause, whichever is later.
// Records are bounded over all hosts. When the table is full, the network that holds the most
// records (its addresses', its own and its overflow) makes room from its own, its quietest first,
// by folding one into a coarser one that keeps what it knew:
//  - an address's record into its network's record at that host, which keeps which addresses
//    folded (IPv4 exactly, IPv6 by a bit of the /64's digest) and the most any of them reached;
//    such an address counts as having that (never as fresh);
//  - a network's record at a host (or an address's whose network record is gone) into the
//    network's overflow: the same, merged over hosts, with filters of which addresses guessed at
//    which hosts and of the hosts its count holds at.
// Only when every network holds a single record does a wide network (IPv4 /16, IPv6 /32) that
// holds the most fold one of its networks' records into its own overflow, which applies to the
// networks it names (by a bit of their digest) at the hosts it names; and when every wide network
// holds one too, into one overflow for everyone, named the same way. Folding never lets a source
// start afresh; what a network did raises only its own pauses until every network holds a single
// record, and then only those of the networks the coarser filters name.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "digest_table.h"
#include "give_way_order.h"
#include "stable_pool.h"
#include "wrong_code_records.h"

namespace tav_signal {

class WrongCodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kInARow = 5;            // wrong codes before the first pause
  static constexpr unsigned kInARowAfterPause = 1;  // before each further pause
  static constexpr Clock::duration kFirstPause = std::chrono::seconds(30);
  // 30 s doubled 20 times is about a year.
  static constexpr unsigned kMaxDoublings = 20;
  static constexpr Clock::duration kMemory = std::chrono::hours(24 * 365);
  // The longest an address that sent one wrong code waits for its network.
  static constexpr Clock::duration kTypoWait = std::chrono::hours(24);
  static constexpr size_t kMaxRecords = 1'000'000;
  // Addresses of one network that guessed at one host before the network counts together.
  static constexpr unsigned kNetworkGuessers = 4;
  // Places in the table `sweep` looks at per call, so that one call stays short: hourly, a quiet
  // record is forgotten within about three weeks of its year, and counts as gone meanwhile.
  static constexpr size_t kSweepAtOnce = 2'048;

  struct Limits {
    size_t max_records = kMaxRecords;
    unsigned network_guessers = kNetworkGuessers;
  };
  WrongCodes() : WrongCodes(Limits{}) {}
  explicit WrongCodes(const Limits& limits);

  // How long `source` must still wait before it may show a code to host `id`; zero when it may.
  Clock::duration wait(const std::string& source, const std::string& id, Clock::time_point now) const;
  // Whether that wait is longer than the source's own: its network's pause holds it.
  bool network_waits(const std::string& source, const std::string& id, Clock::time_point now) const;
  // A wrong code: the pauses it starts (zero when none), and the source's wrong codes in a row so
  // far. `owner`: the address the host registered from (plays no part in the rule).
  struct Verdict {
    Clock::duration pause{};          // of the source
    Clock::duration network_pause{};  // of its network at this host
    unsigned in_a_row = 0;
  };
  Verdict wrong(const std::string& source, const std::string& id, const std::string& owner,
                Clock::time_point now);
  void right(const std::string& source, const std::string& id);
  // Forgets records quiet for kMemory among the next kSweepAtOnce places.
  void sweep(Clock::time_point now);

  size_t records() const { return addresses_.live() + networks_.live() + overflows_.live(); }

  // A record as saved, with wall-clock times in Unix seconds and digests in hex. Kinds:
  //  'A' an address at host `id` (`name` its digest; `network`, `wide` its networks' digests,
  //      `guessers` its wrong codes there, `bit` its bit in its network's map);
  //  'N' a network at host `id` (`wide` its wide network's digest, `map` the addresses folded
  //      into it, `folded` the most they reached);
  //  'O' an overflow of group `id` (`name` the wide network of a network's overflow, "0" else;
  //      `level`; `map` its members, `hosts` and `pairs` its filters, `folded` as for 'N').
  // The older forms are read too: 'a', 'w' (a source's or network's record by digest), 's', 'n'
  // (by name), '*' (a shared record, which pauses nobody now); a record with nothing worth keeping
  // is one cleared since, and goes.
  struct Saved {
    std::string id;
    char kind = 'A';
    std::string name;
    unsigned in_a_row = 0;
    unsigned pauses = 0;
    int64_t paused_until = 0;
    int64_t last = 0;
    uint64_t owner = 0;  // older forms: the host's address; unused now
    unsigned guessers = 0;
    uint64_t network = 0;
    uint64_t wide = 0;
    unsigned bit = 0;
    unsigned level = 0;
    std::string map;    // 64 hex digits
    std::string hosts;  // 128 hex digits
    std::string pairs;  // 256 hex digits
    unsigned folded_in_a_row = 0;
    unsigned folded_pauses = 0;
    int64_t folded_paused_until = 0;
    int64_t folded_last = 0;
  };
  // The records worth keeping over a restart (those that knew a pause, and those of a network that
  // counts together and of its addresses there). Walks the whole table: for
  // a writer that runs apart from the server's events.
  std::vector<Saved> paused(Clock::time_point now, int64_t unix_now) const;
  // What the last `wrong` or `right` changed, for the journal: each record worth keeping as it
  // stands now, and each one that was and no longer is (gone, or cleared) as cleared.
  std::vector<Saved> changes(Clock::time_point now, int64_t unix_now) const;
  void restore(const Saved& saved, Clock::time_point now, int64_t unix_now);

 private:
  using Count = wrong_code::Count;
  using AddressRecord = wrong_code::AddressRecord;
  using NetworkRecord = wrong_code::NetworkRecord;
  using Overflow = wrong_code::Overflow;
  static constexpr uint32_t kNone = wrong_code::kNone;

  // A record of any kind: its kind in the top two bits, its place in its kind's array below.
  enum Kind : uint32_t { kAddress = 0, kNetwork = 1, kOverflow = 2 };
  static uint32_t handle(Kind k, uint32_t place) { return uint32_t(k) << 30 | place; }
  static Kind kind_of(uint32_t h) { return Kind(h >> 30); }
  static uint32_t place_of(uint32_t h) { return h & 0x3fffffffu; }
  struct Keys {
    uint64_t host;
    uint64_t key;
  };
  struct View {
    const WrongCodes* w;
    Keys operator[](uint32_t h) const;
  };

  // Who holds records, for the share each holds: a network, a wide network, everyone.
  enum Tier : uint8_t { kNetworkTier = 0, kWideTier = 1, kEveryoneTier = 2 };
  struct Owner {
    uint64_t key = 0;
    uint32_t at = 0;  // in its tier's heap
    uint32_t count = 0;
    uint32_t head = kNone, tail = kNone;  // a network's records, a wide's networks; quietest first
    uint32_t overflow = kNone;
    uint32_t wide = kNone;     // a network's wide network
    wrong_code::Links member;  // a network's place in its wide's list
    uint8_t host = 0;          // the tier plus one, so that the index tells tiers apart
    Tier tier = kNetworkTier;
  };
  struct MostFirst {
    int64_t operator()(const Owner& o) const { return -int64_t(o.count) * 2 - (o.tier == kWideTier ? 1 : 0); }
  };

  // A source's digests at a host.
  struct Source {
    uint64_t host, address, network, wide;
    uint8_t bit;     // of the address in its network's map
    uint8_t member;  // of the network in an overflow's members
  };
  static Source source_of(const std::string& source, const std::string& id);
  // What the table knows of a source at its host: its own record, or the most of what folded
  // records it belongs to knew (`folded`, `known`); its network's count there.
  struct Seen {
    uint32_t address = kNone, network = kNone;
    Count own;
    bool known = false;  // it guessed there (a record, or a bit of a folded one)
    bool typo = false;   // a record with one wrong code
    int32_t network_until = 0;
    Count network_count;  // of covering overflows
    uint16_t guessers = 0;
  };
  Seen seen(const Source& s, int32_t now_s) const;
  int32_t held_until(const Seen& seen) const;

  bool stale(uint32_t h, int32_t now_s) const;
  int32_t quiet_since(uint32_t h) const;
  uint32_t find(uint64_t host, uint64_t key) const { return index_.find(host, key, View{this}); }
  uint32_t find_live(uint64_t host, uint64_t key, int32_t now_s) const;

  uint32_t add_address(const Source& s);
  uint32_t add_network(uint64_t host, uint64_t network, uint64_t wide);
  uint32_t overflow_of(uint32_t owner, uint8_t level);
  void drop(uint32_t h);
  void touch(uint32_t h);
  void note(uint32_t h);

  uint32_t owner_of(Tier tier, uint64_t key, uint64_t wide_group);
  uint32_t owner_index(Tier tier, uint64_t key) const;
  void own(uint32_t owner, uint32_t h);
  void disown(uint32_t h);
  uint32_t& owner_field(uint32_t h);
  wrong_code::Links& links(uint32_t h);
  void list_unlink(uint32_t owner, uint32_t h);
  void list_push(uint32_t owner, uint32_t h);
  void member_unlink(uint32_t owner);
  void member_push(uint32_t owner);
  void owner_changed(uint32_t owner);

  // Folds records until `wanted` more fit; false when no record could fold.
  void make_room(size_t wanted);
  bool fold_step();
  void fold_into_network(uint32_t h);
  void fold_into_group(uint32_t h, uint32_t into);

  Saved saved(uint32_t h, int32_t now_s, int64_t unix_now) const;
  bool kept(uint32_t h) const;

  Limits limits_;
  // Places that grow without moving what they hold, so that no call copies the table; a record
  // takes a place another gave back.
  StablePool<AddressRecord> addresses_;
  StablePool<NetworkRecord> networks_;
  StablePool<Overflow> overflows_;
  DigestIndex<Keys> index_;
  StablePool<Owner> owners_;
  DigestIndex<Owner> owner_index_;
  GiveWayOrder<Owner, MostFirst> network_owners_;  // the network holding the most on top
  GiveWayOrder<Owner, MostFirst> wide_owners_;     // the same among wide networks and everyone
  size_t sweep_at_ = 0;
  bool noting_ = false;  // within `wrong` or `right`
  // The records the last call changed, and whether each was worth keeping before.
  struct Change {
    Kind kind;
    Keys keys;
    bool kept;
  };
  std::vector<Change> changes_;
};

}  // namespace tav_signal
