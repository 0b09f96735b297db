#include "tav_engine/input/x_connection.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>

#include <map>
#include <mutex>
#include <utility>

namespace tav_engine::input {
namespace {

struct Seen {
  uint64_t token = 0;
  uint64_t errors = 0;
  bool broken = false;
};

// Never destroyed: threads that live as long as the process (the clipboard's) still ask about their
// connection while the process exits.
std::mutex& g_mu = *new std::mutex;
std::map<Display*, Seen>& g_tracked = *new std::map<Display*, Seen>;
uint64_t g_next_token = 0;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previous_io = nullptr;
std::once_flag g_installed;

// The extension libraries keep, per extension, one list of the process's connections, which gains
// an entry when a connection first uses the extension (and the generic-event extension's list one
// more) and loses it when the connection closes. A close on one thread while another thread's
// connection used an extension for the first time had the library write into entries the close
// had freed, which corrupted the heap. So a connection sets up every extension the program uses
// while it opens, opening and closing take turns under this lock, and afterwards connections only
// look their entries up.
std::mutex& g_open_close = *new std::mutex;

void set_up_extensions(Display* d) {
  int event_base, error_base, major, minor;
  XRRQueryExtension(d, &event_base, &error_base);
  XFixesQueryExtension(d, &event_base, &error_base);
  XDamageQueryExtension(d, &event_base, &error_base);
  XShmQueryExtension(d);
  XRenderQueryExtension(d, &event_base, &error_base);
  XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
  XExtensionVersion* xi = XGetExtensionVersion(d, INAME);
  if (xi && xi != reinterpret_cast<XExtensionVersion*>(NoSuchExtension)) XFree(xi);
}

int on_error(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_tracked.find(d);
    if (it != g_tracked.end()) {
      ++it->second.errors;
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

// Called after the handler above returned for one of our connections; returning keeps the process.
void on_io_exit(Display* d, void*) {
  mark_broken(d);
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name) {
  std::call_once(g_installed, [] {
    // Several threads each own an X connection (capture, injector, viewer): Xlib's shared state
    // must be locked, which it does only when told so before its first use.
    XInitThreads();
    g_previous = XSetErrorHandler(on_error);
    g_previous_io = XSetIOErrorHandler(on_io_error);
  });
  std::lock_guard turn(g_open_close);
  Display* d = XOpenDisplay(name.empty() ? nullptr : name.c_str());
  if (!d) return nullptr;
  uint64_t token;
  {
    std::lock_guard lock(g_mu);
    token = ++g_next_token;
    g_tracked[d] = Seen{token};
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  set_up_extensions(d);
  return std::unique_ptr<XConnection>(new XConnection(d, token));
}

XConnection::~XConnection() {
  {
    // Closing flushes what is queued: its errors, or a lost server, are still ours to absorb.
    std::lock_guard turn(g_open_close);
    XCloseDisplay(display_);
  }
  std::lock_guard lock(g_mu);
  auto it = g_tracked.find(display_);
  // A connection opened meanwhile at the same address belongs to someone else.
  if (it != g_tracked.end() && it->second.token == token_) g_tracked.erase(it);
}

uint64_t XConnection::take_errors() {
  std::lock_guard lock(g_mu);
  auto it = g_tracked.find(display_);
  return it == g_tracked.end() ? 0 : std::exchange(it->second.errors, 0);
}

bool XConnection::broken() {
  std::lock_guard lock(g_mu);
  auto it = g_tracked.find(display_);
  return it != g_tracked.end() && it->second.broken;
}

}  // namespace tav_engine::input
