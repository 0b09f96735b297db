/*
 * Opens an X display, keeps one graphics context on its root window, and uses both to paint
 * rectangles and to move the pointer through XTest. Each drawing or motion call ends with XSync,
 * so the server has handled it before the call returns.
 */
#include "x_client.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace tav_test {

struct XClient::Impl {
  Display* d = nullptr;
  GC gc = nullptr;
};

std::unique_ptr<XClient> XClient::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->d = XOpenDisplay(display.c_str());
  // If the display does not open, no XClient is built, so the destructor always has a display and
  // context to free.
  if (!impl->d) return nullptr;
  impl->gc = XCreateGC(impl->d, DefaultRootWindow(impl->d), 0, nullptr);
  return std::unique_ptr<XClient>(new XClient(std::move(impl)));
}

XClient::XClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

XClient::~XClient() {
  XFreeGC(impl_->d, impl_->gc);
  XCloseDisplay(impl_->d);
}

void XClient::fill(int x, int y, int w, int h, uint32_t rgb) {
  XSetForeground(impl_->d, impl_->gc, rgb);
  XFillRectangle(impl_->d, DefaultRootWindow(impl_->d), impl_->gc, x, y, static_cast<unsigned>(w),
                 static_cast<unsigned>(h));
  XSync(impl_->d, False);
}

void XClient::move_pointer(int x, int y) {
  XTestFakeMotionEvent(impl_->d, DefaultScreen(impl_->d), x, y, CurrentTime);
  XSync(impl_->d, False);
}

}  // namespace tav_test
