// The host's video out and pacing, and the operator's measurements for the host's controller.
#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/sendpath/messages.h"
#include "tav_engine/viewer_win/viewer.h"

namespace tav_engine {

using std::chrono::steady_clock;

// keyframe_at changes only while it is 0, so the time of the earliest pending request is kept. A
// later request keeps that time.
void CaptureAdapter::request_keyframe(uint64_t now_us) {
  auto& f = c_.flags();
  f.keyframe = true;
  uint64_t zero = 0;
  f.keyframe_at.compare_exchange_strong(zero, now_us);
}

// Raises hold_until to until_us but never lowers it. On failure compare_exchange_weak reloads cur,
// and the loop stops once cur ≥ until_us or the store succeeds.
void CaptureAdapter::raise_hold_until(uint64_t until_us) {
  auto& h = c_.flags().hold_until;
  uint64_t cur = h.load();
  while (cur < until_us && !h.compare_exchange_weak(cur, until_us)) {
  }
}

HostLinks Peer::links() {
  return {pacer, clip, capture_ctl ? &*capture_ctl : nullptr};
}

// Before the connection or the video track exists, the frame is dropped and success is returned.
// After the write, the send queue is drained. The frame's timing from the rate controller then
// goes out on the meta channel if that is open, and the queue is drained again.
Result<void> Peer::send_frame(common::EncodedFrame f) {
  if (!connected_at || !video_mid) return {};
  auto pt = rtc.payload_type(*video_mid, "H264");
  if (!pt) return fail("собеседник не принимает H.264");
  const auto now = steady_clock::now();
  rc.frame_sent(f, now);
  if (auto w = rtc.write_media(*video_mid, *pt, now, static_cast<uint32_t>(f.rtp_ts), f.data); !w)
    return fail("write: " + w.error());
  if (auto d = drain(); !d) return fail(d.error());
  common::stamp(common::Stamp::Written, f.capture_us, common::now_us());
  // The Paced stamp records the pacer's queued bytes, not a time.
  common::stamp(common::Stamp::Paced, f.capture_us, pacer.queued_bytes());
  const FrameTiming t = rc.after_write(f, now, common::now_us(), links());
  if (meta_open()) write_on(meta_channel, frame_timing_msg(t));
  if (auto d = drain(); !d) return fail(d.error());
  return {};
}

// Sends every datagram that is due now, and drops those that have no destination. It then passes
// any pacer hold on to capture so that the encoder waits.
void Peer::pace() {
  const auto now = steady_clock::now();
  while (auto d = pacer.pop_due(now)) {
    if (d->dest) outgoing.push(*d->dest, d->bytes);
  }
  outgoing.flush();
  if (capture_ctl) {
    if (auto h = pacer.hold_until(common::now_us())) capture_ctl->raise_hold_until(*h);
  }
}

bool Peer::video_writable() const {
  return video_mid && connected_at;
}

void Peer::request_keyframe() {
  if (video_mid) rtc.request_keyframe(*video_mid, tav_rtc::KeyframeKind::Pli);
}

// Does nothing until a tick is due. Then, in order, it checks the decoder, acks decoded frames,
// sends feedback, and checks for a stalled stream.
Result<void> Peer::feedback_tick() {
  const auto now = steady_clock::now();
  if (!recv.tick_due(now)) return {};
  if (recv.check_decoder(decoder_error_total(), now, video_writable())) request_keyframe();
  for (uint64_t e : recv.ack_decoded(*decoded, meta_open())) write_on(meta_channel, decoded_ack_msg(e));
  count_decoded(false);
  if (auto fb = recv.feedback(now, common::now_us(), meta_open(), rx_loss))
    write_on(meta_channel, feedback_msg(*fb));
  if (started && video_mid) {
    const auto got = rtc.media_received(*video_mid);
    const auto stall = recv.check_stall(now, common::now_us(), got.packets, got.bytes, meta_open(),
                                        video_writable(), rx_loss);
    if (stall.keyframe) request_keyframe();
    if (stall.report) write_on(meta_channel, feedback_msg(*stall.report));
  }
  if (auto d = drain(); !d) return fail(d.error());
  return {};
}

// Reads the frames the window showed before settling, so their show times count in this pass. all
// is passed to settle_decoded unchanged.
void Peer::count_decoded(bool all) {
  for (const auto& [id, at] : viewer_win::read_shown(shown_seen))
    recv.on_shown(static_cast<uint32_t>(id), at);
  recv.settle_decoded(common::now_us(),
                      ping.clock_offset() ? std::optional<int64_t>(ping.clock_offset()->first) : std::nullopt,
                      all);
}

}  // namespace tav_engine
