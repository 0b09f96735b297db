// The operator's session windows as a person meets them, with two real programs on two screens
// through tav-signal and coturn: the toolbar sits centred at the top inside the screen whatever its
// width, its buttons act where they are drawn, a dialog it opens is not covered by it, and full
// screen can be left and the session ended from it by mouse — under openbox and without a window
// manager. Everything is read from what the operator's screen shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/app_computer.h"
#include "support/coturn.h"
#include "support/signal_server.h"
// After the other headers: it brings Xlib's macros.
#include <X11/Xatom.h>

namespace {

using tav_test::Box;
using tav_test::Computer;
using tav_test::eventually;
using tav_test::Shot;

// The operator's screen: a common laptop's.
constexpr int kWidth = 1366, kHeight = 768;
// The toolbar's colours (light theme): the ground of its segmented groups, the border of its
// action buttons (in the signal colour under the pointer), the red of "Отключить".
constexpr unsigned long kGroup = 0xe1e8f1, kLine = 0xcbd6e3, kSignal = 0x2350f5, kRed = 0xc73a3a;
const std::string kToolbar = "Tavro — сеанс", kViewer = "Tavro — 111 222 333";
// The title of the dialog that «Отправить файл» opens.
const std::string kFileDialog = "Выберите файлы для отправки";

// The parts of the toolbar's row as the screen shows them, left to right, in the toolbar's
// coordinates: the segmented groups (quality, scale, monitors), the action buttons (full screen,
// keys when shown, send file) and "Отключить".
struct Parts {
  std::vector<std::pair<int, int>> groups, actions;
  std::pair<int, int> off{0, 0};
  int group_edge = 0;  // a row through the groups' edges, above their buttons
  bool complete() const { return groups.size() >= 2 && actions.size() >= 2 && off.second > off.first; }
  int mid(const std::pair<int, int>& p) const { return (p.first + p.second) / 2; }
};

// The runs of `rgb` along the row (between `from` and `to`) where they are longest together: a
// group's inner edge shows as one run across it (its buttons and their text break the rows
// below), a button's top border likewise.
std::vector<std::pair<int, int>> most_runs(const Shot& s, int from, int to, std::vector<unsigned long> rgb,
                                           int min, int max, int* row = nullptr) {
  std::vector<std::pair<int, int>> best;
  int most = 0;
  for (int y = from; y < to; ++y) {
    std::vector<std::pair<int, int>> runs;
    int total = 0;
    for (auto r : s.runs(y, rgb, min))
      if (r.second - r.first <= max) {
        runs.push_back(r);
        total += r.second - r.first;
      }
    if (total > most) {
      best = runs;
      most = total;
      if (row) *row = y;
    }
  }
  return best;
}

Parts parts_of(const Computer& op, const std::string& toolbar) {
  return op.looking_at(toolbar, [](const Shot& s, const Box& b) {
    Parts p;
    if (!s.ok() || b.h < 44) return p;
    p.groups = most_runs(s, 1, 43, {kGroup}, 30, 600, &p.group_edge);
    // A button under the pointer has its border in the signal colour.
    p.actions = most_runs(s, 2, 42, {kLine, kSignal}, 30, 400);
    auto red = most_runs(s, 2, 42, {kRed}, 20, 300);
    if (!red.empty()) p.off = red.back();
    return p;
  });
}

struct Pair {
  std::optional<tav_test::Coturn> turn;
  std::optional<tav_test::SignalServer> signal;
  Computer host, op;
  std::string viewer, toolbar;

  // What the screen shows where the toolbar is, saved for a failure's message: the file's name.
  std::string picture(const std::string& w) const {
    const auto file = op.home.path().parent_path() / ("toolbar-" + std::to_string(getpid()) + ".ppm");
    op.looking_at(w, [&](const Shot& s, const Box&) {
      s.save(file);
      return 0;
    });
    const Parts p = parts_of(op, w);
    return file.string() + ": " + std::to_string(p.groups.size()) + " groups, " +
           std::to_string(p.actions.size()) + " buttons, off " + std::to_string(p.off.first) + "-" +
           std::to_string(p.off.second);
  }

  std::string sides() const {
    return host.story("host") + host.windows() + op.story("operator") + op.windows();
  }

