// Monitors and screen readers on X11: XRandR for the monitor list, XShm with XDamage as the
// change-tracking reader, XGetImage as the plain one, XFixes for the cursor.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "tav_engine/common/counters.h"
#include "tav_engine/input/x_connection.h"
#include "tav_engine/win/grab.h"

namespace tav_engine::win {
namespace {

using input::XConnection;

Result<std::unique_ptr<XConnection>> connect() {
  auto c = XConnection::open();
  if (!c) return fail("нет связи с X-сервером");
  return c;
}

// The monitors the server lists now, in capture order.
std::vector<Monitor> monitors_of(Display* d) {
  std::vector<Monitor> list;
  int ev = 0, er = 0;
  if (!XRRQueryExtension(d, &ev, &er)) return list;
  int n = 0;
  XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
  for (int i = 0; info && i < n; ++i) {
    const XRRMonitorInfo& m = info[i];
    if (m.width <= 0 || m.height <= 0) continue;
    list.push_back({static_cast<uint64_t>(m.name), m.x, m.y, m.width, m.height, m.primary != 0});
  }
  if (info) XRRFreeMonitors(info);
  sort_monitors(list);
  return list;
}

// The change-tracking reader is made only for the rectangle the screen shows now: after a
// resolution change or with the monitor gone, making it again must fail, so that the grabber
// keeps the plain reader instead of reconnecting on every picture.
Result<void> still_fits(Display* d, uint32_t w, uint32_t h) {
  int64_t have_w = DisplayWidth(d, DefaultScreen(d));
  int64_t have_h = DisplayHeight(d, DefaultScreen(d));
  if (auto cap = CAPTURED.get()) {
    const auto list = monitors_of(d);
    auto it =
        std::find_if(list.begin(), list.end(), [&](const Monitor& m) { return m.handle == cap->handle; });
    if (it == list.end()) return fail("монитор не найден среди выходов видеокарты");
    have_w = it->width;
    have_h = it->height;
  }
  if (have_w != w || have_h != h) return fail(fmt::format("размер {}x{} вместо {}x{}", have_w, have_h, w, h));
  return {};
}

// A picture format we copy as it is: 32-bit pixels, blue in the lowest byte.
bool bgra_layout(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

// One connection, the captured monitor's rectangle and the cursor reader shared by both readers.
class XReader : public ScreenSource {
 protected:
  XReader(std::unique_ptr<XConnection> c, uint32_t w, uint32_t h) : conn_(std::move(c)), w_(w), h_(h) {
    d_ = conn_->display();
    root_ = DefaultRootWindow(d_);
    if (auto cap = CAPTURED.get()) {
      left_ = static_cast<int>(cap->left);
      top_ = static_cast<int>(cap->top);
    }
    int ev = 0, er = 0;
    fixes_ = XFixesQueryExtension(d_, &ev, &er);
  }

 public:
  std::optional<CursorImage> cursor() override {
    if (!fixes_ || conn_->broken()) return std::nullopt;
    XFixesCursorImage* ci = XFixesGetCursorImage(d_);
    if (!ci) return std::nullopt;
    CursorImage c;
    c.x = ci->x;
    c.y = ci->y;
    c.w = ci->width;
    c.h = ci->height;
    c.xhot = ci->xhot;
    c.yhot = ci->yhot;
    c.serial = ci->cursor_serial;
    c.argb.resize(size_t{c.w} * c.h);
    for (size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<uint32_t>(ci->pixels[i]);
    XFree(ci);
    return c;
  }

 protected:
  Result<void> alive() {
    if (conn_->broken()) return fail("связь с X-сервером потеряна");
    return {};
  }

  std::unique_ptr<XConnection> conn_;
  Display* d_ = nullptr;
  Window root_ = 0;
  int left_ = 0;
  int top_ = 0;
  uint32_t w_;
  uint32_t h_;
  bool fixes_ = false;
};

// Shared-memory reads of the rows the server reported drawing on.
class ShmReader final : public XReader {
 public:
  static Result<std::unique_ptr<ScreenSource>> open(uint32_t w, uint32_t h) {
    auto c = connect();
    if (!c) return fail(c.error());
    std::unique_ptr<ShmReader> r(new ShmReader(std::move(*c), w, h));
    if (auto ok = r->init(); !ok) return fail(ok.error());
    return std::unique_ptr<ScreenSource>(std::move(r));
  }

  ~ShmReader() override {
    if (damage_) XDamageDestroy(d_, damage_);
    if (region_) XFixesDestroyRegion(d_, region_);
    if (attached_) XShmDetach(d_, &shm_);
    if (img_) {
      img_->data = nullptr;
      XDestroyImage(img_);
    }
    if (shm_.shmaddr && shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
    XSync(d_, False);
  }

  Result<std::optional<std::vector<Area>>> changes() override {
    if (auto ok = alive(); !ok) return fail(ok.error());
    bool damaged = false;
    while (XPending(d_) > 0) {
      XEvent ev;
      XNextEvent(d_, &ev);
      if (ev.type == damage_event_ + XDamageNotify) damaged = true;
    }
    // Taken before the rows are read, so that drawing during the read is reported next time.
    if (first_) {
      first_ = false;
      XDamageSubtract(d_, damage_, None, None);
      return std::optional<std::vector<Area>>();
    }
    std::vector<Area> out;
    if (!damaged) return std::optional(out);
    XDamageSubtract(d_, damage_, None, region_);
    int n = 0;
    XRectangle* r = XFixesFetchRegion(d_, region_, &n);
    if (conn_->take_errors() > 0 || !r) {
      if (r) XFree(r);
      if (auto ok = alive(); !ok) return fail(ok.error());
      return fail("XFixesFetchRegion: сервер отказал");
    }
    for (int i = 0; i < n; ++i) out.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    XFree(r);
    return std::optional(out);
  }

  // The only events this connection asks for are the damage notices: anything that arrives on
  // it means drawing (or an error, which the next grab reads and reports).
  std::optional<bool> wait_change(uint64_t timeout_us) override {
    if (conn_->broken() || XEventsQueued(d_, QueuedAfterFlush) > 0) return true;
    pollfd pfd{ConnectionNumber(d_), POLLIN, 0};
    const timespec ts{static_cast<time_t>(timeout_us / 1'000'000),
                      static_cast<long>(timeout_us % 1'000'000) * 1000};
    return ppoll(&pfd, 1, &ts, nullptr) > 0;
  }

  Result<void> read(uint32_t first, uint32_t end) override {
    if (auto ok = alive(); !ok) return fail(ok.error());
    if (first >= end || end > h_) return fail("XShmGetImage: строки вне экрана");
    // A header for the rows alone, over the same segment: the server writes them in place.
    XImage rows = *img_;
    rows.height = static_cast<int>(end - first);
    rows.data = img_->data + size_t{first} * static_cast<size_t>(img_->bytes_per_line);
    if (!XShmGetImage(d_, root_, &rows, left_, top_ + static_cast<int>(first), AllPlanes) ||
        conn_->take_errors() > 0) {
      if (auto ok = alive(); !ok) return fail(ok.error());
      return fail("XShmGetImage: сервер отказал");
    }
    return {};
  }

  std::span<const uint8_t> picture() const override {
    return {reinterpret_cast<const uint8_t*>(img_->data), pitch() * h_};
  }
  size_t pitch() const override { return static_cast<size_t>(img_->bytes_per_line); }

 private:
  ShmReader(std::unique_ptr<XConnection> c, uint32_t w, uint32_t h) : XReader(std::move(c), w, h) {}

  Result<void> init() {
    int er = 0;
    if (auto fits = still_fits(d_, w_, h_); !fits) return fits;
    if (!XShmQueryExtension(d_)) return fail("нет расширения MIT-SHM");
    if (!XDamageQueryExtension(d_, &damage_event_, &er)) return fail("нет расширения DAMAGE");
    if (!fixes_) return fail("нет расширения XFIXES");
    const int screen = DefaultScreen(d_);
    img_ = XShmCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)),
                           ZPixmap, nullptr, &shm_, w_, h_);
    if (!img_) return fail("XShmCreateImage: не удалось");
    if (!bgra_layout(img_))
      return fail(fmt::format("формат пикселей {} бит не поддерживается", img_->bits_per_pixel));
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img_->bytes_per_line) * h_, IPC_CREAT | 0600);
    if (shm_.shmid < 0) return fail(fmt::format("shmget: {}", std::strerror(errno)));
    shm_.shmaddr = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    img_->data = shm_.shmaddr;
    shm_.readOnly = False;
    const bool mapped = shm_.shmaddr != reinterpret_cast<char*>(-1);
    attached_ = mapped && XShmAttach(d_, &shm_);
    XSync(d_, False);
    shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides let go
    if (!mapped) {
      img_->data = nullptr;
      return fail(fmt::format("shmat: {}", std::strerror(errno)));
    }
    if (!attached_ || conn_->take_errors() > 0) {
      attached_ = false;
      return fail("XShmAttach: сервер отказал");
    }
    region_ = XFixesCreateRegion(d_, nullptr, 0);
    damage_ = XDamageCreate(d_, root_, XDamageReportNonEmpty);
    XSync(d_, False);
    if (conn_->take_errors() > 0) return fail("XDamageCreate: сервер отказал");
    return {};
  }

  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
  Damage damage_ = 0;
  XserverRegion region_ = 0;
  int damage_event_ = 0;
  bool first_ = true;
};

