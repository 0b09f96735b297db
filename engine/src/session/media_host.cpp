// The host's media glue: screen capture and sound start once the operator is admitted, sound
// packets go to the audio track, the monitor list follows the operator's choice, and what the
// operator holds pressed is let go of when the operator falls silent.
#include <fmt/format.h>

#include "peer.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/win/grab.h"

namespace tav_engine {

using common::diagf;
using std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The operator pings every 500 ms and sends keep-alives every second: after this long without a
// datagram its connection is gone or broken (the session calls it lost after 5 s). Keys and
// buttons it holds must not stay pressed, and repeating, on a desktop nobody controls meanwhile.
constexpr auto kInputSilence = 1500ms;

}  // namespace

void Peer::start_capture() {
  if (is_operator || !approved || !connected_at || capture) return;
  const auto now = steady_clock::now();
  auto sink = [events = events](common::EncodedFrame f) { events.send(Ev{Ev::Frame{std::move(f)}}); };
  auto c = win::Capture::start(rc.state().max_width, rc.state().width, static_cast<int32_t>(frame_rate),
                               rc.capture_bitrate(), sink);
  rc.capture_started(now);
  if (!c) {
    ending.stop_now("захват экрана: " + c.error());
    return;
  }
  capture = std::move(*c);
  capture_ctl.emplace(*capture);
  start_audio();
}

void Peer::start_audio() {
  if (is_operator || !approved || !audio_allowed || audio || !audio_mid || !connected_at) return;
  auto sink = [events = events](Bytes packet, uint64_t ts) {
    events.send(Ev{Ev::Audio{std::move(packet), ts}});
  };
  auto a = audio::start_capture(tone, sink);
  if (!a) {
    diagf("звук не передаётся: {}", a.error());
    audio_allowed = false;
    return;
  }
  audio = std::move(*a);
}

Result<void> Peer::send_audio(const Bytes& packet, uint64_t ts) {
  if (!audio_mid || !connected_at) return {};
  auto pt = rtc.payload_type(*audio_mid, "opus");
  if (!pt) return {};
  if (auto w = rtc.write_media(*audio_mid, *pt, steady_clock::now(), static_cast<uint32_t>(ts), packet); !w)
    return fail("звук: " + w.error());
  if (auto d = drain(); !d) return fail(d.error());
  return {};
}

void Peer::release_input_when_silent(Instant now, const std::function<bool()>& datagrams_waiting) {
  if (!injector_tx) return;
  if (now - last_datagram < kInputSilence) {
    input_released_in_silence = false;
    return;
  }
  // A loop that fell behind judges the silence only once it has handled the datagrams waiting.
  if (input_released_in_silence || datagrams_waiting()) return;
  input_released_in_silence = true;
  injector_tx.release_held();
}

void Peer::send_monitors() {
  send_msg(MsgTag::Monitors, as_bytes(monitors_json(win::monitors(), common::MONITOR.load())));
}

void Peer::select_monitor(uint8_t index) {
  const auto list = win::monitors();
  if (index >= list.size() || index == common::MONITOR.load() || !capture) return;
  diagf("монитор: показываю {}", index + 1);
  common::MONITOR = index;
  capture_ctl.reset();
  capture->stop();
  capture.reset();
  start_capture();
  rc.monitor_switched(steady_clock::now(), index);
  send_monitors();
}

}  // namespace tav_engine
