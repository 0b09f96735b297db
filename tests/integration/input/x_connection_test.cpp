// X connections opened, used and closed on many threads at once, as the capture, the injector, the
// viewer, the clipboard and monitor queries do. Each connection makes the first use of extensions
// while others close: the extension libraries' shared lists must come through intact, which
// glibc checks when it consolidates its free lists at the end (it aborts on a corrupted heap).
#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>
#include <vector>

#include "support/process.h"
#include "tav_engine/input/x_connection.h"

// After the test framework: Xlib's macros (None, Bool...) clash with its names.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

using tav_engine::input::XConnection;

TEST(XConnections, OpenedUsedAndClosedOnManyThreadsAtOnce) {
  auto xvfb = tav_test::Xvfb::start(640, 480);
  ASSERT_TRUE(xvfb);
  std::atomic<int> used{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto c = XConnection::open(xvfb->display());
        if (!c) continue;
        Display* d = c->display();
        int ev, er, major = 2, minor = 2, n = 0;
        // Each thread starts with another extension, as the program's parts do.
        switch ((t + i) % 3) {
          case 0:
            if (XRRQueryExtension(d, &ev, &er))
              if (XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) XRRFreeMonitors(m);
            break;
          case 1:
            XIQueryVersion(d, &major, &minor);
            break;
          default:
            XFixesQueryExtension(d, &ev, &er);
            break;
        }
        XSync(d, False);
        used.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(used.load(), 6 * 150);
  malloc_trim(0);
}
