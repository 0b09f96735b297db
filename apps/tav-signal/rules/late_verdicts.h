#pragma once
// Guesses whose verdict may come after their guesser has gone. The host decides an operator's MAC,
// or a code shown in the data channel, a round trip or more after it was sent; a guesser that
// hangs up, says goodbye or lets its pairing end at once must still be counted. Each try or
// pairing that closed undecided is kept here for kKeep, at most kPerSource of one source and kMax
// over all at once. None is dropped uncounted: when one must give way (the oldest of its source,
// or the oldest of all), `add` hands it back, to be counted as the wrong code it may have been.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tav_signal {

class LateVerdicts {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kKeep = std::chrono::minutes(2);
  static constexpr size_t kMax = 65536;
  static constexpr size_t kPerSource = 64;

  struct Limits {
    size_t max = kMax;
    size_t per_source = kPerSource;
  };
  LateVerdicts() : LateVerdicts(Limits{}) {}
  explicit LateVerdicts(const Limits& limits) : limits_(limits) {}

  struct Guess {
    std::string source;  // whom the verdict counts against
    std::string id;      // the host that decides it
    std::string owner;   // the address that host registered from
  };
  // Keeps `guess` under `sid`; returns the guesses that gave way for it, still undecided.
  [[nodiscard]] std::vector<Guess> add(const std::string& sid, Guess guess, Clock::time_point now);
  // The guess of `sid` when host `id` decides it in time; each is taken once.
  std::optional<Guess> take(const std::string& sid, const std::string& id, Clock::time_point now);
  size_t size() const { return by_sid_.size(); }

 private:
  struct Entry {
    Guess guess;
    Clock::time_point until;
    uint64_t seq;
  };
  using Order = std::deque<std::pair<std::string, uint64_t>>;  // sids as added, with their seq
  // Removes the front of `order` if it is still pending: the guess it was.
  std::optional<Guess> pop(Order& order);
  void forget(const std::string& sid, const std::string& source);

  Limits limits_;
  std::unordered_map<std::string, Entry> by_sid_;
  Order order_;  // as added, so by time
  struct Queue {
    Order order;
    size_t live = 0;
  };
  std::unordered_map<std::string, Queue> of_source_;
  uint64_t next_seq_ = 0;
};

}  // namespace tav_signal
