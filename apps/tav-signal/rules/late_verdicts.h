#pragma once
// Guesses whose verdict may come after their guesser has gone. The host decides an operator's MAC,
// or a code shown in the data channel, a round trip or more after it was sent; a guesser that
// hangs up, says goodbye or lets its pairing end at once must still be counted. Each try or
// pairing that closed undecided is kept here for kKeep, at most kPerSource of one source and kMax
// over all at once. None is dropped uncounted: when one must give way, `add` hands it back, to be
// counted as the wrong code it may have been. What gives way is always the flooder's own: the
// oldest of the source beyond its share, or, when all are taken, the oldest of the network
// (`network_of`) holding the most (of those holding as many, the one whose oldest waits longest),
// so that nobody's flood turns another network's try into a wrong code.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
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
    std::string network;
    Clock::time_point until;
    uint64_t seq;
  };
  using Order = std::deque<std::pair<std::string, uint64_t>>;  // sids as added, with their seq
  struct Queue {
    Order order;
    size_t live = 0;
  };
  bool pending(const std::pair<std::string, uint64_t>& at) const;
  // Drops from `q` what is no longer pending: at its front, and all of it once it is mostly that.
  void tidy(Queue& q) const;
  // Removes the oldest pending guess of `q`: the guess it was.
  std::optional<Guess> pop(Queue& q);
  // Removes the guess of `sid`, if kept: the guess it was.
  std::optional<Guess> forget(const std::string& sid);
  // Puts `network` where its count of pending guesses and its oldest one rank it.
  void rank(const std::string& network);

  Limits limits_;
  std::unordered_map<std::string, Entry> by_sid_;
  Queue all_;  // as added, so by time
  std::unordered_map<std::string, Queue> of_source_, of_network_;
  // (pending guesses, how long its oldest waits: the later, the smaller) of each network.
  std::unordered_map<std::string, std::pair<size_t, uint64_t>> rank_of_;
  std::set<std::tuple<size_t, uint64_t, std::string>> by_rank_;
  uint64_t next_seq_ = 0;
};

}  // namespace tav_signal
