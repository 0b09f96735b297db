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
// Records are compact and bounded over all hosts. When the table is full, the record quiet the
// longest gives way: records out of their pause first (the one whose pause, or last wrong code,
// lies furthest back), and a record in its pause only when no other is left (the one whose pause
// ends first); a network's record ranks by its last wrong code, since fresh addresses of a network
// push its pause up without waiting for it. Whose host a record is at, or how many guessed there,
// plays no part. What a record knew when it gave way stays with its host, in one record of that
// host's own (its "memory"): the most pauses any record that gave way there had reached (for one
// that gave way outside its pause, only those earned at that host), and the most wrong codes in a
// row. A source that has no record at a host with a memory starts where the guessing there stands:
// it goes on from those wrong codes in a row, and once a pause is remembered, its first wrong code
// pauses it as long as the next pause of the record that knew most. Its first code is still
// judged, so someone who brings the right code is never held back by it. Memories take at most a
// quarter of the table; they give way after every record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "digest_table.h"
#include "give_way_order.h"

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
  // At most this many stale records are forgotten per `sweep`, so that one call stays short; the
  // rest are the first to give way meanwhile.
  static constexpr size_t kSweepAtOnce = 2048;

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
  // far. `owner`: the address the host registered from (kept with the saved records only).
  struct Verdict {
    Clock::duration pause{};          // of the source
    Clock::duration network_pause{};  // of its network at this host
    unsigned in_a_row = 0;
  };
  Verdict wrong(const std::string& source, const std::string& id, const std::string& owner,
                Clock::time_point now);
  void right(const std::string& source, const std::string& id);
  // Forgets records whose last wrong code lies kMemory back (at most kSweepAtOnce at a time).
  void sweep(Clock::time_point now);

  // Records held, hosts' memories included.
  size_t records() const { return order_.size() + memories_.size(); }

  // The records that were paused (those that matter after a restart) and the hosts' memories,
  // with wall-clock times in Unix seconds. `name` is the record's digest in hex (a memory's is
  // kMemoryName, its `pauses` one more than its sources', its `in_a_row` eight times its networks'
  // pauses and the wrong codes in a row its sources start with); a name in the older form (the
  // source or network itself, kinds 's' and 'n') is taken too. Walks the whole table: for a writer that
  // runs apart from the server's events.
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
  static constexpr const char* kMemoryName = "0000000000000001";
  std::vector<Saved> paused(Clock::time_point now, int64_t unix_now) const;
  // The records of `source` and of its network at host `id` as they stand now, paused or not: what
  // a verdict changed, for the journal.
  std::vector<Saved> saved_at(const std::string& source, const std::string& id, Clock::time_point now,
                              int64_t unix_now) const;
  // A record read back; one without pauses and wrong codes in a row is one cleared since, and goes.
  void restore(const Saved& saved, Clock::time_point now, int64_t unix_now);

 private:
  // 40 bytes, and 4 in each of the index and the order. Times are seconds on the steady clock.
  struct Rec {
    uint64_t host = 0;  // digest of the host ID
    uint64_t key = 0;   // digest of the source, or of its network; kMemoryKey: the host's memory
    int32_t last = 0;
    int32_t paused_until = 0;
    uint32_t at = 0;  // place in order_
    uint16_t guessers = 0;
    uint8_t in_a_row = 0;
    uint8_t pauses = 0;
    uint8_t base = 0;    // pauses it began with, from its host's memory
    uint8_t primed = 0;  // wrong codes in a row it began with, from there too
    // A memory: `pauses` for its host's new sources, `base` their wrong codes in a row (while no
    // pause was remembered), `in_a_row` the pauses of its new networks' records, `guessers` the
    // most addresses of one network that counted together there.
  };
  static constexpr uint64_t kMemoryKey = 1;
  struct Rank {
    int64_t operator()(const Rec& r) const;
  };
  struct MemoryRank {
    int64_t operator()(const Rec& r) const;
  };

  uint32_t find(uint64_t host, uint64_t key) const { return index_.find(host, key, recs_); }
  // A new record of (`host`, `key`: a source's, or a `network`'s), starting where the host's
  // memory stands.
  uint32_t add(uint64_t host, uint64_t key, bool network, int32_t now_s);
  void drop(uint32_t at);
  // Counts one wrong code against `r`: the pause it starts.
  Clock::duration count(Rec& r, int32_t now_s);
  // Frees places until `wanted` more fit: a few steps of O(log n) each.
  void make_room(size_t wanted, int32_t now_s);
  // The record on top of the order (or a memory) gives way; false when it only became its
  // host's memory.
  bool give_way(int32_t now_s, bool may_keep_memory);
  // The ends of the source's own pause and of its network's (0 when none, or none holds it).
  std::pair<int32_t, int32_t> pauses_of(const std::string& source, const std::string& id) const;

  Limits limits_;
  std::vector<Rec> recs_;
  std::vector<uint32_t> free_;  // places in recs_ not in use
  DigestIndex<Rec> index_;
  GiveWayOrder<Rec, Rank> order_;           // the records, in the order they give way
  GiveWayOrder<Rec, MemoryRank> memories_;  // the hosts' memories
};

}  // namespace tav_signal
