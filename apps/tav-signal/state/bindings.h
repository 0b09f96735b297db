#pragma once
// Which key each host ID belongs to. An ID stays with the first key that registered it; a host
// with another key (a replaced key file, or two installations that drew the same number) is
// reached under an ID of its own, so nobody takes over a bound ID. New IDs are bounded per key,
// per address (a burst, then one a minute), per network (`network_of`: a burst, then one every
// 6 s, and a share of all IDs) and over all; an ID that no host registered for `forget_days` is
// forgotten. IDs read back from the store belong to no network: a network's share counts the IDs
// it bound since the server started.
//
// Once the store found that IDs may be missing from it (a file cut or damaged), no new ID is bound
// at all: a missing ID could be given to another key. Hosts whose binding is known go on as before.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dense_map.h"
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
  // Forgets the IDs last seen `forget_days` before `today`, looking at no more than `steps` of them:
  // a walk through all the IDs goes on from where the last call left it, so that a table of a
  // million is walked in calls that each stay short. True once the walk has come to its end (the
  // next call begins another), and every key that lost its first ID has been given another.
  bool forget_unseen(uint32_t today, size_t steps = SIZE_MAX);

  // Since when (Unix seconds) IDs may be missing, and how many lines of the file were known lost.
  struct Loss {
    int64_t since = 0;
    uint64_t lines = 0;
  };
  // From now on no new ID is bound (added to a loss noted before).
  void note_loss(const Loss& loss);
  const std::optional<Loss>& loss() const { return loss_; }
  // The latest day any binding was seen on, or given to `reach`, `forget_unseen` or `saw_day`.
  uint32_t newest_day() const { return newest_day_; }
  void saw_day(uint32_t day) { newest_day_ = std::max(newest_day_, day); }

  // What the store reads back. `restore`: a binding of the whole file, the first for an ID
  // deciding (false when the ID was bound already to another key). `assign` and `forget`: changes
  // in the order they were made, the last deciding. `restored` once they are all in: keys whose
  // first ID went are reached under another of theirs.
  void reserve(size_t ids);
  bool restore(std::string_view id, const Key& key, uint32_t seen_day);
  // `restore` for a batch of a whole file's lines in their order, faster; the IDs bound already to
  // another key are added to `conflicts`.
  struct Restored {
    std::string_view id;
    Key key;
    uint32_t day = 0;
  };
  void restore_all(std::span<const Restored> batch, std::vector<std::string_view>& conflicts);
  void assign(const std::string& id, const Key& key, uint32_t seen_day);
  void forget(const std::string& id);
  void restored();

  template <class F>
  void each(F&& f) const {
    for (const auto& [id, b] : by_id_) f(id, b.key, b.seen_day);
  }
  size_t size() const { return by_id_.size(); }
  struct Seen {
    Key key;
    uint32_t day = 0;
  };
  std::optional<Seen> find(const std::string& id) const;
  // The IDs bound, seen on a new day or forgotten since the last call (by `reach` and
  // `forget_unseen`), in that order; an ID may repeat.
  std::vector<std::string> take_changed() { return std::exchange(changed_, {}); }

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
  struct IdHash {
    size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  using ById = DenseMap<std::string, Binding, IdHash>;
  tav_engine::Result<void> may_bind(const Key& key, const std::string& source, const std::string& network,
                                    Clock::time_point now) const;
  // Binds `id` unless it is bound already (false then).
  bool bind(std::string_view id, const Key& key, uint32_t day, NetworkTag network);
  static NetworkTag tag_of(const std::string& network);
  void erase(ById::iterator it);

  Limits limits_;
  ById by_id_;
  DenseMap<Key, Owner, KeyHash> by_key_;
  size_t without_first_ = 0;  // owners whose first ID went
  // The walk of `forget_unseen`: from the last ID to the first, the next one looked at below this.
  size_t walk_ = 0;
  bool walking_ = false;
  bool walk_finds_first_ = false;  // it gives owners whose first ID went another of theirs
  RateLimit new_ids_;              // per source
  RateLimit network_ids_;          // per network
  struct TagHash {
    size_t operator()(NetworkTag t) const { return t; }
  };
  DenseMap<NetworkTag, size_t, TagHash> held_by_network_;
  std::vector<std::string> changed_;
  std::optional<Loss> loss_;
  uint32_t newest_day_ = 0;
};

}  // namespace tav_signal