  // Both programs, the operator's with or without a window manager, in a session that shows the
  // host's (magenta) screen in the viewer, with its toolbar drawn.
  void start(bool window_manager) {
    turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
    ASSERT_TRUE(turn);
    signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
    ASSERT_TRUE(signal);
    ASSERT_TRUE(host.start("111222333", signal->ws_url(), 1280, 720));
    ASSERT_TRUE(op.start("444555666", signal->ws_url(), kWidth, kHeight, window_manager));
    tav_test::run_capture("DISPLAY=" + host.screen->display() + " xsetroot -solid magenta");
    ASSERT_TRUE(op.run.wait_for("ID 444 555 666", 1, tav_test::kAppBound)) << op.story("operator");
    const std::string failed = tav_test::connect_through_windows(host, op, "111222333");
    ASSERT_EQ(failed, "");
    viewer = op.wait_window(kViewer);
    ASSERT_FALSE(viewer.empty()) << "the operator's viewer never appeared\n" << sides();
    ASSERT_TRUE(eventually([&] { return op.shows_colour(viewer, 0xff00ff); }))
        << "the viewer never showed the host's screen\n"
        << sides();
    toolbar = op.wait_window(kToolbar);
    ASSERT_FALSE(toolbar.empty()) << sides();
    ASSERT_TRUE(eventually([&] { return parts_of(op, toolbar).complete(); }))
        << "the toolbar was never drawn whole (" << picture(toolbar) << ")\n"
        << sides();
  }

  // The toolbar's parts once they are drawn whole (and, with `keys`, with the keys button).
  // The pointer leaves the toolbar first: a button under it is drawn in another colour.
  Parts parts(bool keys = false) const {
    op.x("mousemove --sync " + std::to_string(kWidth / 2) + " " + std::to_string(kHeight - 100));
    Parts p;
    if (!eventually([&] {
          p = parts_of(op, toolbar);
          return p.complete() && (!keys || p.actions.size() >= 3);
        }))
      ADD_FAILURE() << "the toolbar is not drawn whole (" << picture(toolbar) << ")";
    return p;
  }

  Box box(const std::string& w) const { return op.box(w).value_or(Box{}); }

  // The toolbar lies centred at the top of the screen, inside it, once a change of its width has
  // gone through the window manager (its move and its resize are two requests).
  void expect_centred() const {
    eventually([&] {
      const Box t = box(toolbar);
      return t.x >= 0 && t.right() <= kWidth && std::abs(t.x + t.w / 2.0 - kWidth / 2.0) <= 1.0;
    });
    const Box t = box(toolbar);
    EXPECT_GE(t.x, 0) << "toolbar at " << t.x << ", " << t.w << " wide";
    EXPECT_LE(t.right(), kWidth) << "toolbar at " << t.x << ", " << t.w << " wide";
    EXPECT_NEAR(t.x + t.w / 2.0, kWidth / 2.0, 1.0) << "toolbar at " << t.x << ", " << t.w << " wide";
  }

  bool viewer_covers_screen() const {
    const Box v = box(viewer);
    return v.x == 0 && v.y == 0 && v.w == kWidth && v.h == kHeight;
  }

  // Full screen from the toolbar's button, the toolbar still on top and whole; then back.
  void full_screen_and_back() {
    Parts p = parts();
    ASSERT_TRUE(p.complete());
    op.click(toolbar, p.mid(p.actions.front()), 22);
    ASSERT_TRUE(eventually([&] { return viewer_covers_screen(); })) << "no full screen\n" << sides();
    // The viewer covers the screen, and the toolbar is still seen above it, drawn whole.
    ASSERT_TRUE(eventually([&] { return parts_of(op, toolbar).complete(); }))
        << "the full-screen viewer covers the toolbar\n"
        << sides();
    expect_centred();
    // Its button (now «Обычное окно») brings the window back.
    p = parts();
    ASSERT_TRUE(p.complete());
    op.click(toolbar, p.mid(p.actions.front()), 22);
    ASSERT_TRUE(eventually([&] {
      const Box v = box(viewer);
      return v.w > 0 && v.w < kWidth && v.h < kHeight;
    })) << "full screen was not left: viewer "
        << box(viewer).w << "×" << box(viewer).h << ", clicked at " << p.mid(p.actions.front()) << " ("
        << picture(toolbar) << ")\n"
        << sides();
  }

