// The audio device layer on the PulseAudio client library (also served by PipeWire's PulseAudio
// server). The default output device is the server's default sink; its loopback capture is the
// sink's monitor source. Each device owns one threaded main loop whose thread runs the stream
// callbacks. Buffers are requested explicitly in tens of milliseconds: the server's defaults
// would queue about two seconds.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "tav_engine/audio/device.h"

namespace tav_engine::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto WAIT = 5s;                       // a server that answers nothing within this is dead to us
constexpr pa_usec_t CAPTURE_FRAGMENT = 20'000;  // µs per delivered capture block
constexpr pa_usec_t PLAYBACK_TARGET = 40'000;   // µs queued in the server ahead of the device
constexpr pa_usec_t PLAYBACK_REQUEST = 10'000;  // µs per fill request

// One connection to the server with its main-loop thread.
class Core {
 public:
  // Returns nullptr on any failure; dropping the half-built Core then lets its destructor release
  // whatever was created.
  static std::shared_ptr<Core> connect();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  pa_context* ctx() const { return ctx_; }
  std::string last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

  // Scoped hold of the main loop's lock, needed for any call into the context or its streams from
  // outside the loop thread.
  class Lock {
   public:
    explicit Lock(const Core& c) : ml_(c.ml_) { pa_threaded_mainloop_lock(ml_); }
    ~Lock() { pa_threaded_mainloop_unlock(ml_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* ml_;
  };

  // With the lock held: waits until `done()` holds; false when the time-out passed first.
  template <class Done>
  bool wait(Done done) {
    // Lives on this thread's stack; the timer fires on the loop thread while
    // `pa_threaded_mainloop_wait` has released the lock, and wakes the waiter like any other
    // callback.
    struct Alarm {
      pa_threaded_mainloop* ml;
      bool rang = false;
    } alarm{ml_};
    pa_time_event* ev = pa_context_rttime_new(
        ctx_, pa_rtclock_now() + std::chrono::duration_cast<std::chrono::microseconds>(WAIT).count(),
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* a = static_cast<Alarm*>(ud);
          a->rang = true;
          pa_threaded_mainloop_signal(a->ml, 0);
        },
        &alarm);
    bool ok;
    while (!(ok = done()) && !alarm.rang) pa_threaded_mainloop_wait(ml_);
    // The timer is freed before returning so it cannot fire into the `alarm` that goes out of
    // scope.
    if (ev) pa_threaded_mainloop_get_api(ml_)->time_free(ev);
    return ok;
  }

  // With the lock held: runs an operation to its end; false on time-out or cancellation.
  bool finish(pa_operation* op) {
    // A null operation means the request could not be sent at all.
    if (!op) return false;
    pa_operation_set_state_callback(
        op,
        [](pa_operation*, void* ud) {
          pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(ud), 0);
        },
        ml_);
    const bool ok = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // On time-out the operation is cancelled so its callbacks cannot run after the caller's data
    // is gone.
    if (!ok) pa_operation_cancel(op);
    // Only a completed operation counts; a cancelled or timed-out one gives false.
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

