#pragma once
// The tries open at one host, by the network each comes from (an IPv4 /24, an IPv6 /48), for the
// choice of the one that gives way when every place is taken: the oldest of the network holding
// the most, and among networks holding equally many, the oldest. A flood from few networks then
// pushes out only its own tries, and an operator from another network is never pushed out by it;
// a flood from many networks meets places enough that every try outlives an operator's proof.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tav_signal {

class OpenTries {
 public:
  using Who = uint64_t;  // the operator's connection
  using Seq = uint64_t;  // tries in the order they were opened, over the whole server

  size_t size() const { return size_; }
  void add(Who who, Seq seq, const std::string& network);
  void remove(Seq seq, const std::string& network);
  // The try that gives way; nothing when none is open.
  std::optional<Who> yielding() const;
  std::vector<Who> all() const;

 private:
  using Tries = std::map<Seq, Who>;
  // (tries held, newest-first order of its oldest try, network): the last one gives way first.
  using Rank = std::tuple<size_t, Seq, std::string>;
  static Rank rank(const std::string& network, const Tries& tries) {
    return {tries.size(), std::numeric_limits<Seq>::max() - tries.begin()->first, network};
  }

  std::unordered_map<std::string, Tries> networks_;
  std::set<Rank> ranks_;
  size_t size_ = 0;
};

}  // namespace tav_signal
