#include "tav_engine/win/capture.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>

#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/win/convert.h"

namespace tav_engine::win {

using common::diagf;

namespace {

constexpr uint32_t REFINEMENTS = 5;
constexpr uint64_t REFINE_GAP_US = 79'999;  // refinement encodes come more than this apart
constexpr uint64_t KEYFRAME_WAIT_US = 30'000;
// How often the capture thread compares the host's monitors with the list it saw last.
constexpr uint64_t MONITOR_CHECK_US = 2'000'000;
// Pictures come as soon as the display reports drawing; without such a report the thread grabs at
// this period at most 30 times a second (the cursor, which the display draws without a report,
// and the grabber's sweep for drawing it was never told of come with these grabs).
constexpr uint32_t POLL_FPS = 30;
constexpr uint64_t RETRY_US = 1'000'000;  // between two tries to make a grabber
// The longest single wait for a report: `stop` is seen within it.
constexpr uint64_t WAIT_SLICE_US = 50'000;

// A float-to-integer conversion that saturates, NaN giving 0.
uint64_t saturate_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t since(uint64_t now, uint64_t then) {
  return now > then ? now - then : 0;
}

uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

}  // namespace

std::pair<uint64_t, uint64_t> encode_size(uint64_t source_w, uint64_t source_h, uint64_t width) {
  if (source_w == 0) return {0, 0};
  const uint64_t w = std::min(source_w, width) & ~uint64_t{1};
  const double h =
      std::round(static_cast<double>(source_h) * static_cast<double>(w) / static_cast<double>(source_w));
  return {w, saturate_u64(h) & ~uint64_t{1}};
}

std::pair<uint64_t, uint64_t> band_rows(uint64_t r0, uint64_t r1, uint64_t h, uint64_t sh) {
  using u128 = unsigned __int128;
  if (sh == 0 || h == 0) return {0, 0};
  const uint64_t lo = static_cast<uint64_t>(u128(r0) * h / sh);
  const uint64_t start = (lo > 0 ? lo - 1 : 0) & ~uint64_t{1};
  const uint64_t hi = static_cast<uint64_t>((u128(r1) * h + sh - 1) / sh);
  // The end is rounded up to a whole row pair, so the chroma row of a last even row is redone too.
  const uint64_t end = std::max(std::min(h, hi + 2), start + 2);
  return {start, std::min(h, (end + 1) & ~uint64_t{1})};
}

CaptureParts CaptureParts::platform() {
  CaptureParts p;
  p.now = common::now_us;
  p.monitors = all_monitors;
  p.screen_size = [] { return win::screen_size(); };
  p.grabber = [](uint32_t w, uint32_t h) { return open_grabber(w, h); };
  p.encoder = Encoder::create;
  return p;
}

struct Capture::State {
  std::optional<uint64_t> held;
  std::optional<Encoder> encoder;
  std::vector<uint8_t> nv12;
  ChangedRows changed;  // rows of nv12 posted since the last encode
  FrameSink sink;
  uint32_t refinements = 0;
  uint64_t last_encode = 0;   // when the last encode ended
  uint64_t last_picture = 0;  // the time of the last picture encoded
  uint64_t source_w = 0;
  uint64_t source_h = 0;
  uint64_t start = 0;
  uint64_t errors = 0;
  uint64_t enc_w = 0;
  uint64_t enc_h = 0;
  uint32_t fps = 1;
  uint32_t bitrate = 0;
};

struct Capture::Shared {
  std::mutex mu;
  State st;
};

// What the capture thread keeps between its periods.
struct Capture::Worker {
  std::unique_ptr<Grabber> grabber;
  std::vector<uint8_t> nv12;  // kept so that only changed rows need converting
  std::pair<uint64_t, uint64_t> posted{0, 0};
  uint64_t source_w = 0;
  uint64_t source_h = 0;
  uint64_t period_us = 0;  // polling period
  uint64_t gap_us = 0;     // the shortest time between two pictures: one frame at the capture's rate
  std::optional<uint64_t> last_grab;  // when the last grab began
  uint64_t busy_at = 0;               // when the last grab began that posted a picture or followed a report
  bool grabber_failed = false;
  std::vector<Monitor> monitors;  // the list seen last
  uint64_t monitors_at = 0;       // when it was read
};

Result<std::unique_ptr<Capture>> Capture::start(uint64_t width_limit, uint64_t width, int32_t fps,
                                                uint32_t bitrate, FrameSink sink) {
  return start(width_limit, width, fps, bitrate, std::move(sink), CaptureParts::platform());
}

Result<std::unique_ptr<Capture>> Capture::start(uint64_t width_limit, uint64_t width, int32_t fps,
                                                uint32_t bitrate, FrameSink sink, CaptureParts parts) {
  const auto list = parts.monitors();
  std::optional<Monitor> entry;
  if (!list.empty()) entry = common::MONITOR.load() < list.size() ? list[common::MONITOR.load()] : list[0];
  CAPTURED.set(entry ? std::optional(CapturedMonitor{entry->handle, entry->left, entry->top, entry->width,
                                                     entry->height, entry->primary})
                     : std::nullopt);
  diagf("Windows.Graphics.Capture недоступен ({}) — снимаю экран через Desktop Duplication или GDI",
        "в X11 его нет");
  uint64_t sw = 0, sh = 0;
  if (entry) {
    sw = static_cast<uint64_t>(entry->width);
    sh = static_cast<uint64_t>(entry->height);
  } else {
    auto size = parts.screen_size();
    if (!size) return fail(size.error());
    std::tie(sw, sh) = *size;
  }
  const auto [ew, eh] = encode_size(sw, sh, std::min(width_limit, width));
  const uint32_t rate = static_cast<uint32_t>(std::max(fps, 1));
  auto enc = parts.encoder(clamp_u32(ew), clamp_u32(eh), rate, bitrate, common::HW_ENCODER);
  if (!enc) return fail(enc.error());
  diagf("захват ({}) {}x{} → сжатие {}x{} @ {} fps ({}); кодер {}: {}", "DDA или GDI", sw, sh, ew, eh, fps,
        "X11", enc->name(), fmt::join(enc->notes(), ", "));

  std::unique_ptr<Capture> cap(new Capture);
  cap->parts_ = std::move(parts);
  cap->shared_ = std::make_shared<Shared>();
  cap->flags_ = std::make_shared<Flags>();
  State& st = cap->shared_->st;
  st.encoder.emplace(std::move(*enc));
  st.sink = std::move(sink);
  st.source_w = sw;
  st.source_h = sh;
  st.start = cap->parts_.now();
  st.enc_w = ew;
  st.enc_h = eh;
  st.fps = rate;
  st.bitrate = bitrate;
  cap->worker_ = std::make_unique<Worker>();
  cap->worker_->source_w = sw;
  cap->worker_->source_h = sh;
  cap->worker_->period_us = 1'000'000 / std::min<uint32_t>(rate, POLL_FPS);
  cap->worker_->gap_us = 1'000'000 / rate;
  cap->worker_->monitors = list;
  cap->worker_->monitors_at = st.start;
  if (cap->parts_.thread) {
    try {
      cap->thread_ = std::thread([c = cap.get()] { c->thread_main(); });
    } catch (const std::system_error& e) {
      return fail(fmt::format("поток захвата не запущен: {}", common::sys_text(e.code())));
    }
  }
  return cap;
}

Capture::~Capture() {
  stop();
}

void Capture::stop() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Capture::thread_main() {
  while (run_turn()) {
  }
  // The grabber's display connections were opened on this thread: they are closed here too.
  worker_->grabber.reset();
}

bool Capture::stopped() {
  std::lock_guard lock(stop_mu_);
  return stop_;
}

// Waits until `t` on the capture's clock; false when the capture was stopped.
bool Capture::wait_until(uint64_t t) {
  const uint64_t now = parts_.now();
  if (now < t) {
    if (parts_.sleep_until) {
      parts_.sleep_until(t);
    } else {
      std::unique_lock lock(stop_mu_);
      return !stop_cv_.wait_for(lock, std::chrono::microseconds(t - now), [&] { return stop_; });
    }
  }
  return !stopped();
}

bool Capture::run_turn() {
  Worker& w = *worker_;
  bool reported = false;
  if (w.last_grab) {
    const uint64_t next = *w.last_grab + (w.grabber_failed ? RETRY_US : w.period_us);
    for (;;) {
      if (stopped()) return false;
      const uint64_t now = parts_.now();
      if (now >= next) break;
      std::optional<bool> drawn;
      if (w.grabber && !w.grabber_failed) drawn = w.grabber->wait_change(std::min(next - now, WAIT_SLICE_US));
      if (!drawn) {
        if (!wait_until(next)) return false;
        break;
      }
      if (*drawn) {
        // Drawing is taken at once, but no sooner than a frame after the last picture, so that a
        // busy screen gives at most `fps` pictures a second.
        if (!wait_until(w.busy_at + w.gap_us)) return false;
        reported = true;
        break;
      }
    }
  }
  if (stopped()) return false;
  const uint64_t t = parts_.now();
  w.last_grab = t;
  if (grab_once() || reported) w.busy_at = t;
  return true;
}

// A change of the host's monitors (one added or gone, a new resolution) is told to the session,
// which shows the operator the new list.
void Capture::check_monitors(uint64_t now) {
  Worker& w = *worker_;
  if (since(now, w.monitors_at) < MONITOR_CHECK_US) return;
  w.monitors_at = now;
  auto list = parts_.monitors();
  if (list == w.monitors) return;
  w.monitors = std::move(list);
  flags_->monitors_changed.store(true);
}

// Grabs once and posts the picture when it changed; true when it did.
bool Capture::grab_once() {
  Worker& w = *worker_;
  uint64_t ew = 0, eh = 0;
  {
    std::lock_guard lock(shared_->mu);
    ew = shared_->st.enc_w;
    eh = shared_->st.enc_h;
  }
  w.grabber_failed = false;
  check_monitors(parts_.now());
  if (!w.grabber) {
    auto g = parts_.grabber(clamp_u32(w.source_w), clamp_u32(w.source_h));
    if (!g) {
      diagf("снимок экрана: {}", g.error());
      w.grabber_failed = true;
      return false;
    }
    w.grabber = std::move(*g);
  }
  const uint64_t t = parts_.now();
  common::stamp(common::Stamp::Tick, t, t);
  auto band = w.grabber->grab();
  if (!band) {
    std::lock_guard lock(shared_->mu);
    if (++shared_->st.errors <= 3) diagf("снимок экрана: {}", band.error());
    return false;
  }
  const std::pair size{ew, eh};
  if (!band->changed && size == w.posted) return false;  // a still screen is not encoded again
  const size_t n = ew * eh * 3 / 2;
  // Both buffers hold the posted picture: only the band changes, in each of them.
  const bool band_only = size == w.posted && w.nv12.size() == n;
  uint64_t first = 0, end = eh;
  if (band_only) {
    std::tie(first, end) = band_rows(band->first, band->end, eh, w.source_h);
  } else {
    w.nv12.assign(n, 0);
  }
  const uint64_t c0 = parts_.now();
  bgra_to_nv12_rows(w.grabber->picture(), w.source_w * 4, w.source_w, w.source_h, ew, eh, w.nv12, first, end);
  const uint64_t c1 = parts_.now();
  w.grabber->add_convert_time(since(c1, c0));
  common::stamp(common::Stamp::Convert, t, c1);
  std::lock_guard lock(shared_->mu);
  State& st = shared_->st;
  if (st.enc_w != ew || st.enc_h != eh) {
    // The size changed meanwhile: the state missed this band, so the next picture goes whole.
    w.posted = {0, 0};
    return false;
  }
  if (band_only && st.nv12.size() == n) {
    const size_t luma = ew * eh;
    std::copy(w.nv12.begin() + first * ew, w.nv12.begin() + end * ew, st.nv12.begin() + first * ew);
    std::copy(w.nv12.begin() + luma + first / 2 * ew, w.nv12.begin() + luma + end / 2 * ew,
              st.nv12.begin() + luma + first / 2 * ew);
    const bool none = st.changed.first >= st.changed.end;
    st.changed = {none ? first : std::min<size_t>(st.changed.first, first),
                  none ? end : std::max<size_t>(st.changed.end, end)};
  } else {
    st.nv12 = w.nv12;
    st.changed = {};
  }
  common::stamp(common::Stamp::Staged, t, parts_.now());
  on_frame(st, t);
  w.posted = size;
  return true;
}

void Capture::on_frame(State& st, uint64_t t) {
  Flags& f = *flags_;
  if (const uint64_t rate = f.pending_bitrate.exchange(0); rate != 0) {
    st.bitrate = clamp_u32(rate);
    st.encoder->set_bitrate(st.bitrate);
  }
  if (t < f.hold_until.load()) {
    f.skipped.fetch_add(1);
    f.held.store(true);
    st.held = t;
    return;
  }
  st.held.reset();
  f.held.store(false);
  const bool keyframe = f.keyframe.exchange(false);
  if (keyframe) f.keyframe_at.store(0);
  st.refinements = REFINEMENTS;
  if (auto r = encode_staging(st, t, keyframe); !r && ++st.errors <= 3) diagf("кадр: {}", r.error());
}

Result<void> Capture::encode_staging(State& st, uint64_t t, bool keyframe) {
  if (st.nv12.size() != st.enc_w * st.enc_h * 3 / 2) return {};
  // A picture grabbed before a refinement that the session encoded meanwhile comes after it in
  // the stream: the times of a stream only rise.
  if (st.last_picture != 0 && t <= st.last_picture) t = st.last_picture + 1'000;
  const uint64_t rel = since(t, st.start);
  st.last_picture = t;
  auto units = st.encoder->encode(st.nv12, rel, keyframe, st.changed);
  if (!units && st.encoder->hardware()) {
    diagf("{}: {} — переходим на программный кодер", st.encoder->name(), units.error());
    auto soft = parts_.encoder(clamp_u32(st.enc_w), clamp_u32(st.enc_h), st.fps, st.bitrate, false);
    if (!soft) return fail(soft.error());
    st.encoder.emplace(std::move(*soft));
    units = st.encoder->encode(st.nv12, rel, true);
  }
  st.last_encode = parts_.now();
  if (!units) return fail(units.error());
  st.changed = {0, 0};
  for (EncodedUnit& u : *units) {
    common::EncodedFrame f;
    f.data = std::move(u.data);
    f.capture_us = u.time_us + st.start;
    f.encoded_us = st.last_encode;
    f.rtp_ts = u.time_us * 9 / 100;
    f.keyframe = u.keyframe;
    common::stamp(common::Stamp::Encoded, f.capture_us, f.encoded_us);
    common::stamp(common::Stamp::Rtp, f.capture_us, f.rtp_ts);
    st.sink(std::move(f));
  }
  return {};
}

void Capture::flush_skipped() {
  Flags& f = *flags_;
  if (!f.held.load() || parts_.now() < f.hold_until.load()) return;
  std::lock_guard lock(shared_->mu);
  State& st = shared_->st;
  f.held.store(false);
  const std::optional<uint64_t> t = std::exchange(st.held, std::nullopt);
  if (!t) return;
  const bool keyframe = f.keyframe.exchange(false);
  if (keyframe) f.keyframe_at.store(0);  // served here like everywhere else
  if (auto r = encode_staging(st, *t, keyframe); !r) diagf("кадр (дослать): {}", r.error());
}

void Capture::refresh_keyframe() {
  Flags& f = *flags_;
  const uint64_t at = f.keyframe_at.load();
  const uint64_t now = parts_.now();
  if (at == 0 || since(now, at) < KEYFRAME_WAIT_US || f.held.load()) return;
  std::lock_guard lock(shared_->mu);
  if (!f.keyframe.exchange(false)) return;
  f.keyframe_at.store(0);
  if (auto r = encode_staging(shared_->st, now, true); !r)
    diagf("ключевой кадр из последнего: {}", r.error());
}

void Capture::polish() {
  Flags& f = *flags_;
  const uint64_t now = parts_.now();
  if (f.held.load() || now < f.hold_until.load()) return;
  std::unique_lock lock(shared_->mu, std::try_to_lock);
  if (!lock) return;
  State& st = shared_->st;
  // While the encoder is still bringing back the detail of its first picture, a still picture is
  // encoded again at frame pace; afterwards a few more times, further apart.
  if (st.encoder->settling(since(now, st.start))) {
    if (since(now, st.last_picture) < 1'000'000 / st.fps) return;
  } else {
    if (st.refinements == 0 || since(now, st.last_encode) <= REFINE_GAP_US) return;
    --st.refinements;
  }
  const bool keyframe = f.keyframe.exchange(false);
  if (keyframe) f.keyframe_at.store(0);
  if (auto r = encode_staging(st, now, keyframe); !r) diagf("кадр (дочистка): {}", r.error());
}

bool Capture::polish_pending() {
  std::unique_lock lock(shared_->mu, std::try_to_lock);
  if (!lock) return true;
  const State& st = shared_->st;
  return st.refinements > 0 || st.encoder->settling(since(parts_.now(), st.start));
}

std::optional<std::pair<uint64_t, uint64_t>> Capture::set_width(uint64_t width) {
  std::lock_guard lock(shared_->mu);
  State& st = shared_->st;
  const auto [w, h] = encode_size(st.source_w, st.source_h, width);
  if (w == st.enc_w && h == st.enc_h) return std::nullopt;
  const uint64_t pending = flags_->pending_bitrate.exchange(0);
  const uint32_t bitrate = pending != 0 ? clamp_u32(pending) : st.bitrate;
  const bool hardware = common::HW_ENCODER && st.encoder->hardware();
  auto enc = parts_.encoder(clamp_u32(w), clamp_u32(h), st.fps, bitrate, hardware);
  if (!enc) {
    diagf("кодер {}x{}: {}", w, h, enc.error());
    // The new rate was not used: leave it for the next picture unless a newer one came.
    uint64_t none = 0;
    if (pending != 0) flags_->pending_bitrate.compare_exchange_strong(none, pending);
    return std::nullopt;
  }
  st.encoder.emplace(std::move(*enc));
  st.enc_w = w;
  st.enc_h = h;
  st.bitrate = bitrate;
  return std::pair{w, h};
}

uint64_t Capture::source_width() {
  std::lock_guard lock(shared_->mu);
  return shared_->st.source_w;
}

std::string Capture::encoder_name() {
  std::lock_guard lock(shared_->mu);
  return shared_->st.encoder->name();
}

}  // namespace tav_engine::win