 private:
  Core() = default;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

std::shared_ptr<Core> Core::connect() {
  std::shared_ptr<Core> core(new Core);
  core->ml_ = pa_threaded_mainloop_new();
  if (!core->ml_) return nullptr;
  core->ctx_ = pa_context_new(pa_threaded_mainloop_get_api(core->ml_), "Tavro");
  if (!core->ctx_) return nullptr;
  // Set before connecting so every state change of the context signals the loop and wakes the
  // `wait` below.
  pa_context_set_state_callback(
      core->ctx_, [](pa_context*, void* ud) { static_cast<Core*>(ud)->signal(); }, core.get());
  // NOAUTOSPAWN: connects only to a server that is already running.
  if (pa_context_connect(core->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return nullptr;
  if (pa_threaded_mainloop_start(core->ml_) < 0) return nullptr;
  Lock lock(*core);
  // Waits for READY or any failed or terminated state; a bad state ends the wait early instead of
  // sitting out `WAIT`.
  const bool ready = core->wait([&] {
    const auto st = pa_context_get_state(core->ctx_);
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!ready || pa_context_get_state(core->ctx_) != PA_CONTEXT_READY) return nullptr;
  return core;
}

// The state callback is cleared before disconnecting so that the disconnect's state changes cannot
// call into this Core; the inner braces release the lock before the loop thread is stopped and
// freed.
Core::~Core() {
  if (ctx_) {
    {
      Lock lock(*this);
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
  }
  if (ml_) {
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }
}

// What `default_output` learns of the server's default sink: its name for playback, its monitor
// source for loopback capture, and its native format and channel map.
struct SinkFacts {
  std::string description;
  std::string monitor;
  std::string sink;
  pa_sample_spec sample_spec{};
  pa_channel_map map{};
};

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<Core> core, CaptureFn data, PlaybackFn fill, ErrorFn error, size_t sample_size,
              unsigned channels)
      : core_(std::move(core)),
        data_(std::move(data)),
        fill_(std::move(fill)),
        error_(std::move(error)),
        sample_size_(sample_size),
        channels_(channels) {}

  // Callbacks are cleared under the lock first, so the loop thread cannot call into this object
  // while it is being torn down.
  ~PulseStream() override {
    if (!s_) return;
    Core::Lock lock(*core_);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_write_callback(s_, nullptr, nullptr);
    pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }

  // With the core's lock held.
  Result<void> open(const SinkFacts& facts, const DeviceConfig& config, bool capture) {
    pa_sample_spec ss{};
    ss.format = config.format == SampleFormat::F32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    ss.rate = config.rate;
    ss.channels = static_cast<uint8_t>(config.channels);
    pa_channel_map map = facts.map;
    // The sink's own map is used when the channel count agrees; otherwise a default map for the
    // requested count.
    if (map.channels != ss.channels) pa_channel_map_init_extend(&map, ss.channels, PA_CHANNEL_MAP_DEFAULT);
    if (!pa_sample_spec_valid(&ss)) return fail("неверный формат");
    s_ = pa_stream_new(core_->ctx(), capture ? "захват звука" : "вывод звука", &ss, &map);
    if (!s_) return fail(core_->last_error());
    pa_stream_set_state_callback(s_, &PulseStream::on_state, this);
    // Each -1 leaves that field to the server; only the fields set below for capture or playback
    // override it. Example: 20 ms of 48000 Hz stereo float is 960 frames of 8 bytes, so `fragsize`
    // becomes 7680 bytes.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    // ADJUST_LATENCY makes the server size the device buffers for the requested latency; DONT_MOVE
    // keeps the stream on the chosen device.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc;
    if (capture) {
      attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(CAPTURE_FRAGMENT, &ss));
      pa_stream_set_read_callback(s_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(s_, facts.monitor.c_str(), &attr, flags);
    } else {
      attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(PLAYBACK_TARGET, &ss));
      attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(PLAYBACK_REQUEST, &ss));
      pa_stream_set_write_callback(s_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(s_, facts.sink.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return fail(core_->last_error());
    const bool settled = core_->wait([&] {
      const auto st = pa_stream_get_state(s_);
      return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
    });
    if (!settled) return fail("сервер звука не отвечает");
    if (pa_stream_get_state(s_) != PA_STREAM_READY) return fail(core_->last_error());
    // Set only once open succeeded, so `on_state` reports a failure to the error callback only for
    // a stream that had been running; failures during open come back from open itself.
    ready_ = true;
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    if (self->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED && self->error_) {
      self->error_(self->core_->last_error());
    }
    // Wakes the `wait` in `open`, which watches this stream's state.
    self->core_->signal();
  }

  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    // Drains every readable fragment in one callback rather than one per call.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0) {
        if (self->error_) self->error_(self->core_->last_error());
        return;
      }
      // Nothing to peek: returns without dropping, since there is no fragment to drop.
      if (n == 0) return;
      // A hole still has a length and must be dropped to move on.
      if (data) self->deliver(data, n);  // no data: a hole in the stream, skipped
      pa_stream_drop(s);
    }
  }

  void deliver(const void* data, size_t n) {
    // Counts samples over all channels, not frames.
    const size_t count = n / sample_size_;
    if (sample_size_ == sizeof(float)) {
      data_(InBlock(std::span<const float>(aligned<float>(data, count), count)));
    } else {
      data_(InBlock(std::span<const int16_t>(aligned<int16_t>(data, count), count)));
    }
  }

  // The server's blocks are normally aligned; otherwise they are copied once into scratch space.
  template <class T>
  const T* aligned(const void* data, size_t count) {
    if (reinterpret_cast<uintptr_t>(data) % alignof(T) == 0) return static_cast<const T*>(data);
    // The scratch vector is sized in floats, rounded up by one: 3 int16 samples are 6 bytes,
    // giving 6 / 4 + 1 = 2 floats (8 bytes).
    scratch_.resize(count * sizeof(T) / sizeof(float) + 1);
    std::memcpy(scratch_.data(), data, count * sizeof(T));
    return reinterpret_cast<const T*>(scratch_.data());
  }

  static void on_write(pa_stream* s, size_t nbytes, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const size_t frame = self->sample_size_ * self->channels_;
    // The request is rounded down to whole frames: for stereo float (8-byte frames) a request of
    // 4100 bytes becomes 4096.
    const size_t len = nbytes - nbytes % frame;
    // Less than one frame asked for: nothing is written and the server asks again later.
    if (len == 0) return;
    const size_t count = len / self->sample_size_;
    self->scratch_.resize(len / sizeof(float) + 1);
    if (self->sample_size_ == sizeof(float)) {
      self->fill_(OutBlock(std::span<float>(self->scratch_.data(), count)));
    } else {
      self->fill_(OutBlock(std::span<int16_t>(reinterpret_cast<int16_t*>(self->scratch_.data()), count)));
    }
    // Passing no free callback makes the client library copy the bytes, so `scratch_` can be
    // reused on the next request.
    if (pa_stream_write(s, self->scratch_.data(), len, nullptr, 0, PA_SEEK_RELATIVE) < 0 && self->error_) {
      self->error_(self->core_->last_error());
    }
  }

  std::shared_ptr<Core> core_;
  CaptureFn data_;
  PlaybackFn fill_;
  ErrorFn error_;
  size_t sample_size_;
  unsigned channels_;
  pa_stream* s_ = nullptr;
  bool ready_ = false;
  std::vector<float> scratch_;  // float-aligned bytes for either sample type
};

class PulseDevice final : public AudioDevice {
 public:
  PulseDevice(std::shared_ptr<Core> core, SinkFacts facts)
      : core_(std::move(core)), facts_(std::move(facts)) {}

