#pragma once
// One computer of a test with two real programs: an Xvfb screen (with openbox, or without a window
// manager), a session bus and the program, driven with synthetic input at its X server and read
// back from what its screen shows, its output and its journal. Include it last: it brings Xlib
// (x_desk.h), whose macros clash with other headers' names.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/logged.h"
#include "support/process.h"
#include "support/x_desk.h"

namespace tav_test {

// How long anything is waited for. It only ends a hang: on a loaded machine (a load of 47 on 8
// cores) the main page took 54 s from its window's mapping to its first drawing, and in a full
// parallel run of the suite over 60 s.
constexpr std::chrono::seconds kAppBound{180};

inline bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = kAppBound) {
  for (auto until = std::chrono::steady_clock::now() + bound; !done();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

inline std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Whether two colours (0xRRGGBB) are close, as a page's colour ends up on the screen.
inline bool near_rgb(unsigned long a, unsigned long b, long tolerance = 24) {
  for (int shift : {16, 8, 0}) {
    const long d = static_cast<long>(a >> shift & 255) - static_cast<long>(b >> shift & 255);
    if (d <= -tolerance || d >= tolerance) return false;
  }
  return true;
}

// A rectangle on the screen.
struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
  bool overlaps(const Box& o) const {
    return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
  }
};

// What a screen shows in a rectangle, read once.
class Shot {
 public:
  Shot(Display* d, Window root, const Box& b) : box_(b) {
    if (b.w > 0 && b.h > 0)
      image_ = XGetImage(d, root, b.x, b.y, static_cast<unsigned>(b.w), static_cast<unsigned>(b.h), AllPlanes,
                         ZPixmap);
  }
  ~Shot() {
    if (image_) XDestroyImage(image_);
  }
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  bool ok() const { return image_ != nullptr; }
  // Writes what was read as a PPM picture (for a failure's message).
  void save(const std::filesystem::path& file) const {
    if (!image_) return;
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << box_.w << " " << box_.h << "\n255\n";
    for (int y = 0; y < box_.h; ++y)
      for (int x = 0; x < box_.w; ++x) {
        const unsigned long c = at(x, y);
        out.put(static_cast<char>(c >> 16 & 255))
            .put(static_cast<char>(c >> 8 & 255))
            .put(static_cast<char>(c & 255));
      }
  }
  // The colour at a point of the rectangle (0xRRGGBB).
  unsigned long at(int x, int y) const { return XGetPixel(image_, x, y) & 0xffffff; }
  // Runs of a colour (or of any of some colours) at least `min` long along row `y`: [begin, end)
  // in the rectangle.
  std::vector<std::pair<int, int>> runs(int y, unsigned long rgb, int min, long tolerance = 8) const {
    return runs(y, std::vector<unsigned long>{rgb}, min, tolerance);
  }
  std::vector<std::pair<int, int>> runs(int y, const std::vector<unsigned long>& colours, int min,
                                        long tolerance = 8) const {
    std::vector<std::pair<int, int>> out;
    int start = -1;
    for (int x = 0; x <= box_.w; ++x) {
      bool in = false;
      for (unsigned long rgb : colours) in = in || (x < box_.w && near_rgb(at(x, y), rgb, tolerance));
      if (in && start < 0) start = x;
      if (!in && start >= 0) {
        if (x - start >= min) out.emplace_back(start, x);
        start = -1;
      }
    }
    return out;
  }

 private:
  Box box_;
  XImage* image_ = nullptr;
};

// The program under test: this build's, or another build's named by TAV_TEST_PROGRAM (to compare
// with an earlier version).
inline std::string program() {
  const char* other = std::getenv("TAV_TEST_PROGRAM");
  return other && *other ? other : TAV_PROGRAM;
}

// One computer: a screen with a window manager (or without one), a session bus and the program.
struct Computer {
  std::optional<Xvfb> screen;
  TempDir home;
  std::optional<Process> wm, bus;
  LoggedRun run;
  // When the program itself was started, after its screen, window manager and bus.
  std::chrono::steady_clock::time_point program_started;
  // The data folder when not the run's own (another computer's, to share one folder).
  std::optional<std::filesystem::path> data_dir;

  std::filesystem::path data() const { return data_dir.value_or(run.data->path()); }
  // Commands that run the program, and its session bus, inside them (e.g. "unshare --user", so
  // that file rights apply as to an ordinary user).
  std::vector<std::string> wrapper, bus_wrapper;

  // Whether everything started. An empty `id` leaves the data folder as it is.
  [[nodiscard]] bool start(const std::string& id, const std::string& server, int width, int height,
                           bool window_manager = true, const std::string& executable = program()) {
    screen = Xvfb::start(width, height);
    if (!screen) return false;
    {
      // The typing here is synthetic: on a loaded machine xdotool can hold a key past the
      // server's repeat delay, and the code would arrive with a digit twice.
      Desk desk(screen->display());
      if (!desk.d) return false;
      XKeyboardControl keyboard{};
      keyboard.auto_repeat_mode = AutoRepeatModeOff;
      XChangeKeyboardControl(desk.d, KBAutoRepeatMode, &keyboard);
      XSync(desk.d, False);
    }
    {
      // Kept past the connection that set it only by a server that does not reset when its last
      // client leaves (as Xvfb::start's does not).
      Desk desk(screen->display());
      XKeyboardState state{};
      if (!desk.d || !XGetKeyboardControl(desk.d, &state) || state.global_auto_repeat != AutoRepeatModeOff)
        return false;
    }
    if (window_manager) {
      wm = Process::start({"openbox", "--sm-disable"}, {{"DISPLAY", screen->display()}},
                          home.path() / "wm.log");
      if (!wm) return false;
    }
    const std::string bus_address = "unix:path=" + (home.path() / "bus").string();
    std::vector<std::string> bus_command = bus_wrapper;
    for (const std::string a : {"dbus-daemon", "--session", "--nofork", "--nopidfile"})
      bus_command.push_back(a);
    bus_command.push_back("--address=" + bus_address);
    bus = Process::start(bus_command, {}, home.path() / "bus.log");
    if (!bus || !eventually([&] { return std::filesystem::exists(home.path() / "bus"); })) return false;
    if (!id.empty()) std::ofstream(data() / "id") << id << "\n";
    program_started = std::chrono::steady_clock::now();
    std::vector<std::string> command = wrapper;
    command.push_back(executable);
    run.proc = Process::start(command,
                              {{"DISPLAY", screen->display()},
                               {"DBUS_SESSION_BUS_ADDRESS", bus_address},
                               {"TAV_DATA_DIR", data().string()},
                               {"HOME", home.path().string()},
                               {"XDG_DATA_HOME", (home.path() / "share").string()},
                               {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                               {"TAV_SERVER", server},
                               {"NO_AT_BRIDGE", "1"}},
                              run.out);
    return run.proc.has_value();
  }

  std::string x(const std::string& command) const {
    return trimmed(run_capture("DISPLAY=" + screen->display() + " xdotool " + command + " 2>/dev/null"));
  }
  // The mapped window whose title is `title` (each screen shows one program).
  std::string window(const std::string& title) const {
    return x("search --onlyvisible --name '^" + title + "$' | head -n1");
  }
  std::string wait_window(const std::string& title) const {
    std::string w;
    eventually([&] { return !(w = window(title)).empty(); });
    return w;
  }
  // A click at a point of a window, in its own coordinates.
  void click(const std::string& w, int x_, int y_) const {
    x("mousemove --window " + w + " " + std::to_string(x_) + " " + std::to_string(y_) + " click 1");
  }
  std::pair<int, int> pointer() const {
    Desk desk(screen->display());
    return desk.pointer();
  }
  // A window's inside (without a frame) on the screen.
  std::optional<Box> box(const std::string& w) const {
    Desk desk(screen->display());
    XWindowAttributes a;
    int left = 0, top = 0;
    Window child;
    if (w.empty() || !XGetWindowAttributes(desk.d, std::stoul(w), &a) ||
        !XTranslateCoordinates(desk.d, std::stoul(w), desk.root(), 0, 0, &left, &top, &child))
      return std::nullopt;
    return Box{left, top, a.width, a.height};
  }
  // What the screen shows in a window's rectangle now (whichever window is on top there).
  template <class F>
  auto looking_at(const std::string& w, F&& f) const {
    Desk desk(screen->display());
    const Box b = box(w).value_or(Box{});
    Shot shot(desk.d, desk.root(), b);
    return f(shot, b);
  }
  // Whether a column of a window (its middle when not given) shows a colour close to `rgb`.
  bool shows_colour(const std::string& w, unsigned long rgb, std::optional<int> at = std::nullopt) const {
    return looking_at(w, [&](const Shot& s, const Box& b) {
      if (!s.ok()) return false;
      const int col = at.value_or(b.w / 2);
      if (col < 0 || col >= b.w) return false;
      for (int y = 0; y < b.h; ++y)
        if (near_rgb(s.at(col, y), rgb)) return true;
      return false;
    });
  }
  // Whether the point of a window, in its own coordinates, shows a colour close to `rgb`.
  bool shows_colour_at(const std::string& w, unsigned long rgb, int x_, int y_) const {
    return looking_at(w, [&](const Shot& s, const Box& b) {
      return s.ok() && x_ >= 0 && y_ >= 0 && x_ < b.w && y_ < b.h && near_rgb(s.at(x_, y_), rgb);
    });
  }
  // What the program printed and what its journal holds, for a failure's message.
  std::string story(const std::string& who) const {
    std::string out = "--- " + who + "\n" + run.output() + "--- " + who + "'s journal\n";
    for (const auto& record : journal()) out += record.dump() + "\n";
    return out;
  }
  // The mapped windows of this screen with their titles, for a failure's message.
  std::string windows() const {
    return "--- windows on " + screen->display() + "\n" +
           run_capture("DISPLAY=" + screen->display() +
                       " xdotool search --onlyvisible --name . getwindowname %@ 2>&1") +
           "\n";
  }
  std::vector<nlohmann::json> journal() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(data() / "journal.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A record still being written is left out, not thrown over.
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) out.push_back(std::move(record));
    }
    return out;
  }
};

