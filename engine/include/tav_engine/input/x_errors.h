#pragma once
// X protocol errors of one of our own display connections are counted here instead of reaching
// Xlib's default handler, which would end the process; a lost connection marks it broken instead
// of ending the process. Errors of other connections go on to the handlers installed before.
#include <cstdint>
#include <string>

struct _XDisplay;

namespace tav_engine::input {

class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* display);
  ~XErrorTrap();
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  // Errors counted since the last call (call after XSync to include every request sent).
  uint64_t take();
  // A short description of the latest error ("request 142.2, error 2"), empty when none.
  std::string last();
  // The connection to the server is lost; every later call on it does nothing.
  bool broken();

 private:
  _XDisplay* display_;
};

}  // namespace tav_engine::input
