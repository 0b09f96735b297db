#pragma once
// The operators who ask for a host between two of its attempts and wait for its next
// registration. One place per address; when every place is taken, the newest of the network
// holding the most gives way to a newcomer from a network holding at least two fewer, so that a
// flood from a few networks in that moment keeps nobody else out. Every step costs a lookup, not a
// walk through the line: a flood meets it thousands of times a second.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tav_signal {

class WaitLine {
 public:
  using Conn = uint64_t;
  explicit WaitLine(size_t places) : places_(places) {}

  enum class Join { Joined, AddressWaits, Full };
  // `gone`: the connection that gave way for `c`, when one did.
  Join join(Conn c, const std::string& source, std::optional<Conn>& gone);
  void leave(Conn c);
  // Everyone, in the order they joined; the line is empty afterwards.
  std::vector<Conn> take();
  size_t size() const { return by_conn_.size(); }

 private:
  struct Place {
    std::string source, network;
    uint64_t seq = 0;
  };
  // Files `network` under its new count, having held `before` places.
  void resize(const std::string& network, size_t before);

  size_t places_;
  uint64_t seq_ = 0;
  std::unordered_map<Conn, Place> by_conn_;
  std::unordered_set<std::string> sources_;
  std::unordered_map<std::string, std::vector<Conn>> by_network_;  // each in the order they joined
  std::set<std::pair<size_t, std::string>> by_size_;
};

}  // namespace tav_signal
