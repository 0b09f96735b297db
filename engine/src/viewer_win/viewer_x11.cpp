// The viewer window on X11: an Xlib window on its own connection, driven by this thread's poll
// over the X connection and the request eventfd; pictures drawn with XRender (scaled smoothly),
// uploaded through shared memory where the server allows it.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <thread>
#include <tuple>
#include <utility>

#include "bands.h"
#include "core.h"
#include "injected.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/input/keys.h"
#include "tav_engine/input/x_connection.h"
#include "tav_engine/viewer_win/input_map.h"
#include "tav_engine/viewer_win/viewer.h"
#include "tav_engine/win/convert.h"

namespace tav_engine::viewer_win {
namespace {

using namespace std::chrono_literals;

// The window thread is taken for stuck when it has stayed away from its loop this long while it
// holds the keyboard, and the server meanwhile answered this many of the watchdog's own round trips
// (one per tick): time in which the server answers nobody is the server's delay, not ours. The
// server is then told to drop the window's connection, which releases the grab.
constexpr uint64_t kStuckUs = 2'000'000;
constexpr int kStuckAnswers = 15;
// The loop turns at least this often when idle (its poll's time-out); a heartbeat older than this
// is worth asking the server about.
constexpr uint64_t kQuietUs = 500'000;
// How long a window whose size is known waits to be mapped for the window manager to tell the size
// of its frame (asked for as the window is made, the answer normally long there): without it the
// frame is not centred, though the window still lies where it will stay.
constexpr uint64_t kFrameWaitUs = 500'000;
// How long the window waits for its size from the host (its screen, or the first picture) before
// it appears all the same, sized for a screen like its own monitor: a host that tells neither still
// leaves the operator a window saying that the picture is awaited, not just the toolbar.
constexpr uint64_t kSizeWaitUs = 5'000'000;
// What the window shows until the first picture comes.
constexpr std::string_view kWaiting = "Ожидаю изображение…";

using Kind = detail::InjectedInput::Kind;

Kind raw_kind(int xi_type) {
  switch (xi_type) {
    case XI_RawKeyPress:
      return Kind::KeyDown;
    case XI_RawKeyRelease:
      return Kind::KeyUp;
    case XI_RawButtonPress:
      return Kind::ButtonDown;
    case XI_RawButtonRelease:
      return Kind::ButtonUp;
    default:
      return Kind::PointerMove;
  }
}

std::optional<uint16_t> usage_of_keycode(unsigned keycode) {
  if (keycode < 8) return std::nullopt;
  auto scan = input::evdev_to_win_scan(static_cast<uint16_t>(keycode - 8));
  if (!scan) return std::nullopt;
  return input::win_scan_to_hid(scan->scan, scan->extended);
}

// Whether thread `tid` of this process is blocked in a call that waits for a file to be readable or
// writable, or reads or writes one: the window thread waits so only for its X connection (its own
// poll turns the loop 4 times a second). Not when it runs, sleeps or waits for a lock.
bool waits_for_io(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return false;  // "running", or no such thread
  static constexpr long kIo[] = {
#ifdef SYS_poll
      SYS_poll,
#endif
#ifdef SYS_select
      SYS_select,
#endif
      SYS_ppoll,   SYS_pselect6, SYS_read,   SYS_readv,  SYS_recvfrom,
      SYS_recvmsg, SYS_write,    SYS_writev, SYS_sendto, SYS_sendmsg};
  return std::find(std::begin(kIo), std::end(kIo), nr) != std::end(kIo);
}

// How long thread `tid` of this process has waited, in all, for a processor while it could run, in
// µs (0 when the kernel does not say). A thread starved on a loaded machine is slow, not stuck.
uint64_t waited_for_cpu_us(pid_t tid) {
  if (tid <= 0) return 0;
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  uint64_t on_cpu_ns = 0, waiting_ns = 0;
  if (!(f >> on_cpu_ns >> waiting_ns)) return 0;
  return waiting_ns / 1000;
}

// Watches the window thread while it holds the keyboard: a thread that stops turning its loop
// must not leave the operator without a keyboard. A thread that waits for a busy or stopped X
// server is not stuck: it goes on as soon as the server answers. So the watchdog counts only the
// time in which the server answers its own round trips while the window thread stays away, and
// not while the window thread waits on its connection: the server serves its clients in turn, and
// on a loaded machine it may answer the watchdog's empty round trips for seconds before it is
// through with the window's own drawing. `taken` is called, on the watchdog's thread, once the
// window has been taken away.
class Watchdog {
 public:
  Watchdog(std::string display, Window win, std::function<void()> taken)
      : display_(std::move(display)), win_(win), taken_(std::move(taken)) {
    thread_ = std::thread([this] { watch(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void beat() { heartbeat_.fetch_add(1); }
  // The window thread, once it runs its loop.
  void set_thread(pid_t tid) { tid_.store(tid); }
  void set_grabbed(bool g) {
    beat();
    grabbed_.store(g);
  }

 private:
  void watch() {
    // The watchdog's own connection, opened when first needed: for its round trips and for
    // dropping the window's connection.
    std::unique_ptr<input::XConnection> own;
    uint64_t seen = heartbeat_.load(), since = common::now_us();
    uint64_t waited = waited_for_cpu_us(tid_.load());
    int answered = 0;
    const auto restart = [&] {
      since = common::now_us();
      waited = waited_for_cpu_us(tid_.load());
      answered = 0;
    };
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 100ms, [&] { return stop_; })) {
      const uint64_t beat = heartbeat_.load();
      if (beat != seen || !grabbed_.load()) {
        seen = beat;
        restart();
        continue;
      }
      if (common::now_us() - since < kQuietUs) continue;
      // No lock is held while the server is asked, so that the owner can always stop us; a server
      // that does not answer keeps us here as it keeps the window thread.
      lock.unlock();
      if (!own) own = input::XConnection::open(display_);
      bool ok = false;
      if (own) {
        XSync(own->display(), False);
        ok = !own->broken();
      }
      lock.lock();
      if (!ok) {
        own.reset();  // a lost server ends the window's connection by itself
        continue;
      }
      if (stop_ || heartbeat_.load() != seen || !grabbed_.load()) continue;
      const pid_t tid = tid_.load();
      if (tid > 0 && waits_for_io(tid)) {
        restart();
        continue;
      }
      // Time the thread spent waiting for a processor is the machine's delay, not the thread's.
      const uint64_t waited_now = waited_for_cpu_us(tid);
      const uint64_t starved = waited_now > waited ? waited_now - waited : 0;
      const uint64_t away = common::now_us() - since;
      if (++answered < kStuckAnswers || away < kStuckUs + starved) continue;
      grabbed_.store(false);
      common::diag("окно просмотра не отвечает: клавиатура возвращена");
      // The server drops the window's connection and with it releases the grabs.
      XKillClient(own->display(), win_);
      XSync(own->display(), False);
      // The window is gone now, whenever its thread comes back: its owner learns it at once.
      lock.unlock();
      if (taken_) taken_();
      lock.lock();
    }
  }

  std::string display_;
  Window win_;
  std::function<void()> taken_;
  std::atomic<bool> grabbed_{false};
  std::atomic<pid_t> tid_{0};
  std::atomic<uint64_t> heartbeat_{0};  // advanced on every turn of the window thread's loop
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Uploads pictures as BGRA into server-side pictures without waiting for the server. With shared
// memory the picture is converted straight into memory the server reads: pixmaps in shared
// memory where the server offers them (the drawing reads them in place, no copy on either side),
// else shared images put into a pixmap. Each of the two buffers is written again only when the
// server is done with it (UploadRing). Without shared memory, a plain put of a buffer of ours.
class Uploader {
 public:
  explicit Uploader(input::XConnection& x) : x_(x), d_(x.display()) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (XShmQueryVersion(d_, &major, &minor, &pixmaps))
      mode_ = pixmaps && XShmPixmapFormat(d_) == ZPixmap ? Mode::ShmPixmaps : Mode::ShmImages;
    format_ = XRenderFindStandardFormat(d_, PictStandardRGB24);
  }
  ~Uploader() { release(); }

  // Memory for a w x h BGRA picture that differs from the picture begun before in the parts
  // `changed`, and the parts of it that must be written (those the buffer lacks). The buffers are
  // made anew when the size changes. Nothing while the server still reads every buffer, or when
  // nothing could be made.
  struct Upload {
    std::span<uint8_t> memory;
    detail::Areas stale;
  };
  std::optional<Upload> begin(uint64_t w, uint64_t h, const detail::Areas& changed) {
    if (!format_) return std::nullopt;
    if (w != w_ || h != h_) {
      release();
      if (!create(w, h)) return std::nullopt;
      stale_ = detail::StaleAreas(mode_ == Mode::Plain ? 1 : kBuffers, w, h);
    }
    stale_.changed(changed);
    const size_t len = size_t{4} * w_ * h_;
    if (mode_ == Mode::Plain) {
      bgra_.resize(len);
      return Upload{std::span(bgra_), stale_.take(0)};
    }
    auto b = ring_.writable();
    if (!b) return std::nullopt;
    next_ = *b;
    return Upload{std::span(slots_[next_].data, len), stale_.take(next_)};
  }

  // The picture begun last is complete: the server picture that shows it. Only the parts
  // `changed` differ from the picture before, and only they are put where a put is needed.
  Picture commit(const detail::Areas& changed) {
    switch (mode_) {
      case Mode::ShmPixmaps:
        shown_ = next_;
        ring_.read(next_, true);
        return slots_[next_].picture;
      case Mode::ShmImages:
        for (const detail::Area& a : changed)
          XShmPutImage(d_, pixmap_, gc_, slots_[next_].image, col(a.left), row(a.rows.first), col(a.left),
                       row(a.rows.first), cols(a), rows(a), False);
        ring_.read(next_, true);
        return picture_;
      case Mode::Plain:
        if (XImage* img =
                XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(bgra_.data()), w_, h_, 32, static_cast<int>(4 * w_))) {
          for (const detail::Area& a : changed)
            XPutImage(d_, pixmap_, gc_, img, col(a.left), row(a.rows.first), col(a.left), row(a.rows.first),
                      cols(a), rows(a));
          img->data = nullptr;  // the pixels stay ours
          XDestroyImage(img);
        }
        return picture_;
    }
    return None;
  }

  // The server picture of the picture on screen, for a redraw.
  Picture on_screen() {
    if (mode_ != Mode::ShmPixmaps) return picture_;
    if (!shown_) return None;
    ring_.read(*shown_, true);
    return slots_[*shown_].picture;
  }

  // The number of a marker to send now (see UploadRing), and the marker's return.
  uint64_t marker(std::optional<uint64_t> picture) { return ring_.marker(picture); }
  void answered(uint64_t m) {
    for (uint64_t id : ring_.answered(m)) detail::note_shown(id);
  }

 private:
  enum class Mode { ShmPixmaps, ShmImages, Plain };
  static constexpr size_t kBuffers = 2;

  int row(uint64_t r) const { return static_cast<int>(std::min<uint64_t>(r, h_)); }
  int col(uint64_t c) const { return static_cast<int>(std::min<uint64_t>(c, w_)); }
  unsigned rows(const detail::Area& a) const {
    return static_cast<unsigned>(std::max(row(a.rows.end) - row(a.rows.first), 0));
  }
  unsigned cols(const detail::Area& a) const {
    return static_cast<unsigned>(std::max(col(a.right) - col(a.left), 0));
  }

  struct Slot {
    XShmSegmentInfo info{};
    bool attached = false;
    uint8_t* data = nullptr;
    XImage* image = nullptr;  // describes the segment's layout (and is put from, with images)
    Pixmap pixmap = None;     // with pixmaps in shared memory
    Picture picture = None;
  };

  Picture make_picture(Pixmap p) {
    XRenderPictureAttributes pa{};
    pa.repeat = RepeatPad;  // smooth scaling must not blend the edges with nothing
    Picture pic = XRenderCreatePicture(d_, p, format_, CPRepeat, &pa);
    XRenderSetPictureFilter(d_, pic, const_cast<char*>(FilterBilinear), nullptr, 0);
    return pic;
  }

  // Makes the buffers; a server that refuses shared memory (or its pixmaps) gets the next mode.
  bool create(uint64_t w, uint64_t h) {
    w_ = static_cast<unsigned>(w);
    h_ = static_cast<unsigned>(h);
    for (;;) {
      bool ok = true;
      if (mode_ != Mode::Plain) {
        slots_.resize(kBuffers);
        for (Slot& s : slots_) ok = ok && attach(s);
      }
      if (ok && mode_ != Mode::ShmPixmaps) {
        pixmap_ = XCreatePixmap(d_, DefaultRootWindow(d_), w_, h_, 24);
        gc_ = XCreateGC(d_, pixmap_, 0, nullptr);
        picture_ = make_picture(pixmap_);
      }
      XSync(d_, False);
      if (ok && x_.take_errors() == 0) return true;
      const Mode failed = mode_;
      release();
      if (failed == Mode::Plain) return false;
      mode_ = failed == Mode::ShmPixmaps ? Mode::ShmImages : Mode::Plain;
      w_ = static_cast<unsigned>(w);
      h_ = static_cast<unsigned>(h);
    }
  }

  bool attach(Slot& s) {
    s.image =
        XShmCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, nullptr, &s.info, w_, h_);
    if (!s.image || s.image->bytes_per_line != static_cast<int>(4 * w_)) return false;
    s.info.shmid = shmget(IPC_PRIVATE, size_t{4} * w_ * h_, IPC_CREAT | 0600);
    if (s.info.shmid < 0) return false;
    void* at = shmat(s.info.shmid, nullptr, 0);
    // The segment goes away with its last user; the server keeps it while attached.
    shmctl(s.info.shmid, IPC_RMID, nullptr);
    if (at == reinterpret_cast<void*>(-1)) return false;
    s.data = static_cast<uint8_t*>(at);
    s.info.shmaddr = s.image->data = reinterpret_cast<char*>(at);
    s.info.readOnly = False;
    s.attached = XShmAttach(d_, &s.info);
    if (!s.attached) return false;
    if (mode_ == Mode::ShmPixmaps) {
      s.pixmap = XShmCreatePixmap(d_, DefaultRootWindow(d_), s.info.shmaddr, &s.info, w_, h_, 24);
      s.picture = make_picture(s.pixmap);
    }
    return true;
  }