  // Full screen again, and "Отключить" ends the session.
  void end_from_full_screen() {
    Parts p = parts();
    ASSERT_TRUE(p.complete());
    op.click(toolbar, p.mid(p.actions.front()), 22);
    ASSERT_TRUE(eventually([&] { return viewer_covers_screen(); })) << sides();
    ASSERT_TRUE(eventually([&] { return parts_of(op, toolbar).complete(); })) << sides();
    p = parts();
    ASSERT_TRUE(p.complete());
    op.click(toolbar, p.mid(p.off), 22);
    ASSERT_TRUE(eventually([&] { return !op.journal().empty(); })) << sides();
    EXPECT_EQ(op.journal().back()["result"], "Вы отключились");
    EXPECT_TRUE(eventually([&] { return op.window(kToolbar).empty() && op.window(kViewer).empty(); }));
  }
};

// Whether the toolbar's segment ending at `right` shows pressed: its inner padding is not the
// group's ground.
bool pressed(const Computer& op, const std::string& toolbar, int right) {
  return op.looking_at(toolbar, [&](const Shot& s, const Box&) {
    return s.ok() && !tav_test::near_rgb(s.at(right - 4, 22), kGroup, 8);
  });
}

// The client windows the window manager keeps, bottom to top, each with the window it belongs to.
struct Managed {
  Window client;
  Window owner;  // WM_TRANSIENT_FOR, or None
  Box frame;     // what it covers on the screen, its frame included
};

std::vector<Managed> stacking(const Computer& op) {
  tav_test::Desk desk(op.screen->display());
  std::vector<Managed> out;
  const Atom stacked = XInternAtom(desk.d, "_NET_CLIENT_LIST_STACKING", False);
  Atom type;
  int format;
  unsigned long n = 0, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(desk.d, desk.root(), stacked, 0, 1024, False, XA_WINDOW, &type, &format, &n, &after,
                         &data) != Success ||
      !data)
    return out;
  for (unsigned long i = 0; i < n; ++i) {
    const Window w = reinterpret_cast<Window*>(data)[i];
    Window top = w, root, parent, *kids = nullptr;
    unsigned count;
    // The frame is the client's ancestor just below the root.
    while (XQueryTree(desk.d, top, &root, &parent, &kids, &count) && parent != root) {
      if (kids) XFree(kids);
      kids = nullptr;
      top = parent;
    }
    if (kids) XFree(kids);
    XWindowAttributes a;
    if (!XGetWindowAttributes(desk.d, top, &a) || a.map_state != IsViewable) continue;
    Window owner = None;
    XGetTransientForHint(desk.d, w, &owner);
    out.push_back({w, owner, Box{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width}});
  }
  XFree(data);
  return out;
}

// A file sent in full screen through the toolbar's «Отправить файл»: the dialog and then the
// transfer window are seen above the viewer, and full screen is left again.
// Full screen is still on after a send, and the toolbar's first action still leaves it.
void leave_full_screen(Pair& pair) {
  Computer& op = pair.op;
  EXPECT_TRUE(pair.viewer_covers_screen()) << "full screen ended on its own";
  Parts p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.click(pair.toolbar, p.mid(p.actions.front()), 22);
  ASSERT_TRUE(eventually([&] { return !pair.viewer_covers_screen(); })) << "full screen was not left\n"
                                                                        << pair.sides();
}

void send_in_full_screen(Pair& pair) {
  Computer& op = pair.op;
  const auto file = op.home.path() / "report.bin";
  {
    std::ofstream out(file, std::ios::binary);
    out << std::string(4u << 20, 'x');
  }
  Parts p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.click(pair.toolbar, p.mid(p.actions.front()), 22);
  ASSERT_TRUE(eventually([&] { return pair.viewer_covers_screen(); })) << "no full screen\n" << pair.sides();
  p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.click(pair.toolbar, p.mid(p.actions.back()), 22);
  const Window bar = std::stoul(pair.toolbar), viewer = std::stoul(pair.viewer);
  std::optional<Managed> dialog;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : stacking(op))
      if (m.client != bar && m.client != viewer &&
          op.x("getwindowname " + std::to_string(m.client)) != "Tavro")
        dialog = m;
    return dialog.has_value();
  })) << "no file dialog in full screen\n"
      << pair.sides();
  // The path typed into the dialog's location; Enter again, as a person would, while the dialog
  // is still busy with the folder it shows and stays.
  op.x("windowactivate --sync " + std::to_string(dialog->client) + " key ctrl+l");
  op.x("type --delay 20 '" + file.string() + "'");
  auto pressed = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(eventually([&] {
    bool open = false;
    for (const auto& m : stacking(op)) open = open || m.client == dialog->client;
    if (open && std::chrono::steady_clock::now() - pressed > std::chrono::seconds(10)) {
      op.x("key Return");
      pressed = std::chrono::steady_clock::now();
    }
    return !open;
  })) << "the file dialog stayed\n"
      << pair.sides();
  std::string transfer;
  ASSERT_TRUE(eventually([&] { return !(transfer = op.window("Tavro — передача")).empty(); }))
      << "no transfer window\n"
      << pair.sides();
  // Stacked above the viewer, and the screen shows it there, not the host's magenta picture.
  const auto above_viewer = [&] {
    const auto stack = stacking(op);
    std::optional<size_t> viewer_at, transfer_at;
    for (size_t i = 0; i < stack.size(); ++i) {
      if (stack[i].client == viewer) viewer_at = i;
      if (stack[i].client == std::stoul(transfer)) transfer_at = i;
    }
    return viewer_at && transfer_at && *transfer_at > *viewer_at && !op.shows_colour(transfer, 0xff00ff);
  };
  EXPECT_TRUE(eventually(above_viewer)) << "the full-screen viewer covers the transfer window\n"
                                        << pair.sides();
  leave_full_screen(pair);
}

