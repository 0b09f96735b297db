/*
 * Installs process-wide Xlib error and I/O error handlers once, and keeps a record per display
 * that an XErrorTrap has registered: the number of errors, the codes of the latest one, and
 * whether the connection was lost. Errors on displays nobody registered go to the handlers
 * installed before. The handlers and the trap's methods share one mutex-guarded map.
 */
#include "tav_engine/input/x_errors.h"

#include <X11/Xlib.h>
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <utility>

namespace tav_engine::input {
namespace {

struct Seen {
  uint64_t count = 0;
  std::string last;
  bool broken = false;
};

std::mutex g_mu;
std::map<Display*, Seen> g_tracked;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
std::once_flag g_installed;

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_tracked.find(d);
    if (it != g_tracked.end()) {
      ++it->second.count;
      // Only the latest error's codes are kept; count says how many came.
      it->second.last = fmt::format("request {}.{}, error {}", e->request_code, e->minor_code, e->error_code);
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

bool mark_broken(Display* d) {
  std::lock_guard lock(g_mu);
  auto it = g_tracked.find(d);
  if (it == g_tracked.end()) return false;
  it->second.broken = true;
  return true;
}

int on_io_error(Display* d) {
  if (mark_broken(d)) return 0;
  return g_previous_io ? g_previous_io(d) : 0;
}

// Called after the handler above returns for one of our connections: returning keeps the process.
void on_io_exit(Display* d, void*) {
  mark_broken(d);
}

}  // namespace

XErrorTrap::XErrorTrap(_XDisplay* display) : display_(display) {
  std::call_once(g_installed, [] {
    g_previous = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  {
    std::lock_guard lock(g_mu);
    // Registering overwrites any earlier record for the same display pointer, so it starts at zero
    // errors and not broken.
    g_tracked[display_] = {};
  }
  // Without this exit handler a lost server would end the process; with it the trap just reports
  // broken().
  XSetIOErrorExitHandler(display_, on_io_exit, nullptr);
}

XErrorTrap::~XErrorTrap() {
  std::lock_guard lock(g_mu);
  g_tracked.erase(display_);
}

uint64_t XErrorTrap::take() {
  std::lock_guard lock(g_mu);
  // Returns the count since the last take and resets it, so each error is reported once.
  return std::exchange(g_tracked[display_].count, 0);
}

bool XErrorTrap::broken() {
  std::lock_guard lock(g_mu);
  return g_tracked[display_].broken;
}

std::string XErrorTrap::last() {
  std::lock_guard lock(g_mu);
  return g_tracked[display_].last;
}

}  // namespace tav_engine::input