  void release() {
    for (Slot& s : slots_) {
      if (s.picture) XRenderFreePicture(d_, s.picture);
      if (s.pixmap) XFreePixmap(d_, s.pixmap);
      if (s.attached) XShmDetach(d_, &s.info);
    }
    if (picture_) XRenderFreePicture(d_, picture_);
    if (gc_) XFreeGC(d_, gc_);
    if (pixmap_) XFreePixmap(d_, pixmap_);
    // The server lets go of the segments before they are unmapped.
    XSync(d_, False);
    x_.take_errors();
    for (Slot& s : slots_) {
      if (s.image) {
        s.image->data = nullptr;
        XDestroyImage(s.image);
      }
      if (s.data) shmdt(s.data);
    }
    slots_.clear();
    for (uint64_t id : ring_.settled()) detail::note_shown(id);
    shown_.reset();
    picture_ = None;
    gc_ = nullptr;
    pixmap_ = None;
    w_ = h_ = 0;
  }

  input::XConnection& x_;
  Display* d_;
  Mode mode_ = Mode::Plain;
  XRenderPictFormat* format_ = nullptr;
  unsigned w_ = 0, h_ = 0;
  std::vector<Slot> slots_;
  detail::UploadRing ring_{kBuffers};
  detail::StaleAreas stale_{kBuffers, 0, 0};
  size_t next_ = 0;              // the buffer begun last
  std::optional<size_t> shown_;  // the buffer on screen (pixmaps in shared memory)
  std::vector<uint8_t> bgra_;    // the upload without shared memory
  Pixmap pixmap_ = None;         // the upload's pixmap (shared images, plain)
  GC gc_ = nullptr;
  Picture picture_ = None;
};

class XViewer {
 public:
  XViewer(input::XConnection& x, InputSink sink, std::function<void(WindowEnd)> on_close)
      : x_(x), d_(x.display()), sink_(std::move(sink)), on_close_(std::move(on_close)), uploader_(x) {}

