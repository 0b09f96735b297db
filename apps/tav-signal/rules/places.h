#pragma once
// The server's connection places and the networks holding them (`network_of`). No network holds
// more than its share; when every place is taken, a newcomer from a network holding fewer still
// gets one: the network holding the most gives way with its newest connection. A network never
// ends up holding more than the one that gave way, so two networks never take turns pushing each
// other out.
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

  Places(size_t capacity, size_t per_network);

  struct Verdict {
    enum Kind { Take, TakeFromOther, NetworkFull, AllFull } kind = Take;
    Id gives_way = 0;  // TakeFromOther: the connection whose place the newcomer gets
  };
  // What a newcomer from `network` gets; nothing changes until `take`/`give_back`.
  Verdict ask(const std::string& network) const;
  void take(Id id, const std::string& network);
  void give_back(Id id, const std::string& network);

  size_t taken() const { return taken_; }
  size_t held_by(const std::string& network) const;

 private:
  void resize(const std::string& network, size_t from, size_t to);

  size_t capacity_, per_network_;
  size_t taken_ = 0;
  std::unordered_map<std::string, std::set<Id>> held_;  // network -> its connections
  std::set<std::pair<size_t, std::string>> by_count_;   // (places held, network)
};

}  // namespace tav_signal
