/*
 * Sets the host's video bitrate and capture width from receiver feedback, and keeps the host's
 * statistics and logs. Under Cc::Own, on_feedback does several things: it cuts the target on
 * congestion, raises it on a clear link, passes large changes to capture through apply_target,
 * adapts the width in width_rule and sets the pacer to 1.5 times the target. after_write turns two
 * slow writes in a row into a report on that same path. Under Cc::Stack, only on_estimate sets the
 * bitrate. frame_sent keeps a 500 ms window of sent bytes, which sent_rate turns into bit/s.
 */
#include "tav_engine/sendpath/rate_control.h"

#include <algorithm>

#include <fmt/format.h>

#include "sat.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/sendpath/width.h"

namespace tav_engine {

using namespace sendpath_detail;
using namespace std::chrono_literals;

namespace {

constexpr uint64_t MIN_BITRATE = 300'000;
// Queue delays are compared as real milliseconds (delay_us / 1000 without rounding), which for
// integer microseconds is the same as comparing the microseconds: "above 40 ms" starts at 40,001 µs
// and "below 15 ms" ends at 14,999 µs. (Whole-millisecond division would let 40,999 µs pass as 40.)
constexpr uint64_t CONGESTED_US = 40'000;
constexpr uint64_t CLEAR_US = 15'000;
constexpr auto QUIET = 10s;

double pacing_rate(uint64_t target) {
  // A target of 1,000,000 paces at 1,500,000, and any target below 200,000 paces at the 300,000
  // floor.
  return std::max(1.5 * static_cast<double>(target), 300'000.0);
}

}  // namespace

void HostStats::log_bitrate(double seconds, uint64_t bitrate, std::string text) {
  bitrate_log.push_back({seconds, bitrate, std::move(text)});
  if (bitrate_log.size() > LOG_CAP) bitrate_log.pop_front();
}

void HostStats::log_keyframe(double seconds, bool recovery, uint64_t bytes) {
  keyframe_log.push_back({seconds, recovery, bytes});
  // sizes_after gets one list per keyframe entry and is trimmed in step, so the same index names
  // the same keyframe in both. frame_sent fills the newest list with up to four following frame
  // sizes.
  sizes_after.emplace_back();
  if (keyframe_log.size() > LOG_CAP) {
    keyframe_log.pop_front();
    sizes_after.pop_front();
  }
}

RateControl::RateControl(const RateConfig& cfg, Instant started_at) : cc_(cfg.cc), started_at_(started_at) {
  s_.max_bitrate = cfg.max_bitrate;
  // Starts at 1,500,000 or the maximum if lower; applied and logged begin equal, so no hand-over
  // is pending.
  s_.target_bitrate = std::min<uint64_t>(cfg.max_bitrate, 1'500'000);
  s_.applied_bitrate = s_.logged_bitrate = s_.target_bitrate;
  s_.max_width = cfg.max_width;
  // Width adapts only under Cc::Own without fixed_width; otherwise max_width is kept.
  s_.adaptive_width = cfg.cc == Cc::Own && !cfg.fixed_width;
  s_.width = s_.adaptive_width ? start_width(cfg.max_width, cfg.max_bitrate) : cfg.max_width;
}

double RateControl::seconds(Instant now) const {
  return std::chrono::duration<double>(now - started_at_).count();
}

uint32_t RateControl::capture_bitrate() const {
  uint64_t b = cc_ == Cc::Own ? s_.target_bitrate : s_.max_bitrate;
  // Under Cc::Stack, capture starts at the configured maximum, clamped to 32 bits.
  return static_cast<uint32_t>(std::min<uint64_t>(b, UINT32_MAX));
}

void RateControl::capture_started(Instant now) {
  stats.log_bitrate(seconds(now), capture_bitrate(), fmt::format("старт, сжатие по ширине {}", s_.width));
  s_.last_width_change = now;
}

void RateControl::monitor_switched(Instant now, unsigned index) {
  ++stats.width_changes;
  stats.log_bitrate(seconds(now), s_.target_bitrate, fmt::format("монитор {}", uint64_t{index} + 1));
}

void RateControl::frame_sent(const common::EncodedFrame& f, Instant now) {
  const uint64_t len = f.data.size();
  ++stats.frames_sent;
  stats.bytes_sent = sat_add(stats.bytes_sent, len);
  sent_window_.emplace_back(now, len);
  sent_bytes_ = sat_add(sent_bytes_, len);
  prune_sent(now);  // so the window stays short even when no report ever comes
  stats.keyframes_sent += f.keyframe;
  stats.recovery_sent += f.ltr;
  // A recovery frame that is not a keyframe is logged with recovery set.
  if (f.keyframe || f.ltr) {
    stats.log_keyframe(seconds(now), !f.keyframe, len);
  } else if (!stats.sizes_after.empty() && stats.sizes_after.back().size() < 4) {
    stats.sizes_after.back().push_back(len);
  }
}

FrameTiming RateControl::after_write(const common::EncodedFrame& f, Instant now, uint64_t now_us,
                                     HostLinks links) {
  const uint64_t age = sat_sub(now_us, f.encoded_us);
  if (age <= CONGESTED_US) {
    s_.slow_sends = 0;
  } else if (++s_.slow_sends >= 2) {
    s_.slow_sends = 0;
    ++stats.local_congestion;
    on_feedback(now, now_us, {age, s_.target_bitrate, 0}, links);
  }
  // The expected send time is now plus the pacer's current drain time.
  return FrameTiming{f.rtp_ts, f.capture_us, f.encoded_us, sat_add(now_us, links.pacer.drain_us()),
                     f.extra,  f.ltr};
}

std::optional<uint64_t> RateControl::frame_hold(uint64_t now_us) const {
  // Only quality mode 1 holds the next frame, by 33 ms.
  if (s_.quality != 1) return std::nullopt;
  return sat_add(now_us, 33'000);
}

void RateControl::prune_sent(Instant now) {
  while (!sent_window_.empty() && now - sent_window_.front().first > 500ms) {
    sent_bytes_ = sat_sub(sent_bytes_, sent_window_.front().second);
    sent_window_.pop_front();
  }
}

uint64_t RateControl::sent_rate(Instant now) {
  prune_sent(now);
  // 62,500 bytes in the window gives 1,000,000 bit/s.
  return mul_div(sent_bytes_, 16, 1);  // bytes of half a second, in bit/s
}

void RateControl::on_feedback(Instant now, uint64_t now_us, const FeedbackValues& fb, HostLinks links) {
  if (cc_ != Cc::Own) return;
  const bool congested = fb.delay_us > CONGESTED_US;
  // The limiter is cut on every congested report, before the capture check and even when the
  // bitrate cut below is ignored.
  if (congested) links.clip.cut(now);
  if (!links.capture) return;
  CaptureControl& capture = *links.capture;
  const uint64_t sent = sent_rate(now);
  bool changed = false;

  if (congested) {
    // Target 4,000,000 with 1,500,000 received: 3,000,000 < 4,000,000, so ignored.
    if (mul_div(std::max(sent, fb.recv_rate), 2, 1) < s_.target_bitrate) {
      // The link carries far less than the target: the delay is not ours to fix.
      ++stats.congestion_ignored;
    } else {
      ++stats.congestion_acted;
      links.pacer.quiet_until = now + QUIET;
      // Capture holds frames for the delay beyond 15 ms, up to 300 ms; the delay here exceeds
      // 40,000 µs, so the subtraction cannot wrap.
      capture.raise_hold_until(sat_add(now_us, std::min<uint64_t>(fb.delay_us - 15'000, 300'000)));
      // At most one cut per 300 ms, while the quiet time and hold above apply to every report
      // acted on.
      if (!s_.last_decrease || now - *s_.last_decrease > 300ms) {
        const uint64_t t = s_.target_bitrate;
        // The received rate, bounded to half the target and the target, times 85%. Target
        // 4,000,000 with 1,000,000 received gives base 2,000,000 and a new target of 1,700,000,
        // never below MIN_BITRATE.
        const uint64_t base = std::min(t, std::max(t / 2, fb.recv_rate));
        s_.target_bitrate = std::max(MIN_BITRATE, mul_div(base, 85, 100));
        s_.last_decrease = now;
        s_.logged_bitrate = s_.target_bitrate;
        stats.log_bitrate(seconds(now), s_.target_bitrate,
                          fmt::format("перегрузка: очередь {:.0f} мс, потери {:.1f}%, приём {:.2f} Мбит/с",
                                      static_cast<double>(fb.delay_us) / 1000.0,
                                      static_cast<double>(fb.loss_ppm) / 10'000.0,
                                      static_cast<double>(fb.recv_rate) / 1'000'000.0));
        changed = true;
      }
    }
  } else if (
      // Raise on a clear link: more than a whole second after a cut; a raise exactly 200 ms after
      // the previous one no longer counts as "within the last 200 ms".
      fb.delay_us < CLEAR_US && (!s_.last_decrease || now - *s_.last_decrease > 1s) &&
      (!s_.last_increase || now - *s_.last_increase >= 200ms) &&
      mul_div(fb.recv_rate, 2, 1) >= s_.target_bitrate && s_.target_bitrate < s_.max_bitrate) {
    // Each raise adds 8% plus 20,000, capped at the maximum: 1,000,000 becomes 1,100,000.
    s_.target_bitrate = std::min(s_.max_bitrate, sat_add(mul_div(s_.target_bitrate, 108, 100), 20'000));
    s_.last_increase = now;
    // The log takes a raise only at the maximum or above 1.2 times the last logged value, so small
    // steps do not flood it.
    if (s_.target_bitrate == s_.max_bitrate || wide(s_.target_bitrate) * 10 > wide(s_.logged_bitrate) * 12) {
      s_.logged_bitrate = s_.target_bitrate;
      stats.log_bitrate(seconds(now), s_.target_bitrate, "канал свободен — вверх");
    }
    changed = true;
  }

  if (changed) apply_target(congested, &capture);
  if (s_.adaptive_width) width_rule(now, sent, fb.recv_rate, capture);
  // The pacer follows the target on every report, changed or not.
  links.pacer.set_rate(pacing_rate(s_.target_bitrate));
}

void RateControl::apply_target(bool congested, CaptureControl* capture) {
  const auto t = wide(s_.target_bitrate), a = wide(s_.applied_bitrate);
  // Capture is told on congestion, when the target leaves 90%–120% of the applied value, or on
  // reaching the maximum. With applied 2,000,000, both 1,900,000 and 2,300,000 stay silent.
  const bool hand_over = congested || t * 10 < a * 9 || t * 10 > a * 12 ||
                         (s_.target_bitrate == s_.max_bitrate && s_.applied_bitrate != s_.max_bitrate);
  if (!hand_over) return;
  s_.applied_bitrate = s_.target_bitrate;
  if (capture) capture->set_pending_bitrate(s_.target_bitrate);
}

void RateControl::width_rule(Instant now, uint64_t sent_rate, uint64_t recv_rate, CaptureControl& capture) {
  const WidthBudget b = width_budget(s_.quality, s_.target_bitrate, s_.max_width);
  uint64_t desired = desired_width(b.budget, b.cap);
  // The floor from width_budget can lift the desired width above what the budget alone buys.
  if (b.floor) desired = std::max(desired, *b.floor);
  const uint64_t observed = std::max(sent_rate, recv_rate);
  // "Less than 3 s ago" is "whole seconds elapsed at most 2".
  const bool recent_cut = s_.last_decrease && now - *s_.last_decrease < 3s;

  // Downscaling needs a cut within 3 s and an observed rate of at least 60% of target: 1,200,000
  // for a 2,000,000 target.
  if (desired < s_.width && recent_cut && wide(observed) * 10 >= wide(s_.target_bitrate) * 6) {
    if (!s_.down_since) s_.down_since = now;
    // The condition must hold for 1.5 s without lapsing, since down_since is cleared below
    // whenever it fails.
    if (now - *s_.down_since >= 1500ms && change_width(desired, now, capture)) {
      // Only a downscale that really happened makes the next upscale wait longer.
      s_.up_hold = std::min<std::chrono::milliseconds>(s_.up_hold * 2, 120s);
    }
    return;
  }
  s_.down_since.reset();
  const auto up = next_step_up(s_.width, b.cap);
  // No upscale within 3 s of a cut, nor before up_hold has passed since the last width change.
  if (!up || recent_cut) return;
  if (s_.last_width_change && now - *s_.last_width_change < s_.up_hold) return;
  if (b.budget >= up->threshold || (s_.quality != 2 && mul_div(recv_rate, 2, 1) < s_.target_bitrate)) {
    change_width(up->width, now, capture);
  }
}

bool RateControl::change_width(uint64_t width, Instant now, CaptureControl& capture) {
  // A change whose area ratio stays within 0.6–1.67 is skipped and nothing is recorded.
  if (area_change_small(capture.source_width(), s_.width, width)) return false;
  auto size = capture.set_width(width);
  // If capture refuses the width, the state keeps the old one.
  if (!size) return false;
  record_width(width, *size, now);
  return true;
}

void RateControl::record_width(uint64_t width, std::pair<uint64_t, uint64_t> size, Instant now) {
  s_.width = width;
  s_.down_since.reset();
  s_.last_width_change = now;
  ++stats.width_changes;
  stats.log_bitrate(seconds(now), s_.target_bitrate,
                    fmt::format("разрешение {}×{}", size.first, size.second));
}

RateControl::KeyframeOutcome RateControl::on_keyframe_request(Instant now, uint64_t now_us, HostLinks links) {
  ++kf_requests;
  // Requests within 300 ms of the last keyframe, or while the pacer drains slowly, are dropped;
  // the first request always passes this check.
  if (s_.last_keyframe && (now - *s_.last_keyframe < 300ms || links.pacer.draining_slowly())) {
    ++kf_requests_ignored;
    return KeyframeOutcome::Ignored;
  }
  if (!links.capture) return KeyframeOutcome::NoCapture;
  // Another request within 2 s means the previous keyframe did not arrive.
  const bool repeat = s_.last_keyframe && now - *s_.last_keyframe < 2s;
  s_.last_keyframe = now;
  links.capture->request_keyframe(now_us);
  if (!repeat || cc_ != Cc::Own) return KeyframeOutcome::Requested;

  // Keyframes keep getting lost: back off hard and at once.
  s_.target_bitrate = std::max(MIN_BITRATE, mul_div(s_.target_bitrate, 7, 10));
  // Counts as a decrease, so raises wait more than 1 s and width_rule treats it as a recent cut.
  s_.last_decrease = now;
  s_.logged_bitrate = s_.target_bitrate;
  links.pacer.quiet_until = now + QUIET;
  links.pacer.set_rate(pacing_rate(s_.target_bitrate));
  stats.log_bitrate(seconds(now), s_.target_bitrate, "ключевой кадр не доходит — вниз");
  // Handed to capture at once, bypassing apply_target's 90%–120% tolerance; 2,000,000 became
  // 1,400,000.
  s_.applied_bitrate = s_.target_bitrate;
  links.capture->set_pending_bitrate(s_.target_bitrate);
  return KeyframeOutcome::RequestedAndCut;
}

bool RateControl::set_quality(uint8_t mode, Instant now, CaptureControl* capture) {
  // Modes above 2 and the current mode are rejected; a real change resets up_hold to 1 s.
  if (mode > 2 || mode == s_.quality) return false;
  s_.quality = mode;
  stats.log_bitrate(seconds(now), s_.target_bitrate, fmt::format("режим качества {}", mode));
  common::diagf("режим качества: {}", mode);
  s_.up_hold = 1s;
  const uint64_t width = quality_width(mode, s_.width, s_.max_width, s_.target_bitrate);
  if (capture && s_.adaptive_width && width != s_.width) {
    if (auto size = capture->set_width(width)) record_width(width, *size, now);
  }
  return true;
}

void RateControl::on_estimate(double estimate_bps, Instant now, CaptureControl* capture) {
  if (cc_ != Cc::Stack) return;
  // The estimate is rounded up, taken at 85% and clamped to MIN_BITRATE and the maximum. It is
  // applied only when it moves more than 10%: from 1,000,000, a new 1,100,000 is ignored.
  const uint64_t rounded = sat_u64(std::ceil(estimate_bps));
  const uint64_t v = std::min(std::max(MIN_BITRATE, mul_div(rounded, 85, 100)), s_.max_bitrate);
  const uint64_t old = s_.estimate_bitrate;
  const uint64_t diff = v > old ? v - old : old - v;
  if (wide(diff) * 10 <= wide(old)) return;
  s_.estimate_bitrate = v;
  stats.log_bitrate(seconds(now), v, "оценка канала стеком WebRTC");
  if (capture) capture->set_pending_bitrate(v);
}

}  // namespace tav_engine
