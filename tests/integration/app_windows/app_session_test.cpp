// A whole session between two real programs, each on a screen of its own, through tav-signal and
// coturn, driven only through their windows with synthetic input at the X servers: the operator
// types the host's ID and code, the host's user allows, the viewer shows the host's screen, the
// host withdraws control in its banner, the operator ends the session from its toolbar, and both
// journals get their records.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/app_computer.h"
#include "support/coturn.h"
#include "support/signal_server.h"

namespace {

using namespace std::chrono_literals;
using tav_test::Process;

// The red of the "Отключить" buttons.
constexpr unsigned long kRed = 0xc73a3a;

using tav_test::Computer;
using tav_test::eventually;
constexpr auto kBound = tav_test::kAppBound;

// Where a window shows something of one colour: columns [from, to) of the leftmost run at least
// `min` pixels long on the first row that has one, and the rows [top, bottom) that show it there.
struct Patch {
  int from = 0, to = 0, top = 0, bottom = 0;
  int mid() const { return (from + to) / 2; }
  int middle() const { return (top + bottom) / 2; }
};

std::optional<Patch> first_run(const Computer& c, const std::string& w, unsigned long rgb, int min) {
  return c.looking_at(w, [&](const tav_test::Shot& s, const tav_test::Box& b) -> std::optional<Patch> {
    if (!s.ok()) return std::nullopt;
    for (int y = 0; y < b.h; ++y) {
      const auto runs = s.runs(y, rgb, min, 24);
      if (runs.empty()) continue;
      Patch r{runs[0].first, runs[0].second, y, y + 1};
      while (r.bottom < b.h && tav_test::near_rgb(s.at(r.mid(), r.bottom), rgb)) ++r.bottom;
      return r;
    }
    return std::nullopt;
  });
}

TEST(AppSession, AWholeSessionThroughTheWindows) {
  auto turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
  ASSERT_TRUE(turn);
  auto signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
  ASSERT_TRUE(signal);

  Computer host, op;
  ASSERT_TRUE(host.start("111222333", signal->ws_url(), 1280, 720));
  ASSERT_TRUE(op.start("444555666", signal->ws_url(), 1280, 800));
  ASSERT_TRUE(host.run.wait_for("ID 111 222 333  код ", 1, kBound)) << host.run.output();
  ASSERT_TRUE(op.run.wait_for("ID 444 555 666", 1, kBound));
  const std::string failed = tav_test::connect_through_windows(host, op, "111222333");
  ASSERT_EQ(failed, "");
  const std::string toolbar_title = "Tavro — сеанс", banner_title = "Tavro — подключён";
  std::smatch m;

  // The viewer shows the host's screen: a colour painted there comes out in the viewer.
  // Which side stopped shows in both outputs, both journals and what each screen shows.
  const auto sides = [&] {
    return host.story("host") + host.windows() + op.story("operator") + op.windows();
  };
  const std::string viewer = op.wait_window("Tavro — 111 222 333");
  ASSERT_FALSE(viewer.empty()) << "the operator's viewer never appeared\n" << sides();
  tav_test::run_capture("DISPLAY=" + host.screen->display() + " xsetroot -solid magenta");
  ASSERT_TRUE(eventually([&] { return op.shows_colour(viewer, 0xff00ff); }))
      << "the viewer never showed the host's screen\n"
      << sides();

  // The operator's pointer in the viewer moves the host's pointer.
  const auto before = host.pointer();
  op.x("mousemove --window " + viewer + " 300 300");
  ASSERT_TRUE(eventually([&] { return host.pointer() != before; })) << "the operator's input never acted\n"
                                                                    << sides();

  // The host's user withdraws control in the banner: the operator's input stops acting.
  const std::string banner = host.wait_window(banner_title);
  ASSERT_FALSE(banner.empty());
  // Its page is there once its red "Отключить" and the ticked box of "Управление" (the first of
  // the rights) are drawn, wherever the banner's width puts them; the box drawn unticked shows that
  // the page took the click (and asked the program at the same moment).
  constexpr unsigned long kTicked = 0x3584e4;
  std::optional<Patch> box;
  ASSERT_TRUE(eventually([&] {
    box = first_run(host, banner, kTicked, 8);
    return box && first_run(host, banner, kRed, 40);
  })) << "the banner was never drawn with its ticked rights and «Отключить»\n"
      << sides();
  host.click(banner, box->mid(), box->middle());
  ASSERT_TRUE(eventually([&] {
    const auto now = first_run(host, banner, kTicked, 8);
    return !now || now->from >= box->to;
  })) << "«Управление» was never drawn unticked\n"
      << sides();
  const auto held = host.pointer();
  for (int i = 0; i < 20; ++i) {
    op.x("mousemove --window " + viewer + " " + std::to_string(100 + i * 20) + " 200");
    std::this_thread::sleep_for(100ms);
  }
  // Input that still acted would have moved it by now (the first move above took far less).
  EXPECT_EQ(host.pointer(), held);

  // The operator ends the session from its toolbar ("Отключить", its last button).
  const std::string toolbar = op.wait_window(toolbar_title);
  ASSERT_FALSE(toolbar.empty());
  const std::string geometry = op.x("getwindowgeometry " + toolbar);
  ASSERT_TRUE(std::regex_search(geometry, m, std::regex("Geometry: ([0-9]+)x([0-9]+)")));
  const int off_x = std::stoi(m[1].str()) - 55;
  ASSERT_TRUE(eventually([&] { return op.shows_colour(toolbar, kRed, off_x); }));
  op.click(toolbar, off_x, std::stoi(m[2].str()) / 2);

  ASSERT_TRUE(eventually([&] { return !op.journal().empty() && !host.journal().empty(); })) << sides();
  const auto op_record = op.journal().back(), host_record = host.journal().back();
  EXPECT_EQ(op_record["dir"], "out");
  EXPECT_EQ(op_record["id"], "111222333");
  EXPECT_EQ(op_record["result"], "Вы отключились");
  EXPECT_TRUE(op_record["took"].is_string());
  EXPECT_EQ(host_record["dir"], "in");
  EXPECT_EQ(host_record["result"], "Отключено на стороне оператора");
  EXPECT_TRUE(host_record["took"].is_string());
  EXPECT_TRUE(
      eventually([&] { return op.window(toolbar_title).empty() && host.window(banner_title).empty(); }));
}

}  // namespace
