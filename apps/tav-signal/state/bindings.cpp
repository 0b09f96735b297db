#include "bindings.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "networks.h"
#include "tav_engine/common/random.h"

namespace tav_signal {

using tav_engine::fail;
using namespace std::chrono_literals;

Bindings::Bindings(const Limits& limits)
    : limits_(limits), new_ids_(limits.new_per_source, 60s), network_ids_(limits.new_per_network, 6s) {}

Bindings::NetworkTag Bindings::tag_of(const std::string& network) {
  return std::max<NetworkTag>(1, NetworkTag(std::hash<std::string>{}(network)));
}

size_t Bindings::KeyHash::operator()(const Key& k) const {
  size_t h = 0;
  std::memcpy(&h, k.bytes.data(), sizeof h);
  return h;
}

tav_engine::Result<void> Bindings::may_bind(const Key& key, const std::string& source,
                                            const std::string& network, Clock::time_point now) const {
  if (by_id_.size() >= limits_.max_ids)
    return fail("справочная не принимает новые компьютеры: ID больше нет места");
  if (auto o = by_key_.find(key); o != by_key_.end() && o->second.ids >= limits_.ids_per_key)
    return fail(fmt::format("у ключа этого компьютера уже {} ID: новых не выдаётся", o->second.ids));
  if (auto n = held_by_network_.find(tag_of(network));
      n != held_by_network_.end() && n->second >= limits_.ids_per_network)
    return fail(fmt::format("у вашей сети уже {} ID: новых не выдаётся", n->second));
  auto wait_text = [](Clock::duration wait) { return std::chrono::ceil<std::chrono::seconds>(wait).count(); };
  if (auto wait = new_ids_.wait(source, now); wait > Clock::duration::zero())
    return fail(fmt::format("слишком много новых компьютеров с вашего адреса: повторите через {} с",
                            wait_text(wait)));
  if (auto wait = network_ids_.wait(network, now); wait > Clock::duration::zero())
    return fail(
        fmt::format("слишком много новых компьютеров из вашей сети: повторите через {} с", wait_text(wait)));
  return {};
}

bool Bindings::bind(std::string_view id, const Key& key, uint32_t day, NetworkTag network) {
  auto [at, bound] = by_id_.try_emplace(std::string(id), Binding{key, day, network});
  if (!bound) return false;
  if (network) ++held_by_network_[network];
  Owner& o = by_key_[key];
  if (o.first.empty()) o.first = at->first;
  ++o.ids;
  newest_day_ = std::max(newest_day_, day);
  return true;
}

void Bindings::note_loss(const Loss& loss) {
  if (!loss_) {
    loss_ = loss;
    return;
  }
  loss_->since = std::min(loss_->since, loss.since);
  loss_->lines += loss.lines;
}

tav_engine::Result<std::string> Bindings::reach(const std::string& id, const Key& key,
                                                const std::string& source, Clock::time_point now,
                                                uint32_t today) {
  newest_day_ = std::max(newest_day_, today);
  auto touch = [&](const std::string& bound, Binding& b) {
    if (b.seen_day != today) changed_.push_back(bound);
    b.seen_day = today;
  };
  auto b = by_id_.find(id);
  if (b != by_id_.end() && b->second.key == key) {
    touch(id, b->second);
    return id;
  }
  if (b != by_id_.end()) {
    // Taken by another key: the ID this key already has, or a free one bound to it now.
    if (auto o = by_key_.find(key); o != by_key_.end() && !o->second.first.empty()) {
      touch(o->second.first, by_id_.at(o->second.first));
      return o->second.first;
    }
  }
  // Nothing new while IDs may be missing: a free-looking ID may be the one of a host that comes back.
  if (loss_)
    return fail(
        "справочная сейчас не выдаёт новые ID: её файл привязок повреждён, и часть ID могла пропасть. "
        "Уже известные компьютеры работают; обратитесь к администратору справочной");
  const std::string network = network_of(source);
  if (auto ok = may_bind(key, source, network, now); !ok) return fail(ok.error());
  std::string reach = id;
  if (b != by_id_.end()) {
    // Nine digits like the IDs the program makes; a free one is found at once while the space is
    // nearly empty, and the bounded tries only fail when it is nearly full.
    reach.clear();
    for (int tries = 0; tries < 1000 && reach.empty(); ++tries) {
      std::string candidate = std::to_string(tav_engine::common::random_range(100'000'000, 1'000'000'000));
      if (!by_id_.contains(candidate)) reach = std::move(candidate);
    }
    if (reach.empty()) return fail("этот ID уже занят другим компьютером");
  }
  new_ids_.spend(source, now);
  network_ids_.spend(network, now);
  bind(reach, key, today, tag_of(network));
  changed_.push_back(reach);
  return reach;
}

void Bindings::reserve(size_t ids) {
  by_id_.reserve(ids);
  by_key_.reserve(ids);
}

bool Bindings::restore(std::string_view id, const Key& key, uint32_t seen_day) {
  if (bind(id, key, seen_day, 0)) return true;
  // The first for an ID stays; the same binding twice is no conflict.
  auto it = by_id_.find(id);
  return it != by_id_.end() && it->second.key == key;
}

void Bindings::restore_all(std::span<const Restored> batch, std::vector<std::string_view>& conflicts) {
  for (const auto& r : batch) {
    by_id_.prefetch(r.id);
    by_key_.prefetch(r.key);
  }
  for (const auto& r : batch)
    if (!restore(r.id, r.key, r.day)) conflicts.push_back(r.id);
}

void Bindings::assign(const std::string& id, const Key& key, uint32_t seen_day) {
  newest_day_ = std::max(newest_day_, seen_day);
  if (auto it = by_id_.find(id); it != by_id_.end()) {
    if (it->second.key == key) {
      it->second.seen_day = seen_day;
      return;
    }
    erase(it);
  }
  bind(id, key, seen_day, 0);
}

void Bindings::forget(const std::string& id) {
  if (auto it = by_id_.find(id); it != by_id_.end()) erase(it);
}

std::optional<Bindings::Seen> Bindings::find(const std::string& id) const {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return std::nullopt;
  return Seen{it->second.key, it->second.seen_day};
}

void Bindings::erase(ById::iterator it) {
  if (auto n = held_by_network_.find(it->second.network); n != held_by_network_.end() && --n->second == 0)
    held_by_network_.erase(n);
  auto o = by_key_.find(it->second.key);
  if (o != by_key_.end()) {
    if (--o->second.ids == 0) {
      by_key_.erase(o);
    } else if (o->second.first == it->first) {
      o->second.first.clear();
      ++without_first_;
    }
  }
  by_id_.erase(it);
}

void Bindings::restored() {
  if (without_first_ == 0) return;
  for (auto& [id, b] : by_id_) {
    auto o = by_key_.find(b.key);
    if (o != by_key_.end() && o->second.first.empty()) o->second.first = id;
  }
  without_first_ = 0;
}

bool Bindings::forget_unseen(uint32_t today, size_t steps) {
  newest_day_ = std::max(newest_day_, today);
  if (today < limits_.forget_days) return true;
  const uint32_t before = today - limits_.forget_days;
  for (;;) {
    if (!walking_) {
      walking_ = true;
      walk_ = by_id_.size();
      // Owners whose first ID went before this walk each get another of theirs as it passes (those
      // whose first goes meanwhile, from there on).
      walk_finds_first_ = without_first_ > 0;
      without_first_ = 0;
    }
    // From the last: the entry that takes an erased one's place has been looked at, or came after
    // the walk began (seen now). IDs erased elsewhere meanwhile bring a later entry down, which is
    // then looked at again.
    for (walk_ = std::min(walk_, by_id_.size()); steps > 0 && walk_ > 0; --steps) {
      auto it = by_id_.begin() + --walk_;
      if (it->second.seen_day < before) {
        changed_.push_back(it->first);
        erase(it);
      } else if (walk_finds_first_ || without_first_ > 0) {
        if (auto o = by_key_.find(it->second.key); o != by_key_.end() && o->second.first.empty())
          o->second.first = it->first;
      }
    }
    if (walk_ > 0) return false;
    walking_ = false;
    // Owners whose first ID this walk forgot after it had passed their others: one more walk.
    if (without_first_ == 0) return true;
    if (steps == 0) return false;
  }
}

}  // namespace tav_signal
