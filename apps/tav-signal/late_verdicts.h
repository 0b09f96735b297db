#pragma once
// Guesses whose verdict may come after their guesser has gone. The host decides an operator's MAC,
// or a code shown in the data channel, a round trip or more after it was sent; a guesser that
// hangs up, says goodbye or lets its pairing end at once must still be counted. Each try or
// pairing that closed undecided is kept here for kKeep, at most kMax at once (the oldest give way).
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace tav_signal {

class LateVerdicts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::minutes(2);
  static constexpr size_t kMax = 65536;

  struct Guess {
    std::string source;  // whom the verdict counts against
    std::string id;      // the host that decides it
  };
  void add(const std::string& sid, Guess guess, Clock::time_point now);
  // The guess of `sid` when host `id` decides it in time; each is taken once.
  std::optional<Guess> take(const std::string& sid, const std::string& id, Clock::time_point now);
  size_t size() const { return by_sid_.size(); }

 private:
  struct Entry {
    Guess guess;
    Clock::time_point until;
  };
  void drop_front();

  std::unordered_map<std::string, Entry> by_sid_;
  std::deque<std::pair<std::string, Clock::time_point>> order_;  // as added, so by time
};

}  // namespace tav_signal