  ~XViewer() {
    // Every way out lets go of the keyboard.
    ungrab();
    watchdog_.reset();
    if (win_pic_) XRenderFreePicture(d_, win_pic_);
    if (win_ && !destroyed_) XDestroyWindow(d_, win_);
    XSync(d_, False);
  }

  bool create(const std::string& title) {
    int event_base, error_base;
    if (!XRenderQueryExtension(d_, &event_base, &error_base) || !box_->ok()) return false;
    root_ = DefaultRootWindow(d_);
    for (auto [atom, name] : std::initializer_list<std::pair<Atom*, const char*>>{
             {&wm_protocols_, "WM_PROTOCOLS"},
             {&wm_delete_, "WM_DELETE_WINDOW"},
             {&net_wm_name_, "_NET_WM_NAME"},
             {&utf8_, "UTF8_STRING"},
             {&net_wm_state_, "_NET_WM_STATE"},
             {&net_fullscreen_, "_NET_WM_STATE_FULLSCREEN"},
             {&net_active_, "_NET_ACTIVE_WINDOW"},
             {&net_workarea_, "_NET_WORKAREA"},
             {&net_frame_, "_NET_FRAME_EXTENTS"},
             {&net_wm_check_, "_NET_SUPPORTING_WM_CHECK"},
             {&net_request_frame_, "_NET_REQUEST_FRAME_EXTENTS"},
             {&drawn_, "_TAVRO_VIEWER_DRAWN"}})
      *atom = XInternAtom(d_, name, False);

    XSetWindowAttributes wa{};
    wa.background_pixmap = None;  // every exposed pixel is painted by us: no flicker
    wa.event_mask = ExposureMask | StructureNotifyMask | FocusChangeMask | PointerMotionMask |
                    ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PropertyChangeMask;
    // Mapped only once its size is known (take_size): until then the window has none of its own.
    win_ = XCreateWindow(d_, root_, 0, 0, 1, 1, 0, CopyFromParent, InputOutput, CopyFromParent,
                         CWBackPixmap | CWEventMask, &wa);
    XSetWMProtocols(d_, win_, &wm_delete_, 1);
    XChangeProperty(d_, win_, net_wm_name_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(d_, win_, XA_WM_NAME, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint cls{const_cast<char*>("tavro-viewer"), const_cast<char*>("TavroViewer")};
    XSetClassHint(d_, win_, &cls);
    XWindowAttributes attrs{};
    XGetWindowAttributes(d_, win_, &attrs);
    visual_ = attrs.visual;
    depth_ = attrs.depth;
    win_format_ = XRenderFindVisualFormat(d_, attrs.visual);
    if (!win_format_) return false;  // a visual XRender cannot draw into
    win_pic_ = XRenderCreatePicture(d_, win_, win_format_, 0, nullptr);
    Bool detectable;
    XkbSetDetectableAutoRepeat(d_, True, &detectable);  // repeats come as presses without releases
    watch_injection();
    adopt_above();
    // The frame's size, for centring the framed window before it is mapped.
    if (window_manager_runs()) ask_window_manager(net_request_frame_, {});
    XSync(d_, False);
    if (x_.take_errors() > 0 || !win_pic_) return false;
    watchdog_ =
        std::make_unique<Watchdog>(DisplayString(d_), win_, [this] { tell(WindowEnd::Unresponsive); });
    return true;
  }

  std::shared_ptr<detail::Mailbox> mailbox() const { return box_; }

  void loop() {
    pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {box_->fd(), POLLIN, 0}};
    watchdog_->set_thread(static_cast<pid_t>(syscall(SYS_gettid)));
    while (!destroyed_ && !x_.broken()) {
      watchdog_->beat();
      grab();
      while (!destroyed_ && XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        handle(ev);
        watchdog_->beat();
      }
      if (destroyed_ || x_.broken()) break;
      // One redraw for a whole batch of exposures, resizes and panning moves.
      if (std::exchange(dirty_, false)) redraw();
      int wait_ms = 250;
      if (!sized_ && common::now_us() >= size_due_) take_size(0, 0);
      if (map_due_) {
        const uint64_t now = common::now_us();
        if (now >= *map_due_)
          map_window();
        else
          wait_ms = static_cast<int>(std::min<uint64_t>(250, (*map_due_ - now) / 1000 + 1));
      }
      XFlush(d_);
      if (poll(fds, 2, wait_ms) < 0 && errno != EINTR) break;
      if (fds[1].revents & POLLIN) requests(box_->take());
    }
    if (x_.broken() && !closed_) {
      // The server dropped us: the window is gone as if the user had closed it (unless the
      // watchdog took it away and has said so).
      closed_ = true;
      destroyed_ = true;
      tell(WindowEnd::Closed);
    }
  }

 private:
  // The owner learns once how the window went; the watchdog's thread may tell it first.
  void tell(WindowEnd how) {
    if (!told_.exchange(true) && on_close_) on_close_(how);
  }

  void requests(uint32_t bits) {
    if (bits & detail::kClose) return close_window();
    if (bits & detail::kScreen)
      if (auto screen = detail::host_screen()) take_size(screen->w, screen->h);
    if (bits & detail::kShow) show_newest();
    if (bits & detail::kView) apply_view_settings();
    if (bits & detail::kFocus) take_focus();
    if (bits & detail::kAbove) adopt_above();
  }

  void handle(XEvent& ev) {
    switch (ev.type) {
      case GenericEvent:
        on_xi_event(ev.xcookie);
        break;
      case PropertyNotify:
        if (ev.xproperty.window == root_ && ev.xproperty.atom == injecting_)
          injected_.injecting(ev.xproperty.state == PropertyNewValue);
        // The window manager told the frame's size: a window waiting for it is mapped.
        if (ev.xproperty.window == win_ && ev.xproperty.atom == net_frame_ && map_due_) map_window();
        break;
      case Expose:
        if (ev.xexpose.count == 0) dirty_ = true;
        break;
      case ConfigureNotify:
        if (ev.xconfigure.window != win_) {
          // A window kept over the picture that changed its size is centred again.
          const auto over = detail::over_picture();
          if (std::ranges::find(over, ev.xconfigure.window) != over.end()) place_over_picture();
          break;
        }
        if (!map_sent_) break;  // its size is the one it will be mapped at
        if (ev.xconfigure.width != cw_ || ev.xconfigure.height != ch_) {
          cw_ = ev.xconfigure.width;
          ch_ = ev.xconfigure.height;
          dirty_ = true;
        }
        // Moved or resized (a window manager tells a move of the frame by a synthetic event).
        place_over_picture();
        break;
      case MapNotify:
        if (ev.xmap.window != win_) {
          if (const auto over = detail::over_picture(); std::ranges::find(over, ev.xmap.window) != over.end())
            place_over_picture();
          on_mapped(ev.xmap);
        } else if (!mapped_) {
          mapped_ = true;
          take_focus();
          // Without a window manager the windows kept above it go back on top of it; those kept
          // over the picture go there.
          adopt_above();
          // A window made to stay above it before it was mapped named an owner the window manager
          // did not know yet: told again just now, the owner raised once puts them above it.
          if (window_manager_runs()) XRaiseWindow(d_, win_);
        }
        break;
      case UnmapNotify:
        on_gone(ev.xunmap.window);
        break;
      case DestroyNotify:
        if (ev.xdestroywindow.window == win_)
          destroyed_ = true;
        else
          on_gone(ev.xdestroywindow.window);
        break;
      case ClientMessage:
        if (ev.xclient.message_type == wm_protocols_ && static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete_)
          close_window();
        if (ev.xclient.message_type == drawn_ && ev.xclient.window == win_ && ev.xclient.format == 32)
          on_marker(static_cast<uint64_t>(ev.xclient.data.l[0]));
        break;
      case MotionNotify:
        if (!injected_.user(Kind::PointerMove, 0)) break;
        if (NATIVE.load()) {
          pointer_x_ = ev.xmotion.x / static_cast<double>(std::max(cw_, 1));
          pointer_y_ = ev.xmotion.y / static_cast<double>(std::max(ch_, 1));
          // The picture follows the pointer: the position below counts over where it will be drawn.
          if (current_) map_.drawn(placement(*current_));
          dirty_ = true;
        }
        send(map_.move(ev.xmotion.x, ev.xmotion.y));
        break;
      case ButtonPress:
      case ButtonRelease:
        if (injected_.user(ev.type == ButtonPress ? Kind::ButtonDown : Kind::ButtonUp, ev.xbutton.button))
          on_button(ev.xbutton);
        break;
      case KeyPress:
      case KeyRelease:
        if (!injected_.user(ev.type == KeyPress ? Kind::KeyDown : Kind::KeyUp, ev.xkey.keycode)) break;
        if (auto usage = usage_of_keycode(ev.xkey.keycode)) send(map_.key(*usage, ev.type == KeyPress));
        break;
      case FocusIn:
        if (f_ok(ev.xfocus, true)) {
          if (!focused_) focus_since_ = common::now_us();
          focused_ = true;
          grab();
        }
        break;
      case FocusOut:
        if (f_ok(ev.xfocus, false)) {
          focused_ = false;
          for (const auto& in : map_.release_all()) send(in);
          injected_.keys_released();
          ungrab();
        }
        break;
      default:
        break;
    }
  }

  // Input that the host's injector on this display made must not go back to the host. XInput 2
  // tells which device each event came from (raw events reach the root window ahead of the event
  // they become, also during grabs); the injector holds a root property while it injects. An
  // event from an XTEST device while that property is set is the injector's, and so are the
  // server's repeats of a key it holds (see InjectedInput); other synthetic input (automation,
  // on-screen keyboards, shared keyboards) and real devices pass.
  void watch_injection() {
    injecting_ = XInternAtom(d_, input::INJECTING_PROPERTY, False);
    // The root's children too: dialogs that windows of ours open (see on_mapped).
    XSelectInput(d_, root_, PropertyChangeMask | SubstructureNotifyMask);
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, root_, injecting_, 0, 1, False, AnyPropertyType, &type, &format, &n, &after,
                           &data) == Success) {
      injected_.injecting(type != None);
      if (data) XFree(data);
    }
    int event_base, error_base, major = 2, minor = 2;
    if (!XQueryExtension(d_, "XInputExtension", &xi_opcode_, &event_base, &error_base) ||
        XIQueryVersion(d_, &major, &minor) != Success) {
      xi_opcode_ = -1;
      injected_.cannot_tell();
      return;
    }
    unsigned char raw[XIMaskLen(XI_LASTEVENT)] = {};
    for (int t : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease, XI_RawMotion})
      XISetMask(raw, t);
    unsigned char hierarchy[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(hierarchy, XI_HierarchyChanged);
    XIEventMask masks[2] = {{XIAllMasterDevices, sizeof raw, raw},
                            {XIAllDevices, sizeof hierarchy, hierarchy}};
    XISelectEvents(d_, root_, masks, 2);
    find_xtest_devices();
  }

