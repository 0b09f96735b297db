// The desktop's clipboard on X11: the CLIPBOARD selection, served and read by one thread of the
// process on its own display connection, opened once and kept for the life of the process
// (connections opened and closed while other threads use Xlib have corrupted its memory before).
// Owner changes are counted from XFixes events; large content travels by INCR both ways.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "tav_engine/clipboard/system.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"
#include "tav_engine/input/x_connection.h"

namespace tav_engine::clipboard {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest wait for another program's answer to one request.
constexpr auto ANSWER_WAIT = 3s;
// An INCR transfer whose reader has taken nothing for this long is dropped.
constexpr auto SEND_IDLE = 10s;
constexpr int PROPERTIES = 8;  // read properties used in turn, so that a stale transfer cannot mix in
constexpr size_t MAX_FORMATS = 256;

struct Atoms {
  Atom clipboard, targets, timestamp, incr, utf8, text, multiple, time_probe;
  Atom props[PROPERTIES];
};

struct Send {  // one INCR transfer to a reader
  Window to;
  Atom prop, type;
  std::shared_ptr<const Bytes> bytes;
  size_t offset = 0;
  Clock::time_point deadline;
};

// One format of placed content. Touched only by the clipboard thread; a fetch runs on a thread
// of its own and hands its result back as a task.
struct Served {
  Atom atom;
  std::string name;
  std::shared_ptr<const Bytes> bytes;
  std::function<Result<Bytes>()> fetch;
  bool fetching = false;
  std::vector<XSelectionRequestEvent> waiting;  // requests answered once the fetch is done
  std::shared_ptr<std::atomic<bool>> refused;   // set by a fetch that failed for good
};

struct Placed {
  uint64_t number = 0;
  std::vector<std::shared_ptr<Served>> formats;
};

class X11Clipboard final : public SystemClipboard {
 public:
  // The connection is opened, and the window made, on the clipboard thread that uses them.
  static std::shared_ptr<X11Clipboard> open() {
    std::promise<std::shared_ptr<X11Clipboard>> made;
    auto ready = made.get_future();
    try {
      std::thread([made = std::move(made)]() mutable {
        auto conn = input::XConnection::open();
        int event_base = 0, error_base = 0;
        if (!conn || !XFixesQueryExtension(conn->display(), &event_base, &error_base)) {
          made.set_value(nullptr);
          return;
        }
        const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) {
          made.set_value(nullptr);
          return;
        }
        auto c = std::shared_ptr<X11Clipboard>(new X11Clipboard(std::move(conn), event_base, fd));
        made.set_value(c);
        c->loop();
      }).detach();
    } catch (const std::system_error&) {
      return nullptr;
    }
    return ready.get();
  }

  uint64_t changes() override { return changes_.load(); }
  bool owned() override { return owned_.load(); }

  Result<std::vector<std::string>> formats() override {
    return call<std::vector<std::string>>([this] { return do_formats(); });
  }
  Result<Blob> read(const std::string& format, size_t limit) override {
    return call<Blob>([&] { return do_read(format, limit); });
  }
  Result<uint64_t> place(Content content) override {
    return call<uint64_t>([&] { return do_place(std::move(content)); });
  }
  void withdraw(uint64_t placement) override {
    call<void>([&]() -> Result<void> {
      if (placed_ && placed_->number == placement && owned_.load()) {
        XSetSelectionOwner(d_, a_.clipboard, None, server_time());
        placed_.reset();
        settle_events();
      }
      return {};
    });
  }

 private:
  X11Clipboard(std::unique_ptr<input::XConnection> conn, int event_base, int wake)
      : conn_(std::move(conn)), d_(conn_->display()), fixes_base_(event_base), wake_(wake) {
    const char* names[] = {"CLIPBOARD",   "TARGETS", "TIMESTAMP", "INCR",
                           "UTF8_STRING", "TEXT",    "MULTIPLE",  "TAV_TIME"};
    Atom got[8];
    XInternAtoms(d_, const_cast<char**>(names), 8, False, got);
    a_ = {got[0], got[1], got[2], got[3], got[4], got[5], got[6], got[7], {}};
    for (int i = 0; i < PROPERTIES; ++i) a_.props[i] = intern("TAV_CLIP" + std::to_string(i));
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d_, win_, PropertyChangeMask);
    XFixesSelectSelectionInput(d_, win_, a_.clipboard,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XSync(d_, False);
    const size_t max_request = static_cast<size_t>(XMaxRequestSize(d_)) * 4;
    chunk_ = std::min<size_t>(256 * 1024, max_request > 4096 ? max_request - 1024 : 3072);
  }