  std::string name() override { return facts_.description; }

  Result<DeviceConfig> default_config() override {
    DeviceConfig c;
    c.rate = facts_.sample_spec.rate;
    c.channels = facts_.sample_spec.channels;
    // The format name may be null for a format the library cannot name; "?" stands in then.
    c.format_name = pa_sample_format_to_string(facts_.sample_spec.format)
                        ? pa_sample_format_to_string(facts_.sample_spec.format)
                        : "?";
    // Any other native format becomes Other, which `open` refuses.
    switch (facts_.sample_spec.format) {
      case PA_SAMPLE_FLOAT32NE:
        c.format = SampleFormat::F32;
        break;
      case PA_SAMPLE_S16NE:
        c.format = SampleFormat::S16;
        break;
      default:
        c.format = SampleFormat::Other;
    }
    return c;
  }

  Result<std::unique_ptr<Stream>> open_loopback(const DeviceConfig& config, CaptureFn data,
                                                ErrorFn error) override {
    return open(config, std::move(data), nullptr, std::move(error), true);
  }

  Result<std::unique_ptr<Stream>> open_playback(const DeviceConfig& config, PlaybackFn fill,
                                                ErrorFn error) override {
    return open(config, nullptr, std::move(fill), std::move(error), false);
  }

 private:
  Result<std::unique_ptr<Stream>> open(const DeviceConfig& config, CaptureFn data, PlaybackFn fill,
                                       ErrorFn error, bool capture) {
    if (config.format == SampleFormat::Other) return fail("формат не поддержан");
    const size_t sample_size = config.format == SampleFormat::F32 ? sizeof(float) : sizeof(int16_t);
    auto stream = std::make_unique<PulseStream>(core_, std::move(data), std::move(fill), std::move(error),
                                                sample_size, config.channels);
    {
      Core::Lock lock(*core_);
      // On failure the lock, declared later, is released before `stream` is destroyed; its
      // destructor takes the lock itself.
      if (auto r = stream->open(facts_, config, capture); !r) return fail(r.error());
    }
    return std::unique_ptr<Stream>(std::move(stream));
  }

  std::shared_ptr<Core> core_;
  SinkFacts facts_;
};

}  // namespace

// Connects, asks the server for its default sink's name, then for that sink's details; nullptr
// when the connection, the default sink or its monitor source is missing.
std::unique_ptr<AudioDevice> default_output() {
  auto core = Core::connect();
  if (!core) return nullptr;
  // Filled by the info callbacks on the loop thread and read here only after `finish` returned
  // with the lock held.
  struct Query {
    Core* core;
    std::optional<std::string> default_sink;
    std::optional<SinkFacts> facts;
  } q{core.get(), std::nullopt, std::nullopt};
  Core::Lock lock(*core);
  // The result of `finish` is not checked: a failed query leaves `default_sink` empty, which the
  // next line turns into nullptr.
  core->finish(pa_context_get_server_info(
      core->ctx(),
      [](pa_context*, const pa_server_info* info, void* ud) {
        auto* q = static_cast<Query*>(ud);
        if (info && info->default_sink_name) q->default_sink = info->default_sink_name;
      },
      &q));
  if (!q.default_sink || q.default_sink->empty()) return nullptr;
  core->finish(pa_context_get_sink_info_by_name(
      core->ctx(), q.default_sink->c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* ud) {
        auto* q = static_cast<Query*>(ud);
        // The callback runs once more with `eol` set at the end of the list; only a real record is
        // kept.
        if (eol || !info) return;
        SinkFacts f;
        f.sink = info->name ? info->name : "";
        f.description = info->description ? info->description : "";
        f.monitor = info->monitor_source_name ? info->monitor_source_name : "";
        f.sample_spec = info->sample_spec;
        f.map = info->channel_map;
        q->facts = std::move(f);
      },
      &q));
  if (!q.facts || q.facts->monitor.empty()) return nullptr;
  // The device takes over the connection; every stream it opens shares it through `core_`.
  return std::make_unique<PulseDevice>(std::move(core), std::move(*q.facts));
}

}  // namespace tav_engine::audio
