// Something to look at on the demo host's screen: a moving block over a still pattern, on the
// root window of $DISPLAY, until the program is stopped. What windows uncover as they close or move
// is painted again (the root window's own background would show there otherwise).
#include <X11/Xlib.h>

#include <chrono>
#include <cstdio>
#include <thread>

int main() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "tav-demo-screen: нет соединения с экраном\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  const int w = DisplayWidth(d, DefaultScreen(d)), h = DisplayHeight(d, DefaultScreen(d));
  XSelectInput(d, root, ExposureMask);
  GC gc = XCreateGC(d, root, 0, nullptr);
  auto fill = [&](int x, int y, int fw, int fh, unsigned long rgb) {
    XSetForeground(d, gc, rgb);
    XFillRectangle(d, root, gc, x, y, static_cast<unsigned>(fw), static_cast<unsigned>(fh));
  };
  int x = 0, dx = 6;
  auto scene = [&] {
    fill(0, 0, w, h, 0x1E3A5F);
    for (int i = 0; i < 8; ++i)
      fill(40 + i * (w - 80) / 8, 40, (w - 80) / 8 - 10, 60, 0x3060A0 + i * 0x101010);
    fill(x, h / 2 - 60, 120, 120, 0xF0A020);
  };
  scene();
  for (;;) {
    bool exposed = false;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      exposed = exposed || e.type == Expose;
    }
    if (exposed) scene();
    fill(x, h / 2 - 60, 120, 120, 0x1E3A5F);
    x += dx;
    if (x < 0 || x + 120 > w) dx = -dx, x += 2 * dx;
    fill(x, h / 2 - 60, 120, 120, 0xF0A020);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
}
