#include "tav_engine/sendpath/receive.h"

#include <algorithm>
#include <limits>
#include <mutex>

#include "sat.h"

namespace tav_engine {

using namespace sendpath_detail;
using namespace std::chrono_literals;

namespace {
constexpr uint64_t RX_WINDOW_US = 1'000'000;
constexpr uint64_t HISTORY_US = 10'000'000;
constexpr uint64_t RATE_WINDOW_US = 500'000;
constexpr uint64_t RECENT_US = 200'000;
}  // namespace

ReceiveState::ReceiveState()
    : timings_(KEEP_FRAMES),
      extras_(KEEP_FRAMES),
      keyframe_keys_(KEEP_FRAMES),
      recovery_keys_(KEEP_FRAMES),
      shown_(KEEP_SHOWN) {}

void ReceiveState::on_video_frame(uint32_t key, uint64_t recv_us, uint64_t size, bool keyframe) {
  waiting_since_.reset();
  if (keyframe) {
    kf_answered_ = true;
    keyframe_keys_.insert(key);
  }
  rx_.push_back(RxFrame{key, recv_us, size, false, 0});
  // What the next tick would drop anyway; without this the list would grow while "meta" is closed.
  while (sat_sub(recv_us, rx_.front().recv_us) > RX_WINDOW_US) rx_.pop_front();
}

void ReceiveState::on_timing(const FrameTiming& t) {
  const auto key = static_cast<uint32_t>(t.rtp);
  timings_.put(key, HostTiming{t.capture_us, t.encoded_us, t.expected_send_us});
  if (t.extra != 0) extras_.put(key, t.extra);
  if (t.recovery) recovery_keys_.insert(key);
}

bool ReceiveState::tick_due(Instant now) const {
  return !last_tick_ || now - *last_tick_ >= 100ms;
}

bool ReceiveState::request_keyframe(Instant now, bool can_request) {
  if (kf_requested_at_) {
    const auto spacing = kf_answered_ ? std::chrono::milliseconds(300) : std::chrono::milliseconds(1000);
    if (now - *kf_requested_at_ < spacing) return false;
  }
  kf_answered_ = false;
  if (!can_request) return false;
  kf_requested_at_ = now;
  return true;
}

bool ReceiveState::check_decoder(uint64_t decoder_errors, Instant now, bool can_request) {
  if (decoder_errors <= decoder_errors_seen_) return false;
  decoder_errors_seen_ = decoder_errors;
  if (!request_keyframe(now, can_request)) return false;
  ++kf_by_decoder;
  return true;
}

ReceiveState::Stall ReceiveState::check_stall(Instant now, uint64_t now_us, uint64_t packets, uint64_t bytes,
                                              bool meta_open, bool can_request, std::optional<float> loss) {
  const bool arrived = packets > packets_seen_;
  if (bytes > bytes_seen_) arrivals_.emplace_back(now_us, bytes - bytes_seen_);
  packets_seen_ = std::max(packets_seen_, packets);
  bytes_seen_ = std::max(bytes_seen_, bytes);
  while (!arrivals_.empty() && sat_sub(now_us, arrivals_.front().first) > RATE_WINDOW_US)
    arrivals_.pop_front();
  if (!arrived) return {};
  // A still screen sends nothing: packets after a quiet spell start a fresh wait.
  if (!waiting_since_ || !last_arrival_ || sat_sub(now_us, *last_arrival_) >= STALL_US)
    waiting_since_ = now_us;
  last_arrival_ = now_us;
  const uint64_t waited = sat_sub(now_us, *waiting_since_);
  if (waited < STALL_US) return {};
  ++stalls;
  Stall s;
  s.keyframe = request_keyframe(now, can_request);
  if (meta_open) {
    uint64_t in_window = 0;
    for (const auto& a : arrivals_) in_window = sat_add(in_window, a.second);
    s.report = FeedbackValues{waited, mul_div(in_window, 16, 1),
                              loss ? sat_u64(static_cast<double>(*loss) * 1e6) : 0};
    ++feedback_sent;
    ++feedback_congested;  // STALL_US is far above the 40 ms the host reads as congestion
  }
  return s;
}

std::vector<uint64_t> ReceiveState::ack_decoded(win::DecodedList& decoded, bool meta_open) {
  std::vector<uint64_t> acks;
  std::lock_guard lock(decoded.mu);
  auto& items = decoded.items;
  size_t taken = 0;
  if (meta_open) {
    for (const auto& d : items) {
      const auto key = static_cast<uint32_t>(d.rtp);
      if (recovery_keys_.contains(key)) kf_answered_ = true;
      if (auto extra = extras_.take(key)) {
        acks.push_back(*extra);
        ++acks_sent;
      }
    }
    taken = items.size();
  } else if (items.size() > KEEP_DECODED + KEEP_DECODED / 4) {
    // Trimmed in batches so the front erase stays rare.
    taken = items.size() - KEEP_DECODED;
  }
  for (size_t i = 0; i < taken; ++i) decoded_stats_.add(items[i]);
  items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(taken));
  return acks;
}

