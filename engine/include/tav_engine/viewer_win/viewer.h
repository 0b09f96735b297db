#pragma once
// The operator's viewer window: shows the newest decoded picture of the host's screen and turns
// the operator's mouse and keys into input events for the host. The window runs on a thread of its
// own (`run`); the decoder thread hands pictures over through one newest-picture slot, and other
// threads reach the window only through the requests below.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/input/remote_input.h"
#include "tav_engine/viewer_win/frame.h"
#include "tav_engine/viewer_win/window_end.h"

namespace tav_engine::viewer_win {

// The window should cover its monitor; cleared by `run` at its start.
inline std::atomic<bool> FULLSCREEN{false};
// Show the picture at 1:1 with panning instead of fitted; kept across windows.
inline std::atomic<bool> NATIVE{false};
// The window accepts pictures: set by `run` before the window exists, cleared by `close` and when
// that `run` ends.
inline std::atomic<bool> ENABLED{false};
// A request to show the newest picture is pending (or will be made by `run`).
inline std::atomic<bool> SCHEDULED{false};

// The newest decoded picture not yet shown. Lock order: LATEST before SPARE.
struct LatestSlot {
  std::mutex mu;
  std::optional<Frame> frame;
};
inline LatestSlot LATEST;

// Recycled picture buffers, at most 3.
struct SparePool {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> buffers;
};
inline SparePool SPARE;

// The pictures the newest window drew, oldest first: each one's id and `now_us` after drawing.
// Only the newest KEEP stay (a window open for hours draws hundreds of thousands); `recorded`
// counts every one since `run` started, and readers keep their place with a ShownCursor, so one
// that reads more often than KEEP pictures are drawn misses none. Started anew by `run`.
struct ShownList {
  static constexpr size_t KEEP = 4'096;
  std::mutex mu;
  std::deque<std::pair<uint64_t, uint64_t>> items;
  uint64_t recorded = 0;  // pictures drawn since `run` started; `items` holds the last of them
  uint64_t run = 0;       // counts the starts, so that a place from an earlier window is known
};
inline ShownList SHOWN;

// A reader's place in SHOWN.
struct ShownCursor {
  uint64_t run = 0;
  uint64_t next = 0;  // the number (counted from the window's start) of the next picture to read
};
// The pictures drawn since the cursor's place, oldest first; the cursor moves past them. After a
// new window started it reads that window's from the beginning. Pictures that left the list
// before they were read are skipped.
std::vector<std::pair<uint64_t, uint64_t>> read_shown(ShownCursor& cursor);
// The number of pictures the newest window drew.
uint64_t shown_count();

using InputSink = std::function<void(const input::RemoteInput&)>;

// Runs the window on the calling thread until it is gone; returns at once when it cannot be made.
// `sink` gets every input event, on this thread. `on_close` is called once when the window goes:
// on this thread when it is closed (by the user or by `close`); on another one when the window is
// taken away because this thread stopped answering, at that moment, as the thread may not come
// back for a long time.
void run(const std::string& title, InputSink sink, std::function<void(WindowEnd)> on_close);

// From any thread: stop accepting pictures and close the window if there is one; the host's
// screen told below is forgotten.
void close();
// From any thread: the size of the host's screen whose pictures the window will show, as soon as
// the session knows it (before the first picture). The window appears only once its size is
// known, from this or from the first picture, whichever comes first: at the place and the size it
// keeps, showing that it waits for the picture until the first one comes. Later sizes change
// nothing.
void host_screen(uint64_t w, uint64_t h);
// From any thread: apply FULLSCREEN and NATIVE; bring the window to the front and focus it.
// Nothing happens without a window.
void apply_view();
void focus();
// From any thread: a window of this process (an X window) that stays above the viewer, in full
// screen too: the session's toolbar, through which the operator leaves full screen or the
// session, and its transfer window. The window manager keeps it with the viewer, as a window that
// belongs to it; without one the viewer puts it back above itself whenever it raises itself.
// Kept for the windows to come until `on` is false for it. A window `over_picture` (the toolbar)
// is also kept over the viewer's picture: centred at the top of the part of the picture on the
// screen, never over the viewer's title bar or beside the viewer, where it would cover the controls
// of other windows. Its `room` is told, on the viewer's thread, how wide (in X pixels) it may be to
// stay over the picture, whenever that changes: the window's own part is to keep within it and to
// leave its place to the viewer.
using RoomSink = std::function<void(int width)>;
void keep_above(unsigned long window, bool on = true, bool over_picture = false, RoomSink room = {});
// Whether a window exists.
bool has_window();

// Decoder side: a buffer of exactly `len` bytes (recycled where possible; growth is zero-filled);
// make the filled picture buffer the newest picture; give a buffer back.
std::vector<uint8_t> take_buffer(uint64_t len);
void present(uint64_t w, uint64_t h, std::vector<uint8_t> pixels, uint64_t id);
void recycle(std::vector<uint8_t> buffer);

// The three operations above behind the decoder's interface.
PictureSink& picture_sink();

}  // namespace tav_engine::viewer_win
