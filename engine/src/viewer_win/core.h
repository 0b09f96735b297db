#pragma once
// What the window back end shares with the viewer's logic: the request mailbox other threads post
// into, the registration of the one window of the process, and the newest-picture step.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tav_engine/viewer_win/frame.h"

namespace tav_engine::viewer_win::detail {

enum Request : uint32_t { kShow = 1, kView = 2, kFocus = 4, kClose = 8 };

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
  ~Registration();  // clears ENABLED and the window, when still the newest run
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  // The window exists and takes requests; a picture that waits already is scheduled.
  void attach(std::shared_ptr<Mailbox> box);

 private:
  uint64_t generation_;
};

// Takes the newest picture out of LATEST, with `current`'s buffer going back to SPARE. Nothing
// when no picture waits or its sides or buffer do not fit (its buffer goes back then).
std::optional<Frame> take_newest(std::optional<Frame>& current);
// Records a drawn picture in SHOWN.
void note_shown(uint64_t id);

}  // namespace tav_engine::viewer_win::detail