  void find_xtest_devices() {
    std::set<int> xtest_devices;
    const Atom xtest = XInternAtom(d_, "XTEST Device", True);
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(d_, XIAllDevices, &n);
    for (int i = 0; info && i < n; ++i) {
      if (info[i].use == XIMasterPointer || info[i].use == XIMasterKeyboard) continue;
      bool is_xtest = false;
      if (xtest != None) {
        Atom type;
        int format;
        unsigned long count, after;
        unsigned char* data = nullptr;
        if (XIGetProperty(d_, info[i].deviceid, xtest, 0, 1, False, AnyPropertyType, &type, &format, &count,
                          &after, &data) == Success &&
            data) {
          is_xtest = count > 0 && data[0] != 0;
          XFree(data);
        }
      }
      const std::string name = info[i].name ? info[i].name : "";
      if (name.find(" XTEST ") != std::string::npos) is_xtest = true;
      if (is_xtest) xtest_devices.insert(info[i].deviceid);
    }
    if (info) XIFreeDeviceInfo(info);
    injected_.xtest_devices(std::move(xtest_devices));
    XSync(d_, False);
    x_.take_errors();
  }

  void on_xi_event(XGenericEventCookie& cookie) {
    if (cookie.extension != xi_opcode_ || !XGetEventData(d_, &cookie)) return;
    switch (cookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
      case XI_RawMotion: {
        const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
        injected_.raw(raw_kind(cookie.evtype), static_cast<unsigned>(raw->detail), raw->sourceid);
        break;
      }
      case XI_HierarchyChanged:
        find_xtest_devices();
        break;
      default:
        break;
    }
    XFreeEventData(d_, &cookie);
  }

