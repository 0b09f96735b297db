// The main road end to end: the host's screen (an Xvfb with a known picture) reaches the
// operator's viewer window (on a second Xvfb), and the operator's pointer in that window moves the
// host's pointer. Both sides run as separate processes through tav-signal and coturn.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/coturn.h"
#include "support/logged.h"
#include "support/process.h"
#include "support/signal_server.h"

// Xlib's macros (None, Bool) clash with gtest's names: it comes last.
#include <X11/extensions/XTest.h>
#include "support/x_desk.h"

using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// The viewer's screen as the test reads it.
struct ScreenDesk : tav_test::Desk {
  using tav_test::Desk::Desk;
  // Share of the pixels in the rectangle that are close to `rgb`.
  double share(XRectangle r, unsigned long rgb) {
    // Only the part of the window that lies on the screen can be read.
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    const int x0 = std::max<int>(0, r.x), y0 = std::max<int>(0, r.y);
    const int x1 = std::min<int>(sw, r.x + r.width), y1 = std::min<int>(sh, r.y + r.height);
    if (x1 <= x0 || y1 <= y0) return 0;
    r = {static_cast<short>(x0), static_cast<short>(y0), static_cast<unsigned short>(x1 - x0),
         static_cast<unsigned short>(y1 - y0)};
    XImage* img = XGetImage(d, root(), r.x, r.y, r.width, r.height, AllPlanes, ZPixmap);
    if (!img) return 0;
    size_t hit = 0, all = 0;
    for (int y = 0; y < r.height; y += 4) {
      for (int x = 0; x < r.width; x += 4) {
        unsigned long p = XGetPixel(img, x, y);
        auto near = [](unsigned long a, unsigned long b) {
          return std::abs(int(a & 0xFF) - int(b & 0xFF)) < 40;
        };
        hit += near(p >> 16, rgb >> 16) && near(p >> 8, rgb >> 8) && near(p, rgb);
        ++all;
      }
    }
    XDestroyImage(img);
    return all ? static_cast<double>(hit) / static_cast<double>(all) : 0;
  }
};

}  // namespace

TEST(FirstPicture, HostScreenReachesTheViewerAndThePointerComesBack) {
  auto turn = Coturn::start(CoturnOptions{.auth_secret = "fp-secret"});
  ASSERT_TRUE(turn);
  SignalServer::Options so;
  so.turn_secret = "fp-secret";
  so.turn = "127.0.0.1:" + std::to_string(turn->port());
  auto signal = SignalServer::start(so);
  ASSERT_TRUE(signal);
  auto host_x = Xvfb::start(800, 600);
  auto op_x = Xvfb::start(1024, 768);
  ASSERT_TRUE(host_x && op_x);
  ScreenDesk host_screen(host_x->display()), op_screen(op_x->display());
  ASSERT_TRUE(host_screen.d && op_screen.d);
  // The host's picture: green, with a red block in its left half.
  host_screen.fill(0, 0, 800, 600, 0x00C000);
  host_screen.fill(100, 100, 200, 400, 0xE00000);
  XSync(host_screen.d, False);
  XWarpPointer(host_screen.d, None, host_screen.root(), 0, 0, 0, 0, 5, 5);
  XSync(host_screen.d, False);

  auto launch = [&](LoggedRun& p, const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), FACADE_DRIVER);
    p.proc = Process::start(
        args,
        {{"TAV_SERVER", signal->ws_url()}, {"TAV_DATA_DIR", p.data->path().string()}, {"DISPLAY", display}},
        p.out);
    ASSERT_TRUE(p.proc);
  };
  LoggedRun host, op;
  launch(host, host_x->display(), {"host", "--inject"});
  ASSERT_TRUE(host.wait_for("EVENT Ready")) << host.output();
  std::smatch m;
  const std::string hout = host.output();
  ASSERT_TRUE(std::regex_search(hout, m, std::regex("EVENT Ready ([0-9]{9})[^]*CODE ([0-9]{6})")));
  launch(op, op_x->display(), {"operator", m[1], m[2], "20000"});
  ASSERT_TRUE(op.wait_for("EVENT Started")) << op.output();

  // The viewer window shows the host's picture: mostly green, with red.
  std::optional<XRectangle> win;
  double green = 0, red = 0;
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    win = op_screen.window("Tavro");
    if (win) {
      green = op_screen.share(*win, 0x00C000);
      red = op_screen.share(*win, 0xE00000);
      if (green > 0.4 && red > 0.05) break;
    }
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(win) << op.output();
  EXPECT_GT(green, 0.4) << op.output();
  EXPECT_GT(red, 0.05) << op.output();

  // The operator's pointer in the middle of the window lands in the middle of the host's screen.
  for (int i = 0; i < 20; ++i) {
    XTestFakeMotionEvent(op_screen.d, 0, win->x + win->width / 2 + (i % 2), win->y + win->height / 2, 0);
    XSync(op_screen.d, False);
    std::this_thread::sleep_for(50ms);
  }
  std::pair<int, int> at{0, 0};
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    at = host_screen.pointer();
    if (std::abs(at.first - 400) < 40 && std::abs(at.second - 300) < 40) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NEAR(at.first, 400, 40) << host.output();
  EXPECT_NEAR(at.second, 300, 40) << host.output();
}
