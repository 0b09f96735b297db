#pragma once
// Unbounded multi-producer channel; `send_bounded` lets a producer whose input comes from outside
// keep the queue below a limit of its own, and `queued_weight` lets it bound what the queue holds
// (bytes, for values that carry them: see `ChanWeight`).
//
// A send never blocks and fails once the receiver is gone; a receive reports `Disconnected`
// once every sender is gone and the queue is empty, which is how consumer threads learn to end.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tav_engine {

enum class RecvError { Empty, Timeout, Disconnected };
enum class Sent { Queued, Full, Gone };

// What one queued value weighs; specialise it next to a type whose values carry bytes. The channel
// keeps the sum of its queued values' weights.
template <class T>
struct ChanWeight {
  static size_t of(const T&) { return 0; }
};

namespace detail {
template <class T>
struct ChanState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;
  size_t weight = 0;  // of the queued values
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // False when the receiver is gone (or this sender is empty); the value is dropped then.
  bool send(T value) const {
    if (!s_) return false;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->weight += ChanWeight<T>::of(value);
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return true;
  }
  // Queues the value only while fewer than `limit` values wait; Full drops it.
  Sent send_bounded(T value, size_t limit) const {
    if (!s_) return Sent::Gone;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->receiver_alive) return Sent::Gone;
      if (s_->queue.size() >= limit) return Sent::Full;
      s_->weight += ChanWeight<T>::of(value);
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_one();
    return Sent::Queued;
  }
  bool connected() const {
    if (!s_) return false;
    std::lock_guard lock(s_->mu);
    return s_->receiver_alive;
  }
  explicit operator bool() const { return s_ != nullptr; }
  // Values sent and not yet received (0 for an empty sender or a closed channel).
  size_t queued() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }
  // The weight of the values sent and not yet received.
  size_t queued_weight() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->weight;
  }
  void reset() {
    if (!s_) return;
    bool last;
    {
      std::lock_guard lock(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->cv.notify_all();
    s_.reset();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Blocks until a value arrives or every sender is gone.
  std::expected<T, RecvError> recv() {
    return wait([](auto& cv, auto& lock, auto pred) {
      cv.wait(lock, pred);
      return true;
    });
  }

  std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
    return wait([&](auto& cv, auto& lock, auto pred) { return cv.wait_until(lock, deadline, pred); });
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> d) {
    return recv_until(std::chrono::steady_clock::now() + d);
  }
  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(s_->mu);
    if (!s_->queue.empty()) return pop();
    return std::unexpected(s_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }
  size_t pending() const {
    std::lock_guard lock(s_->mu);
    return s_->queue.size();
  }
  // Whether `pred` holds for any queued value.
  template <class Pred>
  bool any_queued(Pred pred) const {
    std::lock_guard lock(s_->mu);
    return std::any_of(s_->queue.begin(), s_->queue.end(), [&](const T& v) { return pred(v); });
  }
  // Takes out the first queued value that `pred` holds for, leaving the others in their order.
  template <class Pred>
  std::optional<T> take_first(Pred pred) {
    std::lock_guard lock(s_->mu);
    for (auto it = s_->queue.begin(); it != s_->queue.end(); ++it) {
      if (pred(std::as_const(*it))) {
        s_->weight -= ChanWeight<T>::of(*it);
        T v = std::move(*it);
        s_->queue.erase(it);
        return v;
      }
    }
    return std::nullopt;
  }
  // Drops the receiving end: later sends fail and queued values are destroyed.
  void close() {
    if (!s_) return;
    std::deque<T> drop;
    {
      std::lock_guard lock(s_->mu);
      s_->receiver_alive = false;
      drop.swap(s_->queue);
      s_->weight = 0;
    }
    s_.reset();
  }

 private:
  template <class Wait>
  std::expected<T, RecvError> wait(Wait w) {
    std::unique_lock lock(s_->mu);
    auto ready = [&] { return !s_->queue.empty() || s_->senders == 0; };
    if (!w(s_->cv, lock, ready)) return std::unexpected(RecvError::Timeout);
    if (!s_->queue.empty()) return pop();
    return std::unexpected(RecvError::Disconnected);
  }
  T pop() {
    s_->weight -= ChanWeight<T>::of(s_->queue.front());
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    return v;
  }
  std::shared_ptr<detail::ChanState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_chan() {
  auto s = std::make_shared<detail::ChanState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tav_engine
