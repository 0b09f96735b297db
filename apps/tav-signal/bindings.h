#pragma once
// Which key each host ID belongs to. An ID stays with the first key that registered it; a host
// with another key (a replaced key file, or two installations that drew the same number) is
// reached under an ID of its own, so nobody takes over a bound ID. New IDs are bounded per key,
// per address (a burst, then one a minute), per network (`network_of`: a burst, then one every
// 6 s, and a share of all IDs) and over all; an ID that no host registered for `forget_days` is
// forgotten. IDs read back from the store belong to no network: a network's share counts the IDs
// it bound since the server started.
#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "rate_limit.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/result.h"

namespace tav_signal {

class Bindings {
 public:
  using Clock = RateLimit::Clock;
  using Key = tav_engine::identity::PublicKey;
  struct Limits {
    size_t max_ids = 1'000'000;
    size_t ids_per_key = 8;
    unsigned new_per_source = 200;
    uint32_t forget_days = 365;
    unsigned new_per_network = 1000;
    size_t ids_per_network = 10'000;
  };
  explicit Bindings(const Limits& limits);

  // The ID a host with `key`, asking for `id` from `source`, is reached under (binding what is
  // new, and marking it seen on `today`, in days since 1970), or the text of its refusal.
  tav_engine::Result<std::string> reach(const std::string& id, const Key& key, const std::string& source,
                                        Clock::time_point now, uint32_t today);
  // A binding as the store kept it; the first for an ID decides.
  void restore(const std::string& id, const Key& key, uint32_t seen_day);
  // Forgets the IDs last seen `forget_days` before `today`.
  void forget_unseen(uint32_t today);

  template <class F>
  void each(F&& f) const {
    for (const auto& [id, b] : by_id_) f(id, b.key, b.seen_day);
  }
  size_t size() const { return by_id_.size(); }
  // Whether anything the store keeps changed since the last call.
  bool take_changed() { return std::exchange(changed_, false); }

 private:
  // A network's name hashed; 0: none known. 32 bits fit beside the day without growing a binding.
  using NetworkTag = uint32_t;
  struct Binding {
    Key key;
    uint32_t seen_day = 0;
    NetworkTag network = 0;
  };
  struct Owner {
    std::string first;  // the ID a host with this key is reached under when its own is taken
    uint32_t ids = 0;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  tav_engine::Result<void> may_bind(const Key& key, const std::string& source, const std::string& network,
                                    Clock::time_point now) const;
  void bind(const std::string& id, const Key& key, uint32_t day, NetworkTag network);
  static NetworkTag tag_of(const std::string& network);

  Limits limits_;
  std::unordered_map<std::string, Binding> by_id_;
  std::unordered_map<Key, Owner, KeyHash> by_key_;
  RateLimit new_ids_;      // per source
  RateLimit network_ids_;  // per network
  std::unordered_map<NetworkTag, size_t> held_by_network_;
  bool changed_ = false;
};

}  // namespace tav_signal