  // Whether a focus event changes where keys go. Focus events about the pointer or inferiors
  // change nothing. Another client's grab takes the keys away as a focus loss does (ours cannot
  // be taken while we hold it); the end of a grab may bring them back. Our own grab made while
  // another window has the focus comes in as a focus gain, but gives none: counted, the viewer
  // would grab again each time it let go.
  bool f_ok(const XFocusChangeEvent& f, bool in) const {
    if (f.detail == NotifyPointer || f.detail == NotifyInferior) return false;
    if (in) return f.mode != NotifyGrab;
    return f.mode != NotifyGrab || !grabbed_;
  }

  void on_button(const XButtonEvent& b) {
    bool down = b.type == ButtonPress;
    switch (b.button) {
      case Button1:
        return send(map_.button(MouseButton::Left, down, b.x, b.y));
      case Button2:
        return send(map_.button(MouseButton::Middle, down, b.x, b.y));
      case Button3:
        return send(map_.button(MouseButton::Right, down, b.x, b.y));
      case 4:
        if (down) send(InputMap::wheel(1, 0));
        return;
      case 5:
        if (down) send(InputMap::wheel(-1, 0));
        return;
      case 6:
        if (down) send(InputMap::wheel(0, -1));
        return;
      case 7:
        if (down) send(InputMap::wheel(0, 1));
        return;
      default:
        return;
    }
  }

  void send(const std::optional<input::RemoteInput>& in) {
    if (in && sink_) sink_(*in);
  }

  // While the window has the focus it holds the keyboard, so that system shortcuts reach the
  // host; a grab refused because another client holds one is tried again on every loop turn.
  void grab() {
    if (grabbed_ || !focused_) return;
    if (XGrabKeyboard(d_, win_, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
      grabbed_ = true;
      watchdog_->set_grabbed(true);
    } else if (!grab_warned_ && common::now_us() - focus_since_ > 1'000'000) {
      grab_warned_ = true;
      common::diag("перехват клавиатуры не включён: Win и Alt+Tab останутся у оператора");
    }
  }
  void ungrab() {
    if (!grabbed_) return;
    grabbed_ = false;
    if (watchdog_) watchdog_->set_grabbed(false);
    XUngrabKeyboard(d_, CurrentTime);
    XFlush(d_);
  }

  void close_window() {
    if (closed_) return;
    closed_ = true;
    ungrab();
    tell(WindowEnd::Closed);
    XDestroyWindow(d_, win_);
    XSync(d_, False);
    destroyed_ = true;
  }

  void show_newest() {
    auto frame = detail::take_newest();
    if (!frame) return;
    common::stamp(common::Stamp::Taken, frame->id, common::now_us());
    // A window still without a size takes it from the first picture.
    if (!sized_) take_size(frame->w, frame->h);
    // Only what differs from the picture on screen is converted and drawn again.
    const bool same_size = !last_.empty() && last_w_ == frame->w && last_h_ == frame->h;
    const detail::Areas changed = same_size ? detail::changed_areas(last_, frame->pixels, frame->w, frame->h)
                                            : detail::Areas{{{0, frame->h}, 0, frame->w}};
    if (changed.empty() && current_) {
      // The window shows this picture already: it counts as shown once the server answers.
      recycle(std::move(frame->pixels));
      current_->id = frame->id;
      send_marker(uploader_.marker(current_->id));
      XFlush(d_);
      common::stamp(common::Stamp::Requested, current_->id, common::now_us());
      return;
    }
    auto upload = uploader_.begin(frame->w, frame->h, changed);
    if (!upload) {
      // The server still reads both buffers: the picture waits for the next marker to come back
      // (unless a newer one replaces it meanwhile).
      waiting_ = detail::put_back(std::move(*frame));
      return;
    }
    for (const detail::Area& a : upload->stale)
      win::i420_to_bgra_area(frame->pixels, frame->w, frame->h, upload->memory, a.left, a.right, a.rows.first,
                             a.rows.end);
    common::stamp(common::Stamp::Converted, frame->id, common::now_us());
    // The picture stays as the one the next is compared with.
    recycle(std::exchange(last_, std::move(frame->pixels)));
    last_w_ = frame->w;
    last_h_ = frame->h;
    current_ = Frame{{}, frame->w, frame->h, frame->id};
    draw(*current_, uploader_.commit(changed), &changed);
    if (mapped_) drop_first_look();
    send_marker(uploader_.marker(current_->id));
    XFlush(d_);
    common::stamp(common::Stamp::Requested, current_->id, common::now_us());
  }

  // Asks the server to echo a marker once it has carried out every request sent before it.
  void send_marker(uint64_t m) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = drawn_;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(m);
    XSendEvent(d_, win_, False, NoEventMask, &ev);
  }

  void on_marker(uint64_t m) {
    uploader_.answered(m);
    if (std::exchange(waiting_, false)) show_newest();
  }

  void redraw() {
    Picture src = current_ ? uploader_.on_screen() : None;
    if (src) {
      draw(*current_, src);
      if (mapped_) drop_first_look();
      return;
    }
    // Still waiting for a picture: the note, made anew for a window whose size changed meanwhile.
    if (!current_ && map_sent_ && look_ != std::make_pair(cw_, ch_)) first_look();
    if (look_) {
      XClearWindow(d_, win_);
    } else {
      XRenderColor black{0, 0, 0, 0xFFFF};
      XRenderFillRectangle(d_, PictOpSrc, win_pic_, &black, 0, 0, static_cast<unsigned>(std::max(cw_, 1)),
                           static_cast<unsigned>(std::max(ch_, 1)));
    }
  }

  // What the window shows from the moment it is mapped: the picture once one came, else a note
  // that it waits for one. It is the window's background, which the server paints as it maps the
  // window, so nothing else shows there first; kept until a picture is drawn in the mapped window.
  void first_look() {
    const unsigned w = static_cast<unsigned>(std::max(cw_, 1)), h = static_cast<unsigned>(std::max(ch_, 1));
    Pixmap look = XCreatePixmap(d_, win_, w, h, static_cast<unsigned>(depth_));
    Picture pic = XRenderCreatePicture(d_, look, win_format_, 0, nullptr);
    Picture src = current_ ? uploader_.on_screen() : None;
    if (src) {
      draw(*current_, src, nullptr, pic);
    } else {
      XRenderColor black{0, 0, 0, 0xFFFF};
      XRenderFillRectangle(d_, PictOpSrc, pic, &black, 0, 0, w, h);
      waiting_note(look);
    }
    XRenderFreePicture(d_, pic);
    XSetWindowBackgroundPixmap(d_, win_, look);
    XFreePixmap(d_, look);  // the window holds it as long as it is its background
    look_ = std::make_pair(cw_, ch_);
  }