void ReceiveState::on_shown(uint32_t key, uint64_t at_us) {
  shown_.put(key, at_us);
}

void ReceiveState::settle_decoded(uint64_t now_us, std::optional<int64_t> offset, bool all) {
  while (auto d = decoded_stats_.next_due(now_us, offset.has_value(), all)) {
    const auto key = static_cast<uint32_t>(d->rtp);
    const uint64_t* shown = shown_.find(key);
    decoded_stats_.count(*d, timings_.find(key), is_keyframe(key) || is_recovery(key),
                         shown ? std::optional<uint64_t>(*shown) : std::nullopt, offset);
  }
}

void ReceiveState::take_decoded(win::DecodedList& decoded) {
  std::lock_guard lock(decoded.mu);
  for (const auto& d : decoded.items) decoded_stats_.add(d);
  decoded.items.clear();
}

std::optional<FeedbackValues> ReceiveState::feedback(Instant now, uint64_t now_us, bool meta_open,
                                                     std::optional<float> loss) {
  last_tick_ = now;
  if (!meta_open) return std::nullopt;

  while (!rx_.empty() && sat_sub(now_us, rx_.front().recv_us) > RX_WINDOW_US) rx_.pop_front();

  for (auto& f : rx_) {
    if (f.matched) continue;
    const HostTiming* t = timings_.find(f.key);
    if (!t) continue;
    f.matched = true;
    // Two different clocks: the difference carries their unknown offset, which the subtraction
    // of the smallest sample below cancels. Wrapping arithmetic keeps any host value harmless.
    f.sample = static_cast<int64_t>(f.recv_us - t->sent_us);
    history_.emplace_back(f.recv_us, f.sample);
  }

  while (!history_.empty() && sat_sub(now_us, history_.front().first) > HISTORY_US) history_.pop_front();
  if (history_.empty()) return std::nullopt;
  int64_t base = std::numeric_limits<int64_t>::max();
  for (const auto& h : history_) base = std::min(base, h.second);

  std::optional<uint64_t> delay;
  size_t taken = 0;
  for (auto it = rx_.rbegin(); it != rx_.rend(); ++it) {
    if (!it->matched) continue;
    // The newest frame counts whatever its age, older ones only from the last 200 ms. (A fixed
    // number of frames, as once, reaches seconds back when the link is narrow and frames are
    // few: the queue building now was hidden behind a frame that found it empty long ago, and
    // the host kept raising its rate into a link already full.)
    if (taken >= 1 && sat_sub(now_us, it->recv_us) > RECENT_US) break;
    const uint64_t d =
        it->sample <= base ? 0 : static_cast<uint64_t>(it->sample) - static_cast<uint64_t>(base);
    delay = delay ? std::min(*delay, d) : d;
    ++taken;
  }
  if (!delay) return std::nullopt;

  uint64_t bytes = 0;
  for (auto it = rx_.rbegin(); it != rx_.rend() && sat_sub(now_us, it->recv_us) <= RATE_WINDOW_US; ++it) {
    bytes = sat_add(bytes, it->size);
  }

  FeedbackValues v{*delay, mul_div(bytes, 16, 1), loss ? sat_u64(static_cast<double>(*loss) * 1e6) : 0};
  ++feedback_sent;
  if (v.delay_us > 40'000) ++feedback_congested;  // above 40 ms, as the host's controller reads it
  return v;
}

}  // namespace tav_engine
