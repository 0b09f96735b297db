#pragma once
// The server's connection places and the networks holding them (`network_of`). No network holds
// more than its share. When every place is taken, every try still gets its turn:
//  - a newcomer from any network takes the place of the connection whose turn ran out first: one
//    that has owed the server its next step for longer than a turn (to open, to answer the
//    challenge, to answer the host's share of its proof; or whose try or pairing is over). A turn
//    is `kTurn` (what a client far away needs for a step) until the connection has answered once;
//    then twice the time that took, within [`kShortestTurn`, 2 `kTurn`], so that a client next
//    door has a short turn and one far away a long one;
//  - nobody gives way in the middle of its turn, nor while it waits for others (a try at its host,
//    a pairing, the host's next registration), and a registered host never;
//  - only a network holding more than a hundredth of the places (its registered hosts not counted)
//    gives up its newest connection other than a host, whatever it is doing, to a newcomer from a
//    network holding at least two fewer: a few networks cannot keep everybody out with pairings
//    and tries of their own.
// When nothing may give way, the newcomer is refused. A flood as fast as the server accepts, from
// as many networks as it likes, pushes out only connections past their turn.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace tav_signal {

class Places {
 public:
  using Id = uint64_t;  // a connection; later connections have larger ids
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kTurn = std::chrono::milliseconds(1500);
  static constexpr Clock::duration kShortestTurn = std::chrono::milliseconds(500);

  Places(size_t capacity, size_t per_network);

  // What a connection is doing: owing its next step (since it began to), waiting for others, or
  // holding a registered host.
  enum class Standing { Owes, Waits, Host };

  struct Verdict {
    enum Kind { Take, TakeFromOther, NetworkFull, AllFull } kind = Take;
    Id gives_way = 0;  // TakeFromOther: the connection whose place the newcomer gets
  };
  // What a newcomer from `network` gets now; nothing changes until `take`/`give_back`.
  Verdict ask(const std::string& network, Clock::time_point now) const;
  // A newcomer takes a place, owing its first step from `now`.
  void take(Id id, const std::string& network, Clock::time_point now);
  // What the connection does now. One that owes keeps owing from the moment it began to.
  void stand(Id id, Standing standing, Clock::time_point now);
  // The server has just asked the connection for its next step: its turn starts anew.
  void asked(Id id, Clock::time_point now);
  // The connection answered the server's first question in `took`: the measure of its turns.
  void answered_in(Id id, Clock::duration took);
  void give_back(Id id);

  size_t taken() const { return places_.size(); }
  size_t held_by(const std::string& network) const;

 private:
  struct Place {
    std::string network;
    Standing standing = Standing::Owes;
    Clock::time_point due;  // owing: when its turn runs out
    Clock::duration turn = kTurn;
  };
  struct Network {
    size_t all = 0;
    std::set<Id> counted;  // its places other than registered hosts
  };
  void count(const Place& p, Id id, bool in);
  void owe(Place& p, Id id, Clock::time_point since);

  size_t capacity_, per_network_, crowd_;
  std::unordered_map<Id, Place> places_;
  std::unordered_map<std::string, Network> networks_;
  std::set<std::pair<size_t, std::string>> by_count_;  // (places counted, network)
  std::set<std::pair<Clock::time_point, Id>> owing_;   // (due, connection) of those that owe
};

}  // namespace tav_signal
