#pragma once
// A display connection of a test's own: draws on the root window, moves and reads the pointer and
// finds the viewer's window. Xlib's macros (None, Bool) clash with gtest's names: include this header
// last. Moving the pointer needs the XTest library linked.
//
// The connection is opened and closed as the program's own are (XConnection), in turn with them:
// the test's threads open and close displays while the program's threads do, and the extension
// libraries' shared bookkeeping allows only one at a time. Its errors are absorbed there (a failed
// read is only a miss) without replacing the process's error handler.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tav_engine/input/x_connection.h"

namespace tav_test {

struct Desk {
 private:
  std::unique_ptr<tav_engine::input::XConnection> x_;

 public:
  Display* d = nullptr;
  explicit Desk(const std::string& name)
      : x_(tav_engine::input::XConnection::open(name)), d(x_ ? x_->display() : nullptr) {}
  ~Desk() {
    if (d && gc_) XFreeGC(d, gc_);
  }
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;

  Window root() const { return DefaultRootWindow(d); }
  // Fills a rectangle of the root window; the caller syncs when the picture is complete.
  void fill(int x, int y, int w, int h, unsigned long rgb) {
    if (!gc_) gc_ = XCreateGC(d, root(), 0, nullptr);
    XSetForeground(d, gc_, rgb);
    XFillRectangle(d, root(), gc_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  }
  // Fills a rectangle and waits until the server did it.
  void paint(int x, int y, int w, int h, unsigned long rgb) {
    fill(x, y, w, h, rgb);
    XSync(d, False);
  }
  // Moves the pointer as a user would and waits until the server did it.
  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
    XSync(d, False);
  }
  std::pair<int, int> pointer() const {
    Window r, c;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d, root(), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry};
  }
  // The mapped top-level window whose name begins with `prefix`: its rectangle on the screen.
  std::optional<XRectangle> window(const std::string& prefix = "Tavro") const {
    Window r, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, root(), &r, &parent, &kids, &n)) return std::nullopt;
    std::optional<XRectangle> found;
    for (unsigned i = 0; i < n && !found; ++i) {
      XTextProperty tp;
      if (XGetWMName(d, kids[i], &tp) && tp.value) {
        std::string name(reinterpret_cast<char*>(tp.value), tp.nitems);
        XFree(tp.value);
        XWindowAttributes a;
        if (name.rfind(prefix, 0) == 0 && XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable)
          found = XRectangle{static_cast<short>(a.x), static_cast<short>(a.y),
                             static_cast<unsigned short>(a.width), static_cast<unsigned short>(a.height)};
      }
    }
    if (kids) XFree(kids);
    return found;
  }

 private:
  GC gc_ = nullptr;
};

// Whether an injector's batch is under way: its mark stands on the root window, and input the user
// makes meanwhile counts as the injector's.
inline bool injector_marked(Display* d, Window root) {
  const Atom mark = XInternAtom(d, tav_engine::input::INJECTING_PROPERTY, False);
  Atom type = 0;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  XGetWindowProperty(d, root, mark, 0, 1, False, AnyPropertyType, &type, &format, &n, &after, &data);
  if (data) XFree(data);
  return type != 0;
}

}  // namespace tav_test
