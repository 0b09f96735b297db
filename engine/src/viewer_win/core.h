#pragma once
// What the window back end shares with the viewer's logic: the request mailbox other threads post
// into, the registration of the one window of the process, and the newest-picture step.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tav_engine/viewer_win/frame.h"

namespace tav_engine::viewer_win::detail {

enum Request : uint32_t { kShow = 1, kView = 2, kFocus = 4, kClose = 8, kAbove = 16, kScreen = 32 };

// The host's screen as host_screen told it, while the session that told it lasts.
struct ScreenSize {
  uint64_t w = 0, h = 0;
};
std::optional<ScreenSize> host_screen();

// The windows kept above the viewer (keep_above), in the order they came.
std::vector<unsigned long> above();
// Those of them kept over its picture.
std::vector<unsigned long> over_picture();
// Tells a window kept over the picture how wide it may be (its RoomSink, if it gave one).
void tell_room(unsigned long window, int width);

// Requests for the window thread: bits collected here, an eventfd to wake its poll.
class Mailbox {
 public:
  Mailbox();
  ~Mailbox();
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void post(uint32_t bits);
  // The pending requests, cleared; also empties the eventfd.
  uint32_t take();

 private:
  int fd_ = -1;
  std::atomic<uint32_t> bits_{0};
};

// One `run` of the window. While it is the newest run, it owns ENABLED and the process's window;
// a run that ends after a newer one started leaves the newer one's state alone.
class Registration {
 public:
  Registration();   // sets ENABLED
  ~Registration();  // clears ENABLED, the window and the host's screen, when still the newest run
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // The window exists and takes requests; a picture or a host's screen that waits already is
  // scheduled.
  void attach(std::shared_ptr<Mailbox> box);

 private:
  uint64_t generation_;
};

// Takes the newest picture out of LATEST. Nothing when no picture waits or its sides or buffer
// do not fit (its buffer goes back to SPARE then).
std::optional<Frame> take_newest();
// Puts a picture taken with take_newest back, unless a newer one arrived meanwhile (this one's
// buffer goes back to SPARE then). Whether it is back.
bool put_back(Frame f);
// Records a drawn picture in SHOWN, at `at_us` (`now_us` when not given), dropping the oldest
// record beyond KEEP.
void note_shown(uint64_t id, std::optional<uint64_t> at_us = std::nullopt);
// A new window starts its list of shown pictures.
void start_shown();

// Upload buffers that the display server reads on its own time. After the requests that read a
// buffer the window sends a marker, which the server echoes once it has carried out everything
// sent before it; a buffer is written again only when the marker after its last read has come
// back, and never while it holds the picture on screen. So the window never waits for the
// server, and a picture counts as shown when the marker after its drawing comes back.
class UploadRing {
 public:
  explicit UploadRing(size_t buffers) : reads_(buffers), free_at_(buffers, 0) {}
  // A buffer that may be written now: not on screen and not read by an unanswered request.
  std::optional<size_t> writable() const;
  // Requests reading buffer `b` were sent; `on_screen`: it holds the picture now shown.
  void read(size_t b, bool on_screen);
  // The number of the next marker, which covers every read sent so far; with a picture id, that
  // picture is shown once the marker comes back.
  uint64_t marker(std::optional<uint64_t> picture = std::nullopt);
  // Marker `m` came back: the pictures it shows, oldest first.
  std::vector<uint64_t> answered(uint64_t m);
  // The server has carried out everything sent (the buffers are made anew): the pictures that
  // are shown now, oldest first.
  std::vector<uint64_t> settled();

 private:
  std::vector<bool> reads_;        // read by requests not yet covered by a marker
  std::vector<uint64_t> free_at_;  // the marker after the buffer's last read
  std::optional<size_t> on_screen_;
  uint64_t sent_ = 0;
  uint64_t answered_ = 0;
  std::deque<std::pair<uint64_t, uint64_t>> pictures_;  // (marker, picture id)
};

}  // namespace tav_engine::viewer_win::detail
