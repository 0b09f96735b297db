#pragma once
// A connection of our own to an X server. Its protocol errors are counted here instead of reaching
// Xlib's default handler, which would end the process, and a lost server marks it broken instead
// of ending the process; connections that are not ours keep the handlers installed before.
// Connections of the process open (setting up every X extension the program uses) and close one
// at a time, as the extension libraries' shared bookkeeping needs; in between, threads use their
// own connections freely.
#include <cstdint>
#include <memory>
#include <string>

struct _XDisplay;

namespace tav_engine::input {

// The root-window property that the host's injector holds while it feeds input into the display
// (set before its first synthetic event, deleted after its last). A viewer on the same display
// drops the synthetic events that come between, so that a viewer and a host on one display
// cannot feed each other's input back and forth.
inline constexpr const char* INJECTING_PROPERTY = "_TAV_INJECTING";

class XConnection {
 public:
  // Nothing when the server cannot be reached; an empty name means $DISPLAY.
  static std::unique_ptr<XConnection> open(const std::string& name = {});
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  _XDisplay* display() const { return display_; }
  // Errors counted since the last call (call after XSync to include every request sent).
  uint64_t take_errors();
  // The connection to the server is lost; every later call on it does nothing.
  bool broken();

 private:
  XConnection(_XDisplay* d, uint64_t token) : display_(d), token_(token) {}
  _XDisplay* display_;
  uint64_t token_;
};

}  // namespace tav_engine::input
