#pragma once
// The host's monitors and the screen grabber of the capture thread: it takes a picture of the
// captured monitor, draws the mouse cursor into it and reports which band of rows changed; where
// the display reports drawing, it also waits for the next change.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tav_engine/common/media.h"
#include "tav_engine/result.h"

namespace tav_engine::win {

// One monitor of the host, in root-window pixels.
struct Monitor {
  uint64_t handle = 0;
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

// The monitors in capture order: primary first, then by left edge, then by top edge (stable).
std::vector<Monitor> all_monitors();
// Primary first, then by left and top edge (stable); the first one is then the only primary.
void sort_monitors(std::vector<Monitor>& list);
std::vector<common::MonitorInfo> monitors();
// The primary monitor's size (the whole screen's when no monitor is listed).
Result<std::pair<uint32_t, uint32_t>> screen_size();

// The rows first <= r < end of a grab changed; when `changed` is false the rows mean nothing.
struct Band {
  bool changed = false;
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const Band&) const = default;
};

// What the capture thread needs of a grabber.
class Grabber {
 public:
  virtual ~Grabber() = default;
  virtual Result<Band> grab() = 0;
  // The last grabbed picture: width x height BGRA pixels, rows of 4 x width bytes.
  virtual std::span<const uint8_t> picture() const = 0;
  // Adds the time spent converting a grabbed picture to the statistics.
  virtual void add_convert_time(uint64_t us) = 0;
  // Waits at most `timeout_us` for the display to report drawing on the screen: true as soon as
  // it does (or did since the last grab), false when the time runs out. Nothing, at once, when
  // the grabber cannot tell; the capture then grabs at its polling period alone.
  virtual std::optional<bool> wait_change(uint64_t timeout_us) {
    (void)timeout_us;
    return std::nullopt;
  }
};

// The mouse cursor as the display reports it. `argb` holds w x h premultiplied pixels
// (0xAARRGGBB); the hot spot sits at (x, y) in root-window pixels.
struct CursorImage {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t w = 0;
  uint32_t h = 0;
  int32_t xhot = 0;
  int32_t yhot = 0;
  uint64_t serial = 0;
  std::vector<uint32_t> argb;
};

// A rectangle of the root window.
struct Area {
  int32_t x = 0;
  int32_t y = 0;
  int32_t w = 0;
  int32_t h = 0;
};

// Where pictures come from: the change-tracking "duplication" reader or the plain one. A reader
// keeps the monitor's picture (without the cursor) in memory of its own and reads rows into it.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  // Where the screen was drawn on since the last call, in root-window pixels: an empty list when
  // nothing was, nothing at all when the reader cannot tell (then every row must be read).
  virtual Result<std::optional<std::vector<Area>>> changes() = 0;
  // Reads the monitor's rows first <= r < end into the picture.
  virtual Result<void> read(uint32_t first, uint32_t end) = 0;
  // The rows as last read: BGRA, row r at r x pitch() bytes, 4 x width bytes used of each.
  virtual std::span<const uint8_t> picture() const = 0;
  virtual size_t pitch() const = 0;
  // The cursor, or nothing when it cannot be read.
  virtual std::optional<CursorImage> cursor() = 0;
  // As Grabber::wait_change, for this reader's reports of drawing.
  virtual std::optional<bool> wait_change(uint64_t timeout_us) {
    (void)timeout_us;
    return std::nullopt;
  }
};

// The platform's readers for a width x height monitor at the captured monitor's position.
struct SourceFactory {
  std::function<Result<std::unique_ptr<ScreenSource>>(uint32_t w, uint32_t h)> duplication;
  std::function<Result<std::unique_ptr<ScreenSource>>(uint32_t w, uint32_t h)> plain;
};
SourceFactory x11_sources();

// The grabber of the capture thread, over the platform's readers.
Result<std::unique_ptr<Grabber>> open_grabber(uint32_t width, uint32_t height);
// The same over given readers and clock (tests).
Result<std::unique_ptr<Grabber>> open_grabber(uint32_t width, uint32_t height, SourceFactory sources,
                                              std::function<uint64_t()> now);

}  // namespace tav_engine::win
