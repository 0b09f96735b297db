#pragma once
// Wrong access codes, counted where they come from. A host reports the verdict on every code
// shown to it (a proof of the code before a pairing, or the code in the data channel); five wrong
// in a row from one source pause that source for that host for 30 s; after that, every further
// wrong code pauses it again, twice as long each time (someone who knows the code and mistypes it
// rarely gets that far). Only a right code from the source clears its record; otherwise a record
// lives for a year after its last wrong code or the end of its pause, whichever is later, so that
// the doubling cannot be waited out within a year of guessing.
//
// Once several addresses of one network (an IPv4 /24, an IPv6 /48) have guessed at one host, that
// network's wrong codes at the host also count together, under the same rule: while the network
// is paused, each of its addresses that already guessed there waits too, and a fresh one is paused
// by its first wrong code. An address that never sent a wrong code to a host is never held back
// for that host, whatever its neighbours do.
//
// Records are compact (64-bit digests of host and source, times in seconds) and bounded over all
// hosts. The hosts registered from one network (their "owner") hold their records together; when
// the table is full, the records quiet the longest of the owner that holds the most give way, an
// eighth of them at a time. Every guesser gets a record of its own, so it is paused by its sixth
// wrong code, unless its record gave way in between: only when its host's owner holds more records
// than any other owner of a full table, and then the records of guessers that stopped go first.
// Hosts that call every knock wrong push out only their own owner's records, or, when the table is
// shared by more than kMaxRecords / r owners, those of an owner holding r records.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "digest_table.h"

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
  static constexpr size_t kMaxRecords = 1'000'000;
  // Addresses of one network that guessed at one host before the network counts together.
  static constexpr unsigned kNetworkGuessers = 4;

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
  // far. `owner`: the address the host registered from.
  struct Verdict {
    Clock::duration pause{};          // of the source
    Clock::duration network_pause{};  // of its network at this host
    unsigned in_a_row = 0;
  };
  Verdict wrong(const std::string& source, const std::string& id, const std::string& owner,
                Clock::time_point now);
  void right(const std::string& source, const std::string& id);
  // Forgets records whose last wrong code lies kMemory back.
  void sweep(Clock::time_point now);

  size_t records() const { return count_; }

  // The records that were paused (those that matter after a restart), with wall-clock times in
  // Unix seconds. `name` is the record's digest in hex; a name in the older form (the source or
  // network itself, kinds 's' and 'n') is taken too.
  struct Saved {
    std::string id;
    char kind = 'a';   // 'a' a source, 'w' a network ('s', 'n': the same, by name)
    std::string name;  // the digest of the source or network
    unsigned in_a_row = 0;
    unsigned pauses = 0;
    int64_t paused_until = 0;
    int64_t last = 0;
    uint64_t owner = 0;
    unsigned guessers = 0;  // a network: its addresses that guessed at this host
  };
  std::vector<Saved> paused(Clock::time_point now, int64_t unix_now) const;
  // The records of `source` and of its network at host `id` as they stand now, paused or not: what
  // a verdict changed, for the journal.
  std::vector<Saved> saved_at(const std::string& source, const std::string& id, Clock::time_point now,
                              int64_t unix_now) const;
  // A record read back; one without pauses and wrong codes in a row is one cleared since, and goes.
  void restore(const Saved& saved, Clock::time_point now, int64_t unix_now);

 private:
  // 24 bytes. Times are seconds on the steady clock.
  struct Entry {
    uint64_t key = 0;  // digest of the source, or of its network
    int32_t last = 0;
    int32_t paused_until = 0;
    uint16_t guessers = 0;
    uint8_t in_a_row = 0;
    uint8_t pauses = 0;
  };
  using Table = DigestTable<Entry>;
  struct Host {
    uint64_t owner = 0;
    Table entries;
  };
  struct Owner {
    size_t records = 0;
    std::unordered_set<uint64_t> hosts;
  };

  // The ends of the source's own pause and of its network's (0 when none, or none holds it).
  std::pair<int32_t, int32_t> pauses_of(const std::string& source, const std::string& id) const;
  Entry& add(Host& h, uint64_t key, bool& added);
  // Counts one wrong code against `e`: the pause it starts.
  Clock::duration count(Entry& e, int32_t now_s);
  void set_owner(Host& h, uint64_t host_key, uint64_t owner);
  void owner_records(uint64_t owner, ptrdiff_t change);
  void make_room(size_t wanted);
  void drop_host_if_empty(uint64_t host_key);

  Limits limits_;
  uint64_t seed_;                             // of the places in the hosts' tables
  std::unordered_map<uint64_t, Host> hosts_;  // by digest of the host ID
  std::unordered_map<uint64_t, Owner> owners_;
  std::set<std::pair<size_t, uint64_t>> by_records_;  // owners by the records they hold
  size_t count_ = 0;
};

}  // namespace tav_signal