  // Runs `f` on the clipboard thread and waits for its result.
  template <class T>
  Result<T> call(std::function<Result<T>()> f) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto result = done->get_future();
    {
      std::lock_guard lock(mu_);
      if (!alive_) return fail("буфер обмена недоступен: связь с X-сервером потеряна");
      tasks_.push_back([this, done, f = std::move(f)] {
        done->set_value(broken_ ? Result<T>(fail("буфер обмена недоступен: связь с X-сервером потеряна"))
                                : f());
      });
    }
    wake();
    return result.get();
  }

  // Queues `f` for the clipboard thread without waiting for it.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      if (!alive_) return;
      tasks_.push_back(std::move(f));
    }
    wake();
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void loop() {
    for (;;) {
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard lock(mu_);
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t();
      while (!conn_->broken() && XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      expire_sends();
      XFlush(d_);
      if (conn_->broken()) break;
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_, POLLIN, 0}};
      if (XEventsQueued(d_, QueuedAlready) == 0) ::poll(fds, 2, sends_.empty() ? -1 : 1000);
      uint64_t count;
      [[maybe_unused]] auto n = ::read(wake_, &count, sizeof count);
    }
    // The server is gone: every later call fails at once, and those already queued fail now.
    broken_ = true;
    owned_ = false;
    common::diag("буфер обмена: связь с X-сервером потеряна");
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      alive_ = false;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
  }

  // Handles events until `want` takes one or the deadline passes; false on time-out.
  bool pump(Clock::time_point deadline, const std::function<bool(XEvent&)>& want) {
    XFlush(d_);
    for (;;) {
      while (!conn_->broken() && XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        if (want(e)) return true;
        handle(e);
      }
      if (conn_->broken()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
  }

  void handle(XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        serve(e.xselectionrequest);
        return;
      case SelectionClear:
        if (e.xselectionclear.selection == a_.clipboard) placed_.reset();
        return;
      case PropertyNotify:
        if (e.xproperty.state == PropertyDelete) next_chunk(e.xproperty.window, e.xproperty.atom);
        return;
      default:
        if (e.type == fixes_base_ + XFixesSelectionNotify) {
          auto& n = reinterpret_cast<XFixesSelectionNotifyEvent&>(e);
          if (n.selection == a_.clipboard) {
            owned_ = n.owner == win_;
            ++changes_;
          }
        }
    }
  }

  // ---- serving what we placed ----------------------------------------------------------------

  // The answer to a request: `property` names where the bytes are, None refuses.
  void notify(const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = d_;
    ev.requestor = req.requestor;
    ev.selection = req.selection;
    ev.target = req.target;
    ev.time = req.time;
    ev.property = property;
    XSendEvent(d_, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
  }

  void serve(const XSelectionRequestEvent& req) {
    Atom answer = None;
    const Atom prop = req.property == None ? req.target : req.property;
    if (req.selection == a_.clipboard && placed_ && req.owner == win_) {
      if (req.target == a_.targets) {
        std::vector<long> atoms{static_cast<long>(a_.targets), static_cast<long>(a_.timestamp)};
        for (const auto& f : placed_->formats) atoms.push_back(static_cast<long>(f->atom));
        XChangeProperty(d_, req.requestor, prop, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
        answer = prop;
      } else if (req.target == a_.timestamp) {
        long t = static_cast<long>(placed_time_);
        XChangeProperty(d_, req.requestor, prop, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&t), 1);
        answer = prop;
      } else {
        for (const auto& f : placed_->formats) {
          if (f->atom != req.target) continue;
          if (!f->bytes) return start_fetch(f, req);  // answered when the bytes are there
          send(req.requestor, prop, f->atom == a_.text ? a_.utf8 : f->atom, f->bytes);
          answer = prop;
          break;
        }
      }
    }
    notify(req, answer);
  }

  void start_fetch(const std::shared_ptr<Served>& f, const XSelectionRequestEvent& req) {
    f->waiting.push_back(req);
    if (f->fetching) return;
    f->fetching = true;
    // The fetch ends by its own time limit; the clipboard object lives as long as the process.
    try {
      std::thread([this, f, fetch = f->fetch] {
        auto got = std::make_shared<Result<Bytes>>(fetch());
        post([this, f, got] { fetched(f, *got); });
      }).detach();
    } catch (const std::system_error& e) {
      Result<Bytes> none = fail(common::sys_text(e.code()));  // the asking programs are told there is nothing
      fetched(f, none);
    }
  }

  void fetched(const std::shared_ptr<Served>& f, Result<Bytes>& got) {
    f->fetching = false;
    if (got) f->bytes = std::make_shared<const Bytes>(std::move(*got));
    // No longer listed: the next program that looks at the clipboard does not see it offered.
    if (!got && f->refused && f->refused->load() && placed_) std::erase(placed_->formats, f);
    for (const auto& req : std::exchange(f->waiting, {})) {
      if (f->bytes) {
        serve(req);
      } else {
        notify(req, None);
      }
    }
  }

  void send(Window to, Atom prop, Atom type, const std::shared_ptr<const Bytes>& bytes) {
    if (bytes->size() <= chunk_) {
      XChangeProperty(d_, to, prop, type, 8, PropModeReplace, bytes->data(), static_cast<int>(bytes->size()));
      return;
    }
    // Too large for one request: announce the size and hand it over piece by piece, each time
    // the reader deletes the property.
    std::erase_if(sends_, [&](const Send& s) { return s.to == to && s.prop == prop; });
    XSelectInput(d_, to, PropertyChangeMask);
    long size = static_cast<long>(bytes->size());
    XChangeProperty(d_, to, prop, a_.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    sends_.push_back(Send{to, prop, type, bytes, 0, Clock::now() + SEND_IDLE});
  }

  void next_chunk(Window w, Atom prop) {
    auto it = std::find_if(sends_.begin(), sends_.end(),
                           [&](const Send& s) { return s.to == w && s.prop == prop; });
    if (it == sends_.end()) return;
    const size_t n = std::min(chunk_, it->bytes->size() - it->offset);
    XChangeProperty(d_, w, prop, it->type, 8, PropModeReplace, it->bytes->data() + it->offset,
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + SEND_IDLE;
    if (n == 0) finish_send(it);  // the empty piece ends the transfer
  }

  void finish_send(std::vector<Send>::iterator it) {
    const Window w = it->to;
    sends_.erase(it);
    const bool more = std::any_of(sends_.begin(), sends_.end(), [&](const Send& s) { return s.to == w; });
    if (!more) XSelectInput(d_, w, NoEventMask);
  }

  void expire_sends() {
    const auto now = Clock::now();
    for (auto it = sends_.begin(); it != sends_.end();) {
      if (it->deadline < now) {
        finish_send(it);
        it = sends_.begin();
      } else {
        ++it;
      }
    }
  }

  // ---- placing -------------------------------------------------------------------------------

  Atom intern(const std::string& name) { return XInternAtom(d_, name.c_str(), False); }

  // A server time stamp for taking the selection: the time of a property change of our own.
  Time server_time() {
    XChangeProperty(d_, win_, a_.time_probe, XA_STRING, 8, PropModeAppend, nullptr, 0);
    Time t = CurrentTime;
    pump(Clock::now() + ANSWER_WAIT, [&](XEvent& e) {
      if (e.type != PropertyNotify || e.xproperty.window != win_ || e.xproperty.atom != a_.time_probe)
        return false;
      t = e.xproperty.time;
      return true;
    });
    return t;
  }

  Result<uint64_t> do_place(Content content) {
    auto p = std::make_shared<Placed>();
    p->number = ++placements_;
    for (auto& f : content.formats) {
      p->formats.push_back(std::make_shared<Served>(Served{
          intern(f.name), f.name, std::move(f.bytes), std::move(f.fetch), false, {}, std::move(f.refused)}));
    }
    if (content.private_hint) {
      static const auto secret = std::make_shared<const Bytes>(Bytes{'s', 'e', 'c', 'r', 'e', 't'});
      p->formats.push_back(
          std::make_shared<Served>(Served{intern(PASSWORD_HINT), PASSWORD_HINT, secret, {}, false, {}}));
    }
    const Time t = server_time();
    XSetSelectionOwner(d_, a_.clipboard, win_, t);
    if (XGetSelectionOwner(d_, a_.clipboard) != win_) return fail("буфер обмена: не удалось занять");
    placed_ = std::move(p);
    placed_time_ = t;
    settle_events();
    return placed_->number;
  }

  // Our own change is counted before the caller goes on.
  void settle_events() {
    XSync(d_, False);
    while (!conn_->broken() && XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      handle(e);
    }
  }

  // ---- reading -------------------------------------------------------------------------------

  bool self() const { return owned_.load() && placed_; }

  Result<std::vector<std::string>> do_formats() {
    if (self()) {
      std::vector<std::string> names;
      for (const auto& f : placed_->formats) names.push_back(f->name);
      return names;
    }
    auto got = convert(a_.targets, MAX_FORMATS * 4);
    if (!got) return fail(got.error());
    if (got->type != "ATOM" && got->type != "TARGETS") return std::vector<std::string>{};
    std::vector<Atom> atoms(got->bytes.size() / 4);
    for (size_t i = 0; i < atoms.size(); ++i) {
      uint32_t v;
      std::memcpy(&v, got->bytes.data() + 4 * i, 4);
      atoms[i] = v;
    }
    std::vector<std::string> names;
    for (Atom a : atoms) {
      if (a == None) continue;
      if (char* n = XGetAtomName(d_, a)) {
        names.emplace_back(n);
        XFree(n);
      }
    }
    return names;
  }

  Result<Blob> do_read(const std::string& format, size_t limit) {
    if (self()) {
      for (const auto& f : placed_->formats) {
        if (f->name != format || !f->bytes) continue;
        const Bytes& b = *f->bytes;
        Blob out{Bytes(b.begin(), b.begin() + std::min(limit, b.size())), format, b.size() > limit};
        return out;
      }
      return fail("буфер обмена: формат не выдан");
    }
    return convert(intern(format), limit);
  }

  // Appends one property's value (removing it) to `out`, up to `limit` bytes in all.
  bool take_property(Atom prop, size_t limit, Blob& out, bool& empty, Atom& type) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const size_t room = limit - std::min(limit, out.bytes.size());
    const long units = static_cast<long>(std::min<size_t>(room / 4 + 1, LONG_MAX / 8));
    if (XGetWindowProperty(d_, win_, prop, 0, units, True, AnyPropertyType, &type, &format, &n, &after,
                           &data) != Success)
      return false;
    empty = n == 0;
    if (format == 32) {
      // Xlib hands 32-bit items as longs.
      for (unsigned long i = 0; i < n; ++i) {
        const uint32_t v = static_cast<uint32_t>(reinterpret_cast<long*>(data)[i]);
        const auto* b = reinterpret_cast<const uint8_t*>(&v);
        out.bytes.insert(out.bytes.end(), b, b + 4);
      }
    } else if (data) {
      out.bytes.insert(out.bytes.end(), data, data + n * static_cast<size_t>(format / 8));
    }
    if (data) XFree(data);
    if (after > 0 || out.bytes.size() > limit) {
      out.over = true;
      out.bytes.resize(std::min(out.bytes.size(), limit));
      XDeleteProperty(d_, win_, prop);
    }
    return true;
  }

  std::string atom_name(Atom a) {
    if (a == None) return {};
    char* n = XGetAtomName(d_, a);
    std::string s = n ? n : "";
    if (n) XFree(n);
    return s;
  }

  Result<Blob> convert(Atom target, size_t limit) {
    const Atom prop = a_.props[next_prop_++ % PROPERTIES];
    XDeleteProperty(d_, win_, prop);
    XConvertSelection(d_, a_.clipboard, target, prop, win_, CurrentTime);
    XSelectionEvent got{};
    const bool answered = pump(Clock::now() + ANSWER_WAIT, [&](XEvent& e) {
      if (e.type != SelectionNotify || e.xselection.requestor != win_ || e.xselection.target != target)
        return false;
      got = e.xselection;
      return true;
    });
    if (!answered) return fail("буфер обмена: программа не ответила");
    if (got.property == None) return fail("буфер обмена: формат не выдан");
    Blob out;
    bool empty = false;
    Atom type = None;
    if (!take_property(got.property, limit, out, empty, type)) return fail("буфер обмена: не прочитан");
    if (type != a_.incr) {
      out.type = atom_name(type);
      return out;
    }
    // INCR: the owner sends pieces, each once we have deleted the previous one; an empty piece ends.
    out.bytes.clear();
    for (;;) {
      const bool more = pump(Clock::now() + ANSWER_WAIT, [&](XEvent& e) {
        return e.type == PropertyNotify && e.xproperty.window == win_ && e.xproperty.atom == got.property &&
               e.xproperty.state == PropertyNewValue;
      });
      if (!more) return fail("буфер обмена: передача прервалась");
      if (!take_property(got.property, limit, out, empty, type)) return fail("буфер обмена: не прочитан");
      if (out.type.empty()) out.type = atom_name(type);
      if (empty || out.over) return out;
    }
  }

  std::unique_ptr<input::XConnection> conn_;
  Display* d_;
  int fixes_base_;
  int wake_;
  Window win_ = None;
  Atoms a_{};
  size_t chunk_ = 0;

  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  bool alive_ = true;

  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> owned_{false};

  // Touched only by the clipboard thread.
  bool broken_ = false;
  std::shared_ptr<Placed> placed_;
  uint64_t placements_ = 0;
  Time placed_time_ = CurrentTime;
  std::vector<Send> sends_;
  unsigned next_prop_ = 0;
};

bool has(const std::vector<std::string>& v, std::string_view name) {
  return std::find(v.begin(), v.end(), name) != v.end();
}

std::string latin1_to_utf8(const Bytes& b) {
  std::string s;
  for (uint8_t c : b) {
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return s;
}

constexpr size_t LIST_LIMIT = 1 << 20;
constexpr size_t PNG_READ_LIMIT = 64u << 20;

// The watcher's view of a clipboard: the formats are read once per change, in `marks`.
class Backend final : public ClipboardBackend {
 public:
  explicit Backend(std::shared_ptr<SystemClipboard> c) : c_(std::move(c)) {}

  uint64_t sequence() override { return c_->changes(); }
  void settle() override { std::this_thread::sleep_for(100ms); }

  Marks marks() override {
    Marks m;
    m.own = c_->owned();
    formats_ = c_->formats().value_or(std::vector<std::string>{});
    m.secret = has(formats_, PASSWORD_HINT);
    return m;
  }

  std::vector<std::filesystem::path> files() override {
    if (has(formats_, "x-special/gnome-copied-files")) {
      if (auto b = c_->read("x-special/gnome-copied-files", LIST_LIMIT); b && !b->over) {
        auto paths = parse_copied_files(as_text(b->bytes));
        if (!paths.empty()) return paths;
      }
    }
    if (has(formats_, "text/uri-list")) {
      if (auto b = c_->read("text/uri-list", LIST_LIMIT); b && !b->over)
        return parse_uri_list(as_text(b->bytes));
    }
    return {};
  }

  std::optional<LocalText> text(size_t limit) override {
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "text/plain"}) {
      if (!has(formats_, name)) continue;
      auto b = c_->read(name, limit);
      if (!b) continue;
      LocalText t;
      t.utf8 = b->type == "STRING" ? latin1_to_utf8(b->bytes) : common::lossy_utf8(as_text(b->bytes));
      t.too_long = b->over || t.utf8.size() > limit;
      return t;
    }
    return std::nullopt;
  }

  std::optional<Picture> picture() override {
    if (!has(formats_, "image/png")) return std::nullopt;
    auto b = c_->read("image/png", PNG_READ_LIMIT);
    if (!b || b->over) return std::nullopt;
    auto p = decode_any_png(b->bytes);
    if (!p) return std::nullopt;
    return std::move(*p);
  }

  Result<void> write_text(const std::string& text) override {
    auto bytes = std::make_shared<const Bytes>(text.begin(), text.end());
    Content c;
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "TEXT"})
      c.formats.push_back({name, bytes, {}});
    if (std::all_of(text.begin(), text.end(),
                    [](char ch) { return static_cast<unsigned char>(ch) < 0x80; })) {
      c.formats.push_back({"STRING", bytes, {}});
      c.formats.push_back({"text/plain", bytes, {}});
    }
    if (auto r = c_->place(std::move(c)); !r) return fail(r.error());
    return {};
  }

  Result<void> write_picture(const Picture&, const Bytes& png) override {
    Content c;
    c.formats.push_back({"image/png", std::make_shared<const Bytes>(png), {}});
    if (auto r = c_->place(std::move(c)); !r) return fail(r.error());
    return {};
  }

 private:
  std::shared_ptr<SystemClipboard> c_;
  std::vector<std::string> formats_;
};

}  // namespace

std::shared_ptr<SystemClipboard> system_clipboard() {
  // Never destroyed: the thread serves what the program placed until the process ends.
  static auto* mu = new std::mutex;
  static auto* instance = new std::shared_ptr<SystemClipboard>;
  static bool told = false;
  std::lock_guard lock(*mu);
  if (!*instance) {
    *instance = X11Clipboard::open();
    if (!*instance && !told) {
      told = true;
      common::diag("буфер обмена недоступен: нет связи с X-сервером");
    }
  }
  return *instance;
}

std::shared_ptr<ClipboardBackend> backend_over(std::shared_ptr<SystemClipboard> clipboard) {
  return std::make_shared<Backend>(std::move(clipboard));
}

std::shared_ptr<ClipboardBackend> system_backend() {
  auto c = system_clipboard();
  if (!c) return nullptr;
  return backend_over(std::move(c));
}

}  // namespace tav_engine::clipboard