  void drop_first_look() {
    if (!look_) return;
    look_.reset();
    // Every exposed pixel is painted by the drawing again: no flicker.
    XSetWindowBackgroundPixmap(d_, win_, None);
  }

  // The note that the window waits for the picture, centred in `into`, in a size that follows the
  // window's, whatever the screen's scale.
  void waiting_note(Pixmap into) {
    const double px = std::clamp(std::min(ch_ / 24.0, cw_ / 14.0), 10.0, 96.0);
    const int screen = DefaultScreen(d_);
    XftFont* font = XftFontOpen(d_, screen, XFT_FAMILY, XftTypeString, "sans-serif", XFT_PIXEL_SIZE,
                                XftTypeDouble, px, nullptr);
    if (!font) return;
    Colormap cmap = DefaultColormap(d_, screen);
    if (XftDraw* draw = XftDrawCreate(d_, into, visual_, cmap)) {
      const XRenderColor grey{0xD8D8, 0xD8D8, 0xD8D8, 0xFFFF};
      XftColor colour{};
      if (XftColorAllocValue(d_, visual_, cmap, &grey, &colour)) {
        const auto* text = reinterpret_cast<const FcChar8*>(kWaiting.data());
        const int len = static_cast<int>(kWaiting.size());
        XGlyphInfo extents{};
        XftTextExtentsUtf8(d_, font, text, len, &extents);
        const int x = (cw_ - extents.xOff) / 2;
        const int y = (ch_ - (font->ascent + font->descent)) / 2 + font->ascent;
        XftDrawStringUtf8(draw, &colour, font, x, y, text, len);
        XftColorFree(d_, visual_, cmap, &colour);
      }
      XftDrawDestroy(draw);
    }
    XftFontClose(d_, font);
  }

  Rect placement(const Frame& f) const {
    return place_picture(std::max(cw_, 1), std::max(ch_, 1), f.w, f.h, NATIVE.load(), pointer_x_, pointer_y_);
  }

