#pragma once
// Wrong access codes, counted where they come from. A host reports the verdict on every code
// shown to it (a proof of the code before a pairing, or the code in the data channel); five wrong
// in a row from one source pause that source for that host: 30 s, then twice as long each time.
// Only a right code from the source clears its record; otherwise a record lives for a year after
// its last wrong code or the end of its pause, whichever is later, so that the doubling cannot be
// waited out within a year of guessing. Nobody but the guesser is paused, and the host's own code
// stays: a stranger can no longer lock the host's operator out.
//
// Memory is bounded per host. Beyond kSourcesPerHost sources, further sources of that host count
// by their network (an IPv4 /24, an IPv6 /48), up to kNetworksPerHost networks; only beyond those
// do the rest share one record; so do new sources of any host once kMaxRecords are kept over all
// hosts. An operator from an address the host has not seen is paused along
// with strangers only when thousands of addresses, or its own network, guess at that host.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tav_signal {

class WrongCodes {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kInARow = 5;
  static constexpr Clock::duration kFirstPause = std::chrono::seconds(30);
  static constexpr Clock::duration kMemory = std::chrono::hours(24 * 365);
  static constexpr size_t kSourcesPerHost = 4096;
  static constexpr size_t kNetworksPerHost = 4096;
  static constexpr size_t kMaxRecords = 500'000;

  // How long `source` must still wait before it may show a code to host `id`; zero when it may.
  Clock::duration wait(const std::string& source, const std::string& id, Clock::time_point now) const;
  // A wrong code: the pause it starts (zero when none), and the wrong codes in a row so far.
  struct Verdict {
    Clock::duration pause{};
    unsigned in_a_row = 0;
  };
  Verdict wrong(const std::string& source, const std::string& id, Clock::time_point now);
  void right(const std::string& source, const std::string& id);
  // Forgets records whose last wrong code lies kMemory back.
  void sweep(Clock::time_point now);

  size_t records() const;

  // The records of sources that were paused (those that matter after a restart), with wall-clock
  // times in Unix seconds.
  struct Saved {
    std::string id;
    char kind = 's';   // 's' a source, 'n' a network, '*' the shared record
    std::string name;  // the source or network ("*" for the shared record)
    unsigned in_a_row = 0;
    unsigned pauses = 0;
    int64_t paused_until = 0;
    int64_t last = 0;
  };
  std::vector<Saved> paused(Clock::time_point now, int64_t unix_now) const;
  void restore(const Saved& saved, Clock::time_point now, int64_t unix_now);

 private:
  struct Record {
    unsigned in_a_row = 0;
    unsigned pauses = 0;
    Clock::time_point paused_until{};
    Clock::time_point last{};
  };
  struct Host {
    std::unordered_map<std::string, Record> sources;
    std::unordered_map<std::string, Record> networks;  // sources beyond their cap, by network
    Record shared;                                     // every source beyond both caps
    bool shared_used = false;
  };
  const Record* find(const std::string& source, const std::string& id) const;
  Record& record(Host& h, const std::string& source);

  std::unordered_map<std::string, Host> hosts_;
  size_t count_ = 0;  // records of sources and networks over all hosts
};

}  // namespace tav_signal
