// Transfers: the record, its window, counts, offers and files chosen or dropped.
#include "transfer_window.h"

#include "commands.h"
#include "recording_shell.h"

namespace tav::testing {
namespace {

using tav_engine::Transfer;
using tav_engine::TransferState;

// Name and progress are fixed, so each case only varies state and direction.
Transfer item(TransferState state, bool incoming) {
  Transfer t;
  t.name = "отчёт.pdf";
  t.state = std::move(state);
  t.done = 10;
  t.total = 20;
  t.left = 2;
  t.incoming = incoming;
  return t;
}

// From the cases: only Done counts; an outgoing Done counts as sent, an incoming Done with a path
// counts as received, and "path" is true only when Done carries one. Only Failed fills "reason";
// Running and Failed count nothing.
TEST(TransferRecord, StatesAndCounts) {
  struct Case {
    TransferState state;
    bool incoming;
    std::string shown;
    Json reason;
    bool path;
    uint32_t in, out;
  };
  const std::vector<Case> cases = {
      {{TransferState::Running{}}, true, "running", nullptr, false, 0, 0},
      {{TransferState::Done{}}, false, "done", nullptr, false, 0, 1},
      {{TransferState::Done{std::filesystem::path("/tmp/x")}}, true, "done", nullptr, true, 1, 0},
      {{TransferState::Failed{"нет места на диске"}}, true, "failed", "нет места на диске", false, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer_record(item(c.state, c.incoming)), (Json{{"incoming", c.incoming},
                                                                {"name", "отчёт.pdf"},
                                                                {"done", 10},
                                                                {"total", 20},
                                                                {"left", 2},
                                                                {"state", c.shown},
                                                                {"reason", c.reason},
                                                                {"path", c.path}}));
    // Each case starts from zero counts, so each expectation reflects that single state.
    Guarded<Counts> counts;
    count_transfer(counts, c.state, c.incoming);
    EXPECT_EQ(std::make_pair(counts.get().received, counts.get().sent), std::make_pair(c.in, c.out))
        << c.shown;
  }
}

// The results agree with a 440-wide window 20 pixels from the right edge: 1920 at scale 1.5 is
// 1280 wide, 1280 − 440 − 20 = 820; a 400-wide screen goes below zero and is held at 0; with no
// monitor the x is 600.
TEST(TransferWindow, PlacedNearTheRightEdge) {
  Monitor m;
  m.width = 1920;
  m.scale = 1.5;
  EXPECT_EQ(transfer_x(m), 820);
  m.width = 400;
  m.scale = 1;
  EXPECT_EQ(transfer_x(m), 0);
  EXPECT_EQ(transfer_x(std::nullopt), 600);
}

using Transfers = AppFixture;

// The operator's window goes over the viewer's picture, which places it; the host's sits in the
// screen's bottom right corner, in the column of the banner, clear of the main window's title bar.
TEST_F(Transfers, TheWindowsPlaceBySide) {
  // The work area is 40 pixels shorter than the screen, so the host's corner position is taken
  // from the work area: 760 − 68 − 16 = 676, and 1280 − 440 − 16 = 824.
  Monitor m;
  m.width = m.work_width = 1280;
  m.height = 800;
  m.work_height = 760;
  shell.monitor = m;
  struct Case {
    TransferSide side;
    double x, y;
    bool over_viewer, in_corner;
  };
  for (const Case& c : {Case{TransferSide::operator_side, 820, 96, true, false},
                        Case{TransferSide::host, 824, 676, false, true}}) {
    on_transfer(app, item({TransferState::Running{}}, true), c.side);
    const WindowSpec w = shell.built().back();
    EXPECT_EQ(
        std::make_tuple(*w.x, *w.y, w.above_viewer, w.over_picture, w.keep_bottom_right, w.clear_of_main),
        std::make_tuple(c.x, c.y, c.over_viewer, c.over_viewer, c.in_corner, c.in_corner));
    // Closing between cases makes the next report build a new window instead of reusing this one.
    shell.close("transfer");
  }
}

TEST_F(Transfers, TwoReportsOneWindowAndTheLatestRecord) {
  EXPECT_TRUE(run_command(app, "transfer_state", Json::object()).value().is_null());
  on_transfer(app, item({TransferState::Running{}}, true), TransferSide::operator_side);
  on_transfer(app, item({TransferState::Done{std::filesystem::path("/tmp/отчёт.pdf")}}, true),
              TransferSide::host);
  // Reports from both sides share the one "transfer" window, so it is built only once.
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"build transfer"}));
  const WindowSpec w = shell.built().at(0);
  EXPECT_EQ(std::make_tuple(w.page, w.title, w.width, w.height, *w.x, *w.y, w.focus, w.always_on_top,
                            w.decorations, w.skip_taskbar),
            std::make_tuple("transfer.html", "Tavro — передача", 440.0, 68.0, 600.0, 96.0, false, true, false,
                            true));
  const auto sent = shell.payloads("transfer");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(run_command(app, "transfer_state", Json::object()).value(), sent[1]);
  // The path of the latest incoming Done becomes last_received, which reveal_received then asks
  // the shell to show.
  EXPECT_EQ(app.last_received.get(), std::filesystem::path("/tmp/отчёт.pdf"));

  run_command(app, "reveal_received", Json::object());
  EXPECT_EQ(shell.requests().back(), "reveal /tmp/отчёт.pdf");

  // on_offer_gone sends a null offer but keeps a finished record and its window.
  on_offer_gone(app);  // a finished record stays, and so does the window
  EXPECT_EQ(shell.payloads("offer"), (std::vector<Json>{nullptr}));
  EXPECT_EQ(run_command(app, "transfer_state", Json::object()).value(), sent[1]);
  EXPECT_TRUE(shell.has_window("transfer"));
}