// The lime of "Подключиться" and "Разрешить".
constexpr unsigned long kLime = 0xc8f53a;

// The host's access code, from the line it printed at its start.
inline std::string access_code(const Computer& host) {
  std::smatch m;
  const std::string out = host.run.output();
  if (!std::regex_search(out, m, std::regex("код ([0-9]{3}) ([0-9]{3})"))) return "";
  return m[1].str() + m[2].str();
}

// The operator types the host's ID and code into its main window and presses Enter; the host's
// user allows in the request dialog. Empty once the host's banner is there, else what went wrong.
inline std::string connect_through_windows(const Computer& host, const Computer& op, const std::string& id) {
  if (!host.run.wait_for("код ", 1, kAppBound))
    return "the host never printed its code\n" + host.story("host");
  const std::string code = access_code(host);
  if (!host.run.wait_for("жду оператора", 1, kAppBound))
    return "the host never registered\n" + host.story("host");

  // The operator's main page: the ID field, then the code (the page moves on by itself), Enter.
  const std::string op_main = op.wait_window("Tavro");
  if (op_main.empty()) return "the operator's main window never appeared\n" + op.story("operator");
  // The page is there once its lime "Подключиться" button is drawn.
  if (!eventually([&] { return op.shows_colour(op_main, kLime, 650); }))
    return "the operator's main page was never drawn\n" + op.story("operator");
  op.click(op_main, 589, 150);
  op.x("type --delay 40 " + id);
  op.x("type --delay 40 " + code);
  op.x("key Return");

  // The host's request dialog: its lime "Разрешить" is clicked while it is drawn (the page's own
  // lime button lies elsewhere, and dimmed under the dialog), until the banner shows that the
  // session started.
  if (!host.run.wait_for("оператор без пропуска", 1, kAppBound))
    return "the request never reached the host\n" + host.story("host") + op.story("operator");
  const std::string host_main = host.wait_window("Tavro");
  bool asked = false;
  if (!eventually([&] {
        if (!host.window("Tavro — подключён").empty()) return true;
        if (host.shows_colour_at(host_main, kLime, 455, 461)) {  // beside its text
          asked = true;
          host.click(host_main, 527, 461);
        }
        return false;
      }))
    return std::string(asked ? "the host's banner never appeared after «Разрешить»\n"
                             : "the host never showed the request\n") +
           host.story("host") + op.story("operator");
  return "";
}

}  // namespace tav_test