  // Draws `f`, held by the server picture `src`, fitted or at 1:1, with black bands around it.
  // With `changed`, where the window shows the picture before in the same place, only the window
  // pixels those changed parts reach are drawn.
  // Into the window, or into `into` of the window's size.
  void draw(const Frame& f, Picture src, const detail::Areas* changed = nullptr, Picture into = None) {
    const Picture dst = into ? into : win_pic_;
    int cw = std::max(cw_, 1), ch = std::max(ch_, 1);
    Rect dest = placement(f);
    map_.drawn(dest);
    std::vector<Rect> parts = {{0, 0, dest.w, dest.h}};
    if (changed && placed_ == std::make_tuple(dest, f.w, f.h)) {
      parts = detail::dest_areas(*changed, f.w, f.h, dest);
    } else {
      XRenderColor black{0, 0, 0, 0xFFFF};
      for (const Rect& r : black_bands(cw, ch, dest))
        XRenderFillRectangle(d_, PictOpSrc, dst, &black, static_cast<int>(r.x), static_cast<int>(r.y),
                             static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
    }
    placed_.reset();
    if (!src || dest.w <= 0 || dest.h <= 0) return;
    placed_ = std::make_tuple(dest, f.w, f.h);
    XTransform t{};
    t.matrix[0][0] = XDoubleToFixed(static_cast<double>(f.w) / static_cast<double>(dest.w));
    t.matrix[1][1] = XDoubleToFixed(static_cast<double>(f.h) / static_cast<double>(dest.h));
    t.matrix[2][2] = XDoubleToFixed(1);
    XRenderSetPictureTransform(d_, src, &t);
    // The source position is in window pixels before the transform, so a part of the picture is
    // sampled exactly where the whole drawing samples it.
    for (const Rect& r : parts)
      XRenderComposite(d_, PictOpSrc, src, None, dst, static_cast<int>(r.x), static_cast<int>(r.y), 0, 0,
                       static_cast<int>(dest.x + r.x), static_cast<int>(dest.y + r.y),
                       static_cast<unsigned>(r.w), static_cast<unsigned>(r.h));
  }

  // --- window placement ---

  std::optional<std::vector<long>> cardinals(Window w, Atom prop) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, prop, 0, 64, False, XA_CARDINAL, &type, &format, &n, &after, &data) !=
            Success ||
        !data)
      return std::nullopt;
    std::vector<long> out;
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    XFree(data);
    if (out.empty()) return std::nullopt;
    return out;
  }

  bool window_manager_runs() {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, root_, net_wm_check_, 0, 1, False, XA_WINDOW, &type, &format, &n, &after,
                           &data) != Success ||
        !data)
      return false;
    Window check = n == 1 ? *reinterpret_cast<Window*>(data) : None;
    XFree(data);
    if (!check) return false;
    XWindowAttributes a;
    bool alive = XGetWindowAttributes(d_, check, &a) != 0;
    XSync(d_, False);
    x_.take_errors();
    return alive;
  }

  // The window's outer rectangle in root coordinates (its frame included when it has one).
  Rect outer_rect() {
    Window child;
    int x = 0, y = 0;
    XTranslateCoordinates(d_, win_, root_, 0, 0, &x, &y, &child);
    long l = 0, r = 0, t = 0, b = 0;
    if (auto ext = cardinals(win_, net_frame_); ext && ext->size() == 4) {
      l = (*ext)[0], r = (*ext)[1], t = (*ext)[2], b = (*ext)[3];
    }
    return {x - l, y - t, cw_ + l + r, ch_ + t + b};
  }

  // The monitor nearest to the window (the whole screen when monitors cannot be listed).
  Rect monitor_rect() {
    const Rect win = outer_rect();
    return monitor_at(win.x + win.w / 2, win.y + win.h / 2);
  }

  // The monitor nearest to a point of the screen.
  Rect monitor_at(int64_t cx, int64_t cy) {
    Rect screen{0, 0, DisplayWidth(d_, DefaultScreen(d_)), DisplayHeight(d_, DefaultScreen(d_))};
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(d_, root_, True, &n);
    Rect best = screen;
    int64_t best_dist = -1;
    for (int i = 0; i < n; ++i) {
      Rect m{mons[i].x, mons[i].y, mons[i].width, mons[i].height};
      int64_t dx = std::max<int64_t>({m.x - cx, 0, cx - (m.x + m.w - 1)});
      int64_t dy = std::max<int64_t>({m.y - cy, 0, cy - (m.y + m.h - 1)});
      int64_t dist = dx * dx + dy * dy;
      if (best_dist < 0 || dist < best_dist) best = m, best_dist = dist;
    }
    if (mons) XRRFreeMonitors(mons);
    return best;
  }

  // The part of monitor `m` that the window manager leaves to windows (without its panels).
  Rect work_area(const Rect& m) {
    if (auto wa = cardinals(root_, net_workarea_); wa && wa->size() >= 4) {
      int64_t x0 = std::max<int64_t>(m.x, (*wa)[0]), y0 = std::max<int64_t>(m.y, (*wa)[1]);
      int64_t x1 = std::min<int64_t>(m.x + m.w, (*wa)[0] + (*wa)[2]);
      int64_t y1 = std::min<int64_t>(m.y + m.h, (*wa)[1] + (*wa)[3]);
      if (x1 > x0 && y1 > y0) return {x0, y0, x1 - x0, y1 - y0};
    }
    return m;
  }

  // The window's size, from the host's screen or its first picture, whichever is known first
  // (none, 0 x 0: its monitor's, once kSizeWaitUs passed without either); it is made for that and
  // kept. It is to lie on the monitor where the pointer is, centred in the part
  // of it left to windows, and it is mapped there on the loop's next turn (with the picture, when
  // one brought the size), once the window manager has told the size of its frame (kFrameWaitUs).
  void take_size(uint64_t w, uint64_t h) {
    if (sized_) return;
    sized_ = true;
    Window r, child;
    int px = 0, py = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d_, root_, &r, &child, &px, &py, &wx, &wy, &mask);
    home_ = monitor_at(px, py);
    if (w == 0 || h == 0) {  // none from the host
      w = static_cast<uint64_t>(home_.w);
      h = static_cast<uint64_t>(home_.h);
    }
    const Rect work = work_area(home_);
    const Size client = first_client_size(work.w, work.h, w, h);
    cw_ = static_cast<int>(std::clamp<int64_t>(client.w, 1, 32767));
    ch_ = static_cast<int>(std::clamp<int64_t>(client.h, 1, 32767));
    map_due_ = common::now_us() + (frame_size() || !window_manager_runs() ? 0 : kFrameWaitUs);
  }

  // What a window manager's frame adds to the window's width and height, once it has told it.
  std::optional<Size> frame_size() {
    auto ext = cardinals(win_, net_frame_);
    if (!ext || ext->size() != 4) return std::nullopt;
    return Size{(*ext)[0] + (*ext)[1], (*ext)[2] + (*ext)[3]};
  }

  // Maps the window at its size, its frame centred in the work area of its monitor: there it
  // stays until the user or full screen moves it. Full screen asked for meanwhile is taken at once.
  void map_window() {
    map_due_.reset();
    if (map_sent_) return;
    map_sent_ = true;
    const Size frame = frame_size().value_or(Size{});
    const Rect at = centred(work_area(home_), {cw_ + frame.w, ch_ + frame.h});
    // The place is the program's own: a window manager puts the frame's corner there.
    XSizeHints hints{};
    hints.flags = PPosition | PSize;
    hints.x = static_cast<int>(at.x);
    hints.y = static_cast<int>(at.y);
    hints.width = cw_;
    hints.height = ch_;
    XSetWMNormalHints(d_, win_, &hints);
    XMoveResizeWindow(d_, win_, hints.x, hints.y, static_cast<unsigned>(cw_), static_cast<unsigned>(ch_));
    if (FULLSCREEN.load()) {
      windowed_ = Rect{at.x, at.y, cw_, ch_};
      if (window_manager_runs()) {
        XChangeProperty(d_, win_, net_wm_state_, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&net_fullscreen_), 1);
      } else {
        XMoveResizeWindow(d_, win_, static_cast<int>(home_.x), static_cast<int>(home_.y),
                          static_cast<unsigned>(home_.w), static_cast<unsigned>(home_.h));
        cw_ = static_cast<int>(home_.w);
        ch_ = static_cast<int>(home_.h);
      }
    }
    first_look();
    XMapWindow(d_, win_);
    XFlush(d_);
  }

  // A request about our window to the window manager, which listens on the root window.
  void ask_window_manager(Atom what, std::array<long, 5> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = win_;
    ev.xclient.message_type = what;
    ev.xclient.format = 32;
    for (size_t i = 0; i < data.size(); ++i) ev.xclient.data.l[i] = data[i];
    XSendEvent(d_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  }

  void wm_state(bool add) {
    // The last 1 says the request comes from an ordinary application.
    ask_window_manager(net_wm_state_, {add ? 1 : 0, static_cast<long>(net_fullscreen_), 0, 1, 0});
  }

  void apply_view_settings() {
    if (!map_sent_) return;  // taken as the window is mapped
    if (FULLSCREEN.load() && !windowed_) {
      Rect outer = outer_rect();
      windowed_ = Rect{outer.x, outer.y, cw_, ch_};
      if (window_manager_runs()) {
        wm_state(true);
      } else {
        Rect m = monitor_rect();
        XMoveResizeWindow(d_, win_, static_cast<int>(m.x), static_cast<int>(m.y), static_cast<unsigned>(m.w),
                          static_cast<unsigned>(m.h));
        raise();
      }
    } else if (!FULLSCREEN.load() && windowed_) {
      Rect saved = *std::exchange(windowed_, std::nullopt);
      if (window_manager_runs())
        wm_state(false);
      else
        XMoveResizeWindow(d_, win_, static_cast<int>(saved.x), static_cast<int>(saved.y),
                          static_cast<unsigned>(saved.w), static_cast<unsigned>(saved.h));
    }
    redraw();
  }

  void take_focus() {
    if (window_manager_runs()) {
      ask_window_manager(net_active_, {2, 0, 0, 0, 0});  // a request on the user's behalf
    } else {
      raise();
      XSetInputFocus(d_, win_, RevertToParent, CurrentTime);
    }
    XSync(d_, False);
    x_.take_errors();  // a window not yet viewable cannot take the focus; the next request can
  }

  // The windows that stay above the viewer (the toolbar, the transfer window) belong to it: a
  // window manager then stacks them above the viewer in every layer the viewer takes, full screen
  // included, and the toolbar's own clicks keep the viewer there. Without a window manager
  // nothing stacks for us, and the windows are raised here.
  void adopt_above() {
    const bool managed = window_manager_runs();
    for (const Window w : detail::above()) {
      XSetTransientForHint(d_, w, win_);
      if (!managed) XRaiseWindow(d_, w);
    }
    // Their changes of size are seen here (the mask is this connection's own).
    for (const Window w : detail::over_picture()) XSelectInput(d_, w, StructureNotifyMask);
    XSync(d_, False);
    x_.take_errors();  // a window that went meanwhile
    place_over_picture();
  }

  // The windows kept over the picture lie inside the part of it on its monitor, from its top down:
  // the first (the toolbar) centred 8 pixels below the top, each further one (the transfer window)
  // at the right, 8 pixels below the one before. They cover only the picture (beside a narrower
  // viewer no more than their overhang) and each other never, and never the viewer's title bar; a
  // viewer moved partly off the screen keeps them over what is left of it. Each is told the room it
  // has there, to keep its width within it; one that changes its size is placed again here, and
  // only here: its own move, made from where it last saw itself, could undo a later one of these.
  void place_over_picture() {
    if (!mapped_) return;
    const auto windows = detail::over_picture();
    if (windows.empty()) return;
    int left = 0, top = 0;
    Window child;
    if (!XTranslateCoordinates(d_, win_, root_, 0, 0, &left, &top, &child)) return;
    const Rect m = monitor_rect();
    int64_t from = std::max<int64_t>(left, m.x), to = std::min<int64_t>(left + cw_, m.x + m.w);
    if (to <= from) from = left, to = left + cw_;  // nothing of it on the monitor: the picture itself
    const int room = static_cast<int>(std::max<int64_t>(to - from - 16, 1));
    std::erase_if(told_room_,
                  [&](const auto& told) { return std::ranges::find(windows, told.first) == windows.end(); });
    int64_t next = std::max<int64_t>(top, m.y) + 8;
    bool first = true;
    for (const Window w : windows) {
      if (auto told = told_room_.find(w); told == told_room_.end() || told->second != room) {
        told_room_[w] = room;
        detail::tell_room(w, room);
      }
      XWindowAttributes a{};
      int x = 0, y = 0;
      if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable ||
          !XTranslateCoordinates(d_, w, root_, 0, 0, &x, &y, &child))
        continue;
      const int64_t from_left = first ? from + (to - from - a.width) / 2 : to - a.width - 8;
      const int64_t want_x = std::clamp<int64_t>(from_left, m.x, std::max(m.x, m.x + m.w - a.width));
      const int64_t want_y = std::clamp<int64_t>(next, m.y, std::max(m.y, m.y + m.h - a.height));
      if (want_x != x || want_y != y) XMoveWindow(d_, w, static_cast<int>(want_x), static_cast<int>(want_y));
      next = want_y + a.height + 8;
      first = false;
    }
    XSync(d_, False);
    x_.take_errors();  // a window that went meanwhile
  }

  // Without a window manager: the viewer to the top, and the windows that stay above it on it.
  void raise() {
    XRaiseWindow(d_, win_);
    for (const Window w : detail::above()) XRaiseWindow(d_, w);
    for (const Window w : dialogs_) XRaiseWindow(d_, w);
  }

  // Without a window manager nobody hands a new window the keyboard. A dialog that the viewer or
  // a window above it opens (the toolbar's file dialog, the transfer window's) would leave it
  // with the viewer, which holds it, and a typed path would go to the host. Such a dialog takes
  // the focus when it is mapped, and the viewer takes it back when the last one goes.
  bool owned(Window w) const {
    if (w == win_ || std::ranges::find(dialogs_, w) != dialogs_.end()) return true;
    const auto above = detail::above();
    return std::ranges::find(above, w) != above.end();
  }

  void on_mapped(const XMapEvent& m) {
    // The windows that stay above the viewer are no dialogs: the transfer window coming up must
    // not take the keys from the viewer.
    if (m.override_redirect || closed_ || owned(m.window)) return;
    Window owner = None;
    const bool transient = XGetTransientForHint(d_, m.window, &owner) != 0;
    x_.take_errors();  // a window that went meanwhile
    if (!transient || !owned(owner) || window_manager_runs()) return;
    dialogs_.push_back(m.window);
    // The grab ends with the focus change (see f_ok); ended here first, the viewer would see
    // the focus come back to it for a moment and take the keyboard again.
    XRaiseWindow(d_, m.window);
    XSetInputFocus(d_, m.window, RevertToParent, CurrentTime);
    XSync(d_, False);
    x_.take_errors();
  }

  void on_gone(Window w) {
    if (std::erase(dialogs_, w) == 0 || closed_) return;
    if (!dialogs_.empty()) {
      // The dialog that opened this one (a question about overwriting, say) has the keys again.
      XSetInputFocus(d_, dialogs_.back(), RevertToParent, CurrentTime);
      XSync(d_, False);
      x_.take_errors();
      return;
    }
    // Back to the viewer, unless the user has put the keyboard somewhere else meanwhile.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root_ || focus == w) take_focus();
  }

  input::XConnection& x_;
  Display* d_;
  InputSink sink_;
  std::function<void(WindowEnd)> on_close_;
  std::atomic<bool> told_{false};
  Uploader uploader_;
  std::shared_ptr<detail::Mailbox> box_ = std::make_shared<detail::Mailbox>();
  std::unique_ptr<Watchdog> watchdog_;
  Window root_ = None, win_ = None;
  Picture win_pic_ = None;
  Atom wm_protocols_, wm_delete_, net_wm_name_, utf8_, net_wm_state_, net_fullscreen_, net_active_,
      net_workarea_, net_frame_, net_wm_check_, net_request_frame_, drawn_;
  Visual* visual_ = nullptr;
  int depth_ = 24;
  XRenderPictFormat* win_format_ = nullptr;
  int cw_ = 1, ch_ = 1;
  // The size is decided (sized_), by size_due_ (µs) at the latest; the window waits until then to
  // be mapped on the monitor home_, until map_due_ at most for the frame's size; it was asked to be mapped
  // (map_sent_), and is.
  bool sized_ = false, map_sent_ = false;
  Rect home_;
  std::optional<uint64_t> map_due_;
  uint64_t size_due_ = common::now_us() + kSizeWaitUs;
  bool mapped_ = false, destroyed_ = false, closed_ = false;
  bool focused_ = false, grabbed_ = false, grab_warned_ = false;
  uint64_t focus_since_ = 0;
  // The size of the first look while it is the window's background.
  std::optional<std::pair<int, int>> look_;
  bool dirty_ = false;    // a redraw is due
  bool waiting_ = false;  // a picture waits for an upload buffer
  std::optional<Frame> current_;
  // The last picture converted, which the next one is compared with, and its sides.
  std::vector<uint8_t> last_;
  uint64_t last_w_ = 0, last_h_ = 0;
  // Where the window shows the picture, and its sides: a changed part may be drawn alone while
  // this stays as it is.
  std::optional<std::tuple<Rect, uint64_t, uint64_t>> placed_;
  double pointer_x_ = 0.5, pointer_y_ = 0.5;
  InputMap map_;
  std::optional<Rect> windowed_;
  // Telling the host's own injected input apart.
  int xi_opcode_ = -1;
  Atom injecting_ = None;
  detail::InjectedInput injected_;
  // Dialogs of ours that have the keyboard while no window manager runs, oldest first.
  std::vector<Window> dialogs_;
  std::map<Window, int> told_room_;  // the room each window over the picture was last told
};

}  // namespace

void run(const std::string& title, InputSink sink, std::function<void(WindowEnd)> on_close) {
  FULLSCREEN.store(false);
  {
    std::lock_guard lock(LATEST.mu);
    LATEST.frame.reset();
  }
  detail::start_shown();
  detail::Registration registration;
  auto x = input::XConnection::open();
  if (!x) {
    common::diag("окно не создано");
    return;
  }
  // The viewer is destroyed before the connection closes.
  auto viewer = std::make_unique<XViewer>(*x, std::move(sink), std::move(on_close));
  if (!viewer->create(title)) {
    common::diag("окно не создано");
    return;
  }
  registration.attach(viewer->mailbox());
  viewer->loop();
}

}  // namespace tav_engine::viewer_win