// The viewable windows on the screen that say they belong to `owner`: with no window manager,
// the root's children themselves.
std::vector<Window> owned_by(const Computer& op, Window owner) {
  tav_test::Desk desk(op.screen->display());
  std::vector<Window> out;
  Window root, parent, *kids = nullptr;
  unsigned count = 0;
  if (!XQueryTree(desk.d, desk.root(), &root, &parent, &kids, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    Window of = None;
    if (XGetWindowAttributes(desk.d, kids[i], &a) && a.map_state == IsViewable && !a.override_redirect &&
        XGetTransientForHint(desk.d, kids[i], &of) && of == owner)
      out.push_back(kids[i]);
  }
  if (kids) XFree(kids);
  return out;
}

Window input_focus(const Computer& op) {
  tav_test::Desk desk(op.screen->display());
  Window focus = None;
  int revert = 0;
  XGetInputFocus(desk.d, &focus, &revert);
  return focus;
}

// With no window manager nobody else hands the file dialog the keyboard: in full screen the
// toolbar's «Отправить файл» opens it, Ctrl+L, a typed path and Enter reach it (not the host) and
// send the file, and the viewer has the keyboard again afterwards.
void send_in_full_screen_alone(Pair& pair) {
  Computer& op = pair.op;
  const auto file = op.home.path() / "alone.bin";
  std::ofstream(file, std::ios::binary) << std::string(1u << 20, 'y');
  Parts p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.click(pair.toolbar, p.mid(p.actions.front()), 22);
  ASSERT_TRUE(eventually([&] { return pair.viewer_covers_screen(); })) << "no full screen\n" << pair.sides();
  const Window bar = std::stoul(pair.toolbar), viewer = std::stoul(pair.viewer);
  ASSERT_TRUE(eventually([&] { return input_focus(op) == viewer; })) << "the viewer has no keyboard\n"
                                                                     << pair.sides();
  p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.click(pair.toolbar, p.mid(p.actions.back()), 22);
  Window dialog = None;
  ASSERT_TRUE(eventually([&] {
    const auto mine = owned_by(op, bar);
    if (!mine.empty()) dialog = mine.front();
    return dialog != None;
  })) << "no file dialog in full screen\n"
      << pair.sides();
  EXPECT_EQ(op.x("getwindowname " + std::to_string(dialog)), kFileDialog);
  ASSERT_TRUE(eventually([&] { return input_focus(op) == dialog; }))
      << "the file dialog never had the keyboard: focus on " << input_focus(op) << ", dialog " << dialog
      << ", viewer " << viewer << "\n"
      << pair.sides();
  // Keys as the keyboard gives them, to whichever window has it.
  op.x("key ctrl+l");
  op.x("type --delay 20 '" + file.string() + "'");
  // Enter again, as a person would, while the dialog is still busy with the folder it shows.
  auto pressed = std::chrono::steady_clock::time_point{};
  ASSERT_TRUE(eventually([&] {
    const auto mine = owned_by(op, bar);
    const bool open = std::ranges::find(mine, dialog) != mine.end();
    if (open && std::chrono::steady_clock::now() - pressed > std::chrono::seconds(10)) {
      op.x("key Return");
      pressed = std::chrono::steady_clock::now();
    }
    return !open;
  })) << "the file dialog stayed: focus on "
      << input_focus(op) << "\n"
      << pair.sides();
  EXPECT_TRUE(eventually([&] { return !op.window("Tavro — передача").empty(); })) << "no transfer window\n"
                                                                                  << pair.sides();
  EXPECT_TRUE(eventually([&] { return input_focus(op) == viewer; }))
      << "the viewer did not get the keyboard back: focus on " << input_focus(op);
  leave_full_screen(pair);
}

TEST(AppWindows, TheToolbarUnderAWindowManager) {
  Pair pair;
  pair.start(true);
  if (testing::Test::HasFatalFailure()) return;
  Computer& op = pair.op;
  const std::string& toolbar = pair.toolbar;

  // Centred at the top, inside the screen, with the row's parts all drawn.
  pair.expect_centred();

  // A press that misses the buttons of a group (on its edge) does not start a move: the toolbar
  // stays where it is when the pointer goes on.
  Parts p = pair.parts();
  ASSERT_TRUE(p.complete());
  {
    const Box at = pair.box(toolbar);
    op.click(toolbar, p.mid(p.groups[1]), p.group_edge);
    op.x("mousemove --sync 300 400");
    op.x("mousemove --sync 200 500");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Box now = pair.box(toolbar);
    EXPECT_EQ(std::tie(now.x, now.y), std::tie(at.x, at.y)) << "a press on a group's edge moved the toolbar";
    op.x("click 1");  // ends a move that may have begun
  }

  // With the keys row open, a click on «1:1» switches the scale and leaves the toolbar where it is.
  p = pair.parts(true);
  ASSERT_EQ(p.actions.size(), 3u) << "no keys button\n" << pair.sides();
  op.click(toolbar, p.mid(p.actions[1]), 22);
  ASSERT_TRUE(eventually([&] { return pair.box(toolbar).h == 84; })) << "the keys row never opened\n"
                                                                     << pair.sides();
  p = pair.parts(true);
  ASSERT_TRUE(p.complete());
  const Box before = pair.box(toolbar);
  const int one_to_one = p.groups[1].second;
  ASSERT_FALSE(pressed(op, toolbar, one_to_one));
  op.click(toolbar, one_to_one - 14, 22);
  EXPECT_TRUE(eventually([&] { return pressed(op, toolbar, one_to_one); })) << "«1:1» did not take the click";
  const Box after = pair.box(toolbar);
  EXPECT_EQ(std::tie(after.x, after.y, after.w, after.h), std::tie(before.x, before.y, before.w, before.h));
  pair.expect_centred();
  op.click(toolbar, p.groups[1].first + 14, 22);  // «По окну» again

  // The keys row closed, the toolbar is a row high again, still centred.
  p = pair.parts(true);
  op.click(toolbar, p.mid(p.actions[1]), 22);
  EXPECT_TRUE(eventually([&] { return pair.box(toolbar).h == 44; }))
      << "the toolbar stayed " << pair.box(toolbar).h << " px high with its keys row closed";
  pair.expect_centred();

  // «Отправить файл», pressed twice quickly as many people do: one dialog, not covered by the
  // toolbar.
  p = pair.parts();
  ASSERT_TRUE(p.complete());
  op.x("mousemove --window " + toolbar + " " + std::to_string(p.mid(p.actions.back())) +
       " 22 click --repeat 2 --delay 80 1");
  const Window bar = std::stoul(toolbar);
  std::optional<Managed> dialog;
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : stacking(op))
      if (m.client != bar && m.client != std::stoul(pair.viewer) &&
          pair.op.x("getwindowname " + std::to_string(m.client)) != "Tavro")
        dialog = m;
    return dialog.has_value();
  })) << "no file dialog\n"
      << pair.sides();
  EXPECT_EQ(op.x("getwindowname " + std::to_string(dialog->client)), kFileDialog);
  {
    const auto stack = stacking(op);
    size_t bar_at = 0, dialog_at = 0;
    for (size_t i = 0; i < stack.size(); ++i) {
      if (stack[i].client == bar) bar_at = i;
      if (stack[i].client == dialog->client) dialog_at = i;
    }
    const Box toolbar_frame = stack[bar_at].frame;
    EXPECT_TRUE(dialog_at > bar_at || !toolbar_frame.overlaps(stack[dialog_at].frame))
        << "the toolbar lies over the file dialog";
  }
  op.x("windowactivate --sync " + std::to_string(dialog->client) + " key Escape");
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : stacking(op))
      if (m.client == dialog->client) return false;
    return true;
  })) << pair.sides();
  // No second dialog was left under it.
  for (const auto& m : stacking(op)) EXPECT_NE(m.owner, bar) << "a second file dialog\n" << op.windows();

  send_in_full_screen(pair);
  if (testing::Test::HasFatalFailure()) return;
  pair.full_screen_and_back();
  if (testing::Test::HasFatalFailure()) return;
  pair.end_from_full_screen();
}

TEST(AppWindows, FullScreenWithoutAWindowManager) {
  Pair pair;
  pair.start(false);
  if (testing::Test::HasFatalFailure()) return;
  pair.expect_centred();
  send_in_full_screen_alone(pair);
  if (testing::Test::HasFatalFailure()) return;
  pair.full_screen_and_back();
  if (testing::Test::HasFatalFailure()) return;
  pair.end_from_full_screen();
}

}  // namespace
