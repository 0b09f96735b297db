#pragma once
// Process-wide switches and counters of the media and input code. None is reset between sessions:
// every report shows totals since the process started.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

namespace tav_engine::common {

// Index of the monitor the host captures; written and read on the session thread only.
inline std::atomic<unsigned> MONITOR{0};
// Constant switches: hardware encoders may be tried; recovery frames are on; the event-driven
// capture system is tried first; desktop duplication is tried before the plain grabber.
inline constexpr bool HW_ENCODER = true;
inline constexpr bool LTR = true;
inline constexpr bool GDI_CAPTURE = false;
inline constexpr bool GDI_CAPTURE_ONLY = false;

// Pictures the operator's decoder turned out.
inline std::atomic<uint64_t> DEC_PICTURES{0};
inline std::atomic<uint64_t> DEC_FAILED{0};
inline std::atomic<uint64_t> DEC_DROPPED{0};
inline std::atomic<uint64_t> DEC_NO_SESSION{0};
inline std::atomic<uint64_t> DEC_SUBMIT_ERR{0};

}  // namespace tav_engine::common

namespace tav_engine::win {

// The monitor being captured, in root-window (virtual desktop) pixels.
struct CapturedMonitor {
  uint64_t handle = 0;  // platform monitor id (the RandR output on X11)
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool primary = false;
};

struct CapturedSlot {
  std::optional<CapturedMonitor> get() {
    std::lock_guard lock(mu);
    return value;
  }
  void set(std::optional<CapturedMonitor> v) {
    std::lock_guard lock(mu);
    value = v;
  }
  std::mutex mu;
  std::optional<CapturedMonitor> value;
};
inline CapturedSlot CAPTURED;

inline std::atomic<uint64_t> LAST_MOVE{0};
inline std::atomic<uint64_t> MOVES{0};
inline std::atomic<uint64_t> MOVES_CURSOR_HIDDEN{0};

}  // namespace tav_engine::win

namespace tav_engine::audio {

inline std::atomic<uint64_t> PACKETS_SENT{0};
inline std::atomic<uint64_t> PACKETS_PLAYED{0};
inline std::atomic<uint64_t> UNDERRUNS{0};
inline std::atomic<uint64_t> DROPPED_MS{0};
inline std::atomic<uint64_t> TARGET_PEAK_MS{60};

// Raises TARGET_PEAK_MS to at least `ms`.
inline void raise_target_peak(uint64_t ms) {
  uint64_t cur = TARGET_PEAK_MS.load();
  while (cur < ms && !TARGET_PEAK_MS.compare_exchange_weak(cur, ms)) {
  }
}

}  // namespace tav_engine::audio