// A fresh XGetImage of the rows asked for on every read. The part of the rectangle that the
// screen no longer covers (after a resolution change) reads as black, as a copy from the screen
// would.
class PlainReader final : public XReader {
 public:
  static Result<std::unique_ptr<ScreenSource>> open(uint32_t w, uint32_t h) {
    auto c = connect();
    if (!c) return fail(c.error());
    return std::unique_ptr<ScreenSource>(new PlainReader(std::move(*c), w, h));
  }

  Result<std::optional<std::vector<Area>>> changes() override { return std::optional<std::vector<Area>>(); }

  Result<void> read(uint32_t first, uint32_t end) override {
    if (auto ok = alive(); !ok) return fail(ok.error());
    if (first >= end || end > h_) return fail("XGetImage: строки вне экрана");
    Window root_ret;
    int gx, gy;
    unsigned sw = 0, sh = 0, border, depth;
    if (!XGetGeometry(d_, root_, &root_ret, &gx, &gy, &sw, &sh, &border, &depth)) {
      if (auto ok = alive(); !ok) return fail(ok.error());
      return fail("XGetGeometry: сервер отказал");
    }
    const size_t row = size_t{w_} * 4;
    const int64_t top = int64_t{top_} + first, bottom = int64_t{top_} + end;
    const int64_t x0 = std::max<int64_t>(left_, 0), y0 = std::max<int64_t>(top, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{left_} + w_, sw), y1 = std::min<int64_t>(bottom, sh);
    const bool whole = x0 == left_ && y0 == top && x1 == int64_t{left_} + w_ && y1 == bottom;
    if (!whole) std::fill(pixels_.begin() + first * row, pixels_.begin() + end * row, 0);
    if (x1 <= x0 || y1 <= y0) return {};
    XImage* img =
        XGetImage(d_, root_, static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                  static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    conn_->take_errors();
    if (!img) return fail("XGetImage: сервер отказал");
    const bool ok = bgra_layout(img);
    const size_t dx = static_cast<size_t>(x0 - left_) * 4;
    for (int64_t y = y0; ok && y < y1; ++y)
      std::memcpy(&pixels_[static_cast<size_t>(y - top_) * row + dx],
                  img->data + static_cast<size_t>(y - y0) * img->bytes_per_line,
                  static_cast<size_t>(x1 - x0) * 4);
    const int bits = img->bits_per_pixel;
    XDestroyImage(img);
    if (!ok) return fail(fmt::format("XGetImage: формат пикселей {} бит не поддерживается", bits));
    return {};
  }

  std::span<const uint8_t> picture() const override { return pixels_; }
  size_t pitch() const override { return size_t{w_} * 4; }

 private:
  PlainReader(std::unique_ptr<XConnection> c, uint32_t w, uint32_t h)
      : XReader(std::move(c), w, h), pixels_(size_t{w} * h * 4) {}
  std::vector<uint8_t> pixels_;
};

}  // namespace

SourceFactory x11_sources() {
  return {ShmReader::open, PlainReader::open};
}

std::vector<Monitor> all_monitors() {
  // A connection of the asking thread's own, closed before the answer returns.
  auto conn = XConnection::open();
  if (!conn) return {};
  return monitors_of(conn->display());
}

Result<std::pair<uint32_t, uint32_t>> screen_size() {
  const auto list = all_monitors();
  if (!list.empty())
    return std::pair{static_cast<uint32_t>(list[0].width), static_cast<uint32_t>(list[0].height)};
  auto conn = XConnection::open();
  if (!conn) return fail("размер экрана неизвестен");
  Display* d = conn->display();
  const int w = DisplayWidth(d, DefaultScreen(d));
  const int h = DisplayHeight(d, DefaultScreen(d));
  if (w <= 0 || h <= 0) return fail("размер экрана неизвестен");
  return std::pair{static_cast<uint32_t>(w), static_cast<uint32_t>(h)};
}

}  // namespace tav_engine::win