// Files received one after another while the window is up are counted; a new window counts anew.
TEST_F(Transfers, FilesReceivedWhileTheWindowIsUpAreCounted) {
  const std::filesystem::path saved("/tmp/отчёт.pdf");
  struct Step {
    TransferState state;
    bool incoming;
    bool close_before;
    uint64_t received;
  };
  // The count rises only on an incoming Done with a path; Failed, Done without a path and outgoing
  // Done leave it as it is. Closing the window before the last step restarts it at 1.
  const std::vector<Step> steps = {
      {{TransferState::Running{}}, true, false, 0},
      {{TransferState::Done{saved}}, true, false, 1},
      {{TransferState::Running{}}, true, false, 1},
      {{TransferState::Done{saved}}, true, false, 2},
      {{TransferState::Failed{"нет места"}}, true, false, 2},
      {{TransferState::Done{}}, true, false, 2},
      {{TransferState::Done{}}, false, false, 2},
      {{TransferState::Done{saved}}, true, false, 3},
      {{TransferState::Done{saved}}, true, true, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].close_before) shell.close("transfer");
    on_transfer(app, item(steps[i].state, steps[i].incoming), TransferSide::host);
    EXPECT_EQ(shell.payloads("transfer").back()["received"], Json(steps[i].received)) << "step " << i;
  }
  EXPECT_EQ(run_command(app, "transfer_state", Json::object()).value()["received"], Json(1));
}

TEST_F(Transfers, ItsTimerClosesTheWindowOnlyOverTheLastReport) {
  const auto saved = [] {
    return item({TransferState::Done{std::filesystem::path("/tmp/отчёт.pdf")}}, true);
  };
  // Sends the seq from a shown payload, as the page's close timer does.
  auto timer_ends = [&](const Json& shown) {
    run_command(app, "close_transfer_window", Json{{"shown", shown["seq"]}});
  };
  on_transfer(app, saved(), TransferSide::host);
  const Json first = shell.payloads("transfer").back();
  // A second file comes just as the timer set for the first runs out: the window stays, counting it.
  on_transfer(app, saved(), TransferSide::host);
  // The seq names the first report, but a newer one has been sent since, so the window stays open.
  timer_ends(first);
  EXPECT_TRUE(shell.has_window("transfer"));
  EXPECT_EQ(shell.payloads("transfer").back()["received"], Json(2));
  // The seq of the latest report matches, so the window closes.
  timer_ends(shell.payloads("transfer").back());
  EXPECT_FALSE(shell.has_window("transfer"));
  // Its close button names no report and always closes it.
  on_transfer(app, saved(), TransferSide::host);
  on_transfer(app, saved(), TransferSide::host);
  // Without "shown" the command closes the window whatever was last sent.
  run_command(app, "close_transfer_window", Json::object());
  EXPECT_FALSE(shell.has_window("transfer"));
}

TEST_F(Transfers, FilesGoToTheSideTheyWereMeantFor) {
  auto op_log = std::make_shared<SessionLog>();
  shell.picked = {"/tmp/a b.txt", "/tmp/c;rm -rf.txt"};
  // With no operator session the files are dropped, so the host log gets only the next pick.
  run_command(app, "pick_files", Json{{"side", "operator"}});  // no operator session: dropped
  // Side names are compared exactly, so "Operator" goes to the host.
  run_command(app, "pick_files", Json{{"side", "Operator"}});  // any other side: the host
  app.operator_session.set(operator_session(op_log));
  send_files_to(app, "operator", {"/tmp/dropped"});
  shell.picked.clear();
  // An empty pick counts as cancelled, so the host is sent nothing more.
  run_command(app, "pick_files", Json{{"side", "host"}});  // cancelled: nothing

  ASSERT_TRUE(host_log->wait_for(1));
  ASSERT_TRUE(op_log->wait_for(1));
  EXPECT_EQ(host_log->items(), (std::vector<std::string>{"send /tmp/a b.txt /tmp/c;rm -rf.txt"}));
  EXPECT_EQ(op_log->items(), (std::vector<std::string>{"send /tmp/dropped"}));

  // close_operator must deliver Close, the second item of the operator log.
  run_command(app, "close_operator", Json::object());
  ASSERT_TRUE(op_log->wait_for(2));
}

TEST_F(Transfers, AnOfferIsSavedIntoTheChosenFolderOnTheHost) {
  shell.folder.reset();
  // With no folder chosen the dialog is still shown, which is why two picks are recorded, but
  // nothing is sent.
  run_command(app, "take_offer", Json::object());  // cancelled: nothing is sent
  shell.folder = "/tmp/сюда";
  run_command(app, "take_offer", Json::object());
  ASSERT_TRUE(host_log->wait_for(1));
  EXPECT_EQ(host_log->items(), (std::vector<std::string>{"save offer /tmp/сюда"}));
  EXPECT_EQ(shell.requests(),
            (std::vector<std::string>{"pick folder Куда сохранить", "pick folder Куда сохранить"}));
}

}  // namespace
}  // namespace tav::testing
