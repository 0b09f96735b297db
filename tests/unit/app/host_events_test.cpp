// Host events: status, the "host" page event, window requests, banner and journal, driven by
// scripted engine-event sequences.
#include "host_events.h"

#include "commands.h"
#include "recording_shell.h"
#include "session_end.h"
#include "tav_engine/service/data.h"

namespace tav::testing {
namespace {

using tav_engine::UiEvent;

// display_name uses the pass name whenever it is not empty, even if it is only blanks; otherwise
// the device label up to its first " · " (a label without one is used whole); otherwise "Оператор"
// when that part is empty.
TEST(DisplayName, PassNameElseFirstPartOfDeviceElseOperator) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Иван", "anna · desk · Linux", "Иван"},
      {"", "user · PC-12 · Windows 11", "user"},
      {"", "PC", "PC"},
      {"", " · PC · Linux", "Оператор"},
      {"", "", "Оператор"},
      {"  ", "anna · desk", "  "},
  };
  for (auto& [name, device, shown] : cases) EXPECT_EQ(display_name(name, device), shown) << device;
}

// The expected values fit the work area's size divided by scale, less the banner's size, less 16:
// 1920/1.25 − 790 − 16 = 730 and 1040/1.25 − 48 − 16 = 768; unscaled, 1920 − 790 − 16 = 1114.
TEST(Banner, CornerOfTheWorkArea) {
  auto monitor = [](int x, int y, int w, int h, double scale) {
    Monitor m;
    m.width = w;
    m.height = h;
    m.work_x = x, m.work_y = y, m.work_width = w, m.work_height = h;
    m.scale = scale;
    return std::optional<Monitor>(m);
  };
  using P = std::pair<double, double>;
  EXPECT_EQ(corner_position(monitor(0, 0, 1920, 1040, 1.25), 790, 48), P(730, 768));
  EXPECT_EQ(corner_position(monitor(0, 0, 1920, 1040, 1), 790, 48), P(1114, 976));
  EXPECT_EQ(corner_position(monitor(0, 0, 1280, 800, 1), 440, 68), P(824, 716));
  // Here 100 + 600 − 790 − 16 and 20 + 40 − 48 − 16 are below the work area's origin, so the
  // result is pinned to (100, 20).
  EXPECT_EQ(corner_position(monitor(100, 20, 600, 40, 1), 790, 48), P(100, 20));  // never left of or above it
  // Without a monitor the banner goes to (40, 40).
  EXPECT_EQ(corner_position(std::nullopt, 790, 48), P(40, 40));
}

// Every byte is encoded, plain letters too, with capital hex digits; "я" is the two UTF-8 bytes D1
// 8F.
TEST(Banner, EveryByteOfPeerAndDeviceIsEncoded) {
  EXPECT_EQ(percent_encode_all("abc"), "%61%62%63");
  EXPECT_EQ(percent_encode_all("&=я"), "%26%3D%D1%8F");
  EXPECT_EQ(percent_encode_all(""), "");
}

class HostEvents : public AppFixture {
 protected:
  // Both overloads wrap the event in a UiEvent and hand it to the host handler, the way the engine
  // would.
  void send(UiEvent::Started e) { on_host_event(app, UiEvent{std::move(e)}); }
  void send(auto e) { on_host_event(app, UiEvent{std::move(e)}); }
  // The current status record: its kind and text.
  Json status() { return app.status.get(); }
};

TEST_F(HostEvents, ApprovedSessionFromRequestToEnd) {
  send(UiEvent::Ready{"123456789"});
  EXPECT_EQ(status(), status_of("ready", "Готов к подключению"));

  // With no pass name, the peer shown comes from the device label ("anna"), and the request waits
  // in pending.
  send(UiEvent::Incoming{"", "anna · desk · Linux"});
  EXPECT_EQ(status(), status_of("busy", "Запрос на подключение"));
  EXPECT_EQ(app.pending.get(), (std::pair<std::string, std::string>{"anna", "anna · desk · Linux"}));

  // The start empties pending.
  send(UiEvent::Started{"", "anna · desk · Linux"});
  EXPECT_EQ(status(), status_of("busy", "Подключён: anna"));
  EXPECT_FALSE(app.pending.get());

  // The end puts the status back to connecting to the server, with kind "off".
  send(UiEvent::Ended{"отключено на том компьютере"});
  EXPECT_EQ(status(), status_of("off", "Подключаюсь к серверу…"));

  // A request brings the main window forward and raises it; a start lowers it and builds the
  // banner; an end lowers it, closes the banner and brings it forward again.
  EXPECT_EQ(shell.requests(),
            (std::vector<std::string>{"show main", "unminimise main", "on top main", "focus main",  // request
                                      "not on top main", "build banner",                            // started
                                      "not on top main", "close banner",                            // ended
                                      "show main", "unminimise main", "on top main", "focus main"}));
  const auto banner = shell.built().at(0);
  // The peer is sent with every byte encoded ("anna" becomes %61%6E%6E%61), and so is the device.
  EXPECT_EQ(banner.page, "banner.html?peer=%61%6E%6E%61&device=" + percent_encode_all("anna · desk · Linux"));
  EXPECT_EQ(banner.title, "Tavro — подключён");
  EXPECT_EQ(std::tie(banner.width, banner.height, banner.resizable, banner.decorations, banner.always_on_top,
                     banner.skip_taskbar),
            std::make_tuple(790.0, 48.0, false, false, true, true));
  // The banner stands at (40, 40), the value corner_position gives without a monitor.
  EXPECT_EQ(std::make_pair(*banner.x, *banner.y), std::make_pair(40.0, 40.0));

  EXPECT_EQ(
      shell.payloads("host"),
      (std::vector<Json>{
          Json{{"kind", "ready"}, {"id", "123456789"}},
          Json{
              {"kind", "incoming"}, {"peer", "anna"}, {"device", "anna · desk · Linux"}, {"verified", false}},
          Json{{"kind", "started"}, {"peer", "anna"}, {"device", "anna · desk · Linux"}, {"verified", false}},
          Json{{"kind", "ended"}, {"reason", "отключено на том компьютере"}},
      }));
  // The session-end view reaches the pages before "host" ended.
  const auto events = shell.events();
  // The session-end view is the next-to-last event, and the last one is "host" ended.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "session-ended");
  EXPECT_EQ(events[events.size() - 2].payload,
            (Json{{"who", "Отключено на стороне оператора"}, {"took", "0 с"}}));

  const auto journal = data.journal();
  ASSERT_EQ(journal.size(), 1u);
  Json record = journal[0];
  // "at" holds when the record was made, which changes from run to run, so it is removed before
  // comparing.
  record.erase("at");
  EXPECT_EQ(record, (Json{{"dir", "in"},
                          {"peer", "anna"},
                          {"device", "anna · desk · Linux"},
                          {"id", ""},
                          {"took", "0 с"},
                          {"result", "Отключено на стороне оператора"},
                          {"files_in", 0},
                          {"files_out", 0},
                          {"verified", false}}));
  // The ended session stays as last_session for the page, while host_session is cleared.
  const auto last = app.last_session.get();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["peer"], "anna");
  EXPECT_EQ((*last)["took"], "0 с");
  EXPECT_FALSE(app.host_session.get());
}

TEST_F(HostEvents, ANameWithoutACheckedPassIsMarkedUnverifiedEverywhere) {
  // A device label can say anything ("Анна Смирнова"): only a pass name counts as checked, and a
  // comeback keeps what the session's first start said.
  struct Case {
    std::string name, device;
    bool verified;
  };
  for (const auto& c :
       {Case{"", "Анна Смирнова · PC · Linux", false}, Case{"Анна Смирнова", "anna · PC", true}}) {
    // Clearing the shell each round makes the indexes below count from this round's first event.
    shell.clear();
    send(UiEvent::Incoming{c.name, c.device});
    // While the request waits, only a non-empty pass name makes it verified.
    EXPECT_EQ(run_command(app, "state", Json::object()).value()["pending"]["verified"], c.verified);
    send(UiEvent::Started{c.name, c.device});
    send(UiEvent::Reconnecting{});
    // The comeback's Started carries no device label, yet the flag stays what the first start
    // said.
    send(UiEvent::Started{c.name, ""});
    // Index 1 is this round's first "started"; index 0 is the request.
    EXPECT_EQ(shell.payloads("host").at(1)["verified"], c.verified) << c.device;
    // The banner's address ends in "&verified=1" only for a checked name.
    EXPECT_EQ(shell.built().at(0).page.ends_with("&verified=1"), c.verified) << shell.built().at(0).page;
    send(UiEvent::Ended{"отключено на том компьютере"});
    const Json record = data.journal().back();
    // Either way the journal names the peer: from the pass name, or from the device label's first
    // part.
    EXPECT_EQ(record["peer"], "Анна Смирнова");
    EXPECT_EQ(record["verified"], c.verified) << c.device;
  }
  // A request never answered keeps the flag too.
  send(UiEvent::Incoming{"Анна Смирнова", "anna · PC"});
  send(UiEvent::Ended{"отклонено"});
  EXPECT_EQ(data.journal().back()["verified"], true);
}

TEST_F(HostEvents, TheIdShownIsTheOneTheServerRegistered) {
  // The server bound this computer's key to another ID than the stored one: the page must show
  // that ID at once, not from the next start, and keep it across later registrations.
  auto shown = [&] { return run_command(app, "state", Json::object()).value()["id"]; };
  EXPECT_EQ(shown(), "123456789");
  ::testing::internal::CaptureStderr();
  // The ID the server registered replaces the stored one on the page at once.
  send(UiEvent::Ready{"555000111"});
  EXPECT_EQ(shown(), "555000111");
  send(UiEvent::Ended{"отключено на том компьютере"});
  // A second registration under the same ID brings no new notice and no new start-up line.
  send(UiEvent::Ready{"555000111"});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(shown(), "555000111");
  EXPECT_EQ(shell.payloads("host").front(), (Json{{"kind", "ready"}, {"id", "555000111"}}));
  // The change is said once, with both IDs, and the start-up line is printed again with the new ID.
  const auto notices = shell.payloads("notices");
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 1u);
  EXPECT_EQ(notices[0][0]["key"], "server-id");
  // Both IDs appear in groups of three digits.
  EXPECT_NE(notices[0][0]["text"].get<std::string>().find("новый ID 555 000 111 вместо 123 456 789"),
            std::string::npos);
  const std::string line = "ID 555 000 111  код " + tav_engine::service::grouped(app.host.code()) + "\n";
  EXPECT_NE(printed.find(line), std::string::npos) << printed;
  // find and rfind meet only when the line appears exactly once.
  EXPECT_EQ(printed.find(line), printed.rfind(line)) << printed;
}

TEST_F(HostEvents, EndOfAStartedSessionInTheUsersWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"связь не восстановилась", "Связь с оператором потеряна"},
      {"отключено на этом компьютере", "Вы отключили оператора"},
      {"отключено на том компьютере", "Отключено на стороне оператора"},
      // A capture failure is reported as it is, never as another system's permission message.
      {"захват экрана: нет доступа к X-серверу", "захват экрана: нет доступа к X-серверу"},
      {"соединение потеряно", "соединение потеряно"},
  };
  // The three known reasons get the user's wording, and any other reason passes through unchanged;
  // the "host" event always keeps the engine's own reason.
  for (auto& [reason, result] : cases) {
    shell.clear();
    send(UiEvent::Started{"Иван", "PC"});
    send(UiEvent::Ended{reason});
    EXPECT_EQ(data.journal().back()["result"], result) << reason;
    EXPECT_EQ(shell.payloads("session-ended").at(0)["who"], result);
    EXPECT_EQ(shell.payloads("host").back(), (Json{{"kind", "ended"}, {"reason", reason}}));
  }
}

// Reasons are matched whole: with ": нет пакетов 5 с" appended, the lost connection is no longer
// "Оператор передумал" but falls to "Отклонено".
TEST_F(HostEvents, EndOfARequestThatWasNeverApproved) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"никто не ответил за 60 с — отклонено", "Никто не ответил"},
      {"соединение потеряно", "Оператор передумал"},
      {"отключено на том компьютере", "Оператор передумал"},
      {"соединение потеряно: нет пакетов 5 с", "Отклонено"},
      {"отклонено", "Отклонено"},
  };
  for (auto& [reason, result] : cases) {
    shell.clear();
    send(UiEvent::Incoming{"Иван", "PC"});
    send(UiEvent::Ended{reason});
    const Json record = data.journal().back();
    EXPECT_EQ(record["result"], result) << reason;
    // A request that never started has no duration, sends no session-end view and leaves nothing
    // pending.
    EXPECT_TRUE(record["took"].is_null());
    EXPECT_EQ(record["peer"], "Иван");
    EXPECT_TRUE(shell.payloads("session-ended").empty());
    EXPECT_FALSE(app.pending.get());
  }
  // Refused requests never become last_session.
  EXPECT_FALSE(app.last_session.get());

  // Nothing pending, nothing running: no record.
  send(UiEvent::Ended{"соединение потеряно"});
  EXPECT_EQ(data.journal().size(), cases.size());
}

// An attempt that never got through to the server is no session that ended: the status and the
// log say why the host cannot be reached, once for each reason, while it keeps trying; the first
// registration clears it.
TEST_F(HostEvents, AServerThatCannotBeReachedIsShownAndLoggedOncePerReason) {
  const std::string tls =
      "справочная wss://localhost:4443/ws: сертификат сервера не принят: hostname mismatch";
  const std::string closed = "справочная закрыла соединение";
  // Three failures with one reason give one "offline" event and one log line; only a changed
  // reason counts again.
  for (int attempt = 0; attempt < 3; ++attempt) send(UiEvent::Ended{tls});
  EXPECT_EQ(status(), status_of("off", "Нет связи с сервером: " + tls + " — пробую снова"));
  send(UiEvent::Ended{closed});
  EXPECT_EQ(status(), status_of("off", "Нет связи с сервером: " + closed + " — пробую снова"));
  EXPECT_EQ(shell.payloads("host"), (std::vector<Json>{{{"kind", "offline"}, {"reason", tls}},
                                                       {{"kind", "offline"}, {"reason", closed}}}));
  EXPECT_EQ(data.diag_lines(), (std::vector<std::string>{"нет связи с сервером, пробую снова: " + tls,
                                                         "нет связи с сервером, пробую снова: " + closed}));
  EXPECT_TRUE(data.journal().empty());

  // A registration returns the status to ready and forgets the reasons already reported.
  send(UiEvent::Ready{"123456789"});
  EXPECT_EQ(status(), status_of("ready", "Готов к подключению"));
  // The same failure after a registration is news again.
  send(UiEvent::Ended{tls});
  EXPECT_EQ(shell.payloads("host").back(), (Json{{"kind", "offline"}, {"reason", tls}}));
  // The repeated reason after that registration is logged as a third line.
  EXPECT_EQ(data.diag_lines().size(), 3u);
}

TEST_F(HostEvents, WrongCodesAndThePause) {
  // Paused carries the length of the pause in seconds, which the "host" event sends as the string
  // "30", together with the current code.
  send(UiEvent::Paused{30});
  send(UiEvent::WrongCode{});
  const std::string code = app.host.code();
  EXPECT_EQ(shell.payloads("host"),
            (std::vector<Json>{Json{{"kind", "paused"}, {"reason", "30"}, {"code", code}},
                               Json{{"kind", "wrong"}, {"code", code}}}));
  // The status shown after both events is the pause text.
  EXPECT_EQ(status(), status_of("off", "5 неверных кодов — код сменён, пауза 30 с"));
  // The first journal record is the wrong code, with no peer and no duration; the pause added no
  // record before it.
  const Json record = data.journal().at(0);
  EXPECT_EQ(std::tie(record["result"], record["dir"], record["peer"]), std::tie("Неверный код", "in", ""));
  EXPECT_TRUE(record["took"].is_null());
}

TEST_F(HostEvents, TheSameOperatorComingBackKeepsTheWithdrawnRights) {
  send(UiEvent::Started{"Иван", "PC"});
  // Withdrawn rights reach the host as "rights 0 1 0": control, clipboard and files, in that
  // order.
  ASSERT_TRUE(
      run_command(app, "set_rights", Json{{"control", false}, {"clipboard", true}, {"files", false}}));
  send(UiEvent::Reconnecting{});
  EXPECT_EQ(status(), status_of("busy", "Связь прервалась — жду восстановления"));
  EXPECT_EQ(shell.payloads("host").back(), (Json{{"kind", "reconnecting"}}));
  // The rights are sent again to the new attempt, since it would otherwise start with every right.
  send(UiEvent::Started{"Иван", ""});  // a new attempt, which begins with every right

  ASSERT_TRUE(host_log->wait_for(2));
  EXPECT_EQ(host_log->items(), (std::vector<std::string>{"rights 0 1 0", "rights 0 1 0"}));
  EXPECT_EQ(shell.built().size(), 1u);  // the banner stays, no second one

  send(UiEvent::Ended{"отключено на том компьютере"});
  EXPECT_EQ(data.journal().back()["device"], "PC");  // the comeback did not blank the device

  // A new session starts with every right: nothing is sent on its start.
  send(UiEvent::Started{"Пётр", ""});
  // The close from disconnect is the third host item, which shows that Пётр's start sent no
  // rights.
  send(UiEvent::Ended{"отключено на том компьютере"});
  run_command(app, "disconnect", Json::object());
  ASSERT_TRUE(host_log->wait_for(3));
  EXPECT_EQ(host_log->items().back(), "close");
  EXPECT_EQ(host_log->items().size(), 3u);
}

// The second record's device must come from its own events only: it is empty, not the first
// operator's label.
TEST_F(HostEvents, ANewOperatorNeverCarriesThePreviousDevice) {
  send(UiEvent::Started{"", "anna · desk · Linux"});
  send(UiEvent::Ended{"отключено на том компьютере"});
  send(UiEvent::Incoming{"Пётр", ""});
  send(UiEvent::Started{"Пётр", ""});
  send(UiEvent::Ended{"отключено на том компьютере"});
  const auto journal = data.journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1]["peer"], "Пётр");
  EXPECT_EQ(journal[1]["device"], "");
}

TEST_F(HostEvents, CountsBelongToOneSession) {
  // A finished incoming transfer counts toward files_in; the same transfer marked outgoing and
  // sent twice counts 2 toward files_out.
  tav_engine::Transfer done;
  done.name = "a.txt";
  done.state.v = tav_engine::TransferState::Done{};
  done.incoming = true;
  send(UiEvent::Started{"Иван", "PC"});
  send(UiEvent::TransferUpdate{done});
  done.incoming = false;
  send(UiEvent::TransferUpdate{done});
  send(UiEvent::TransferUpdate{done});
  send(UiEvent::Ended{"отключено на том компьютере"});
  // The counts start from zero for each session: the second record has 0 and 0.
  send(UiEvent::Started{"Иван", "PC"});
  send(UiEvent::Ended{"отключено на том компьютере"});
  const auto journal = data.journal();
  EXPECT_EQ(std::make_pair(journal[0]["files_in"], journal[0]["files_out"]),
            std::make_pair(Json(1), Json(2)));
  EXPECT_EQ(std::make_pair(journal[1]["files_in"], journal[1]["files_out"]),
            std::make_pair(Json(0), Json(0)));
  // The four "host" events are the two starts and the two ends.
  EXPECT_TRUE(shell.payloads("host").size() == 4);  // transfers send no "host" event
}

TEST_F(HostEvents, OperatorOnlyEventsChangeNothing) {
  // Events meant for the operator's side leave the host untouched: no event, no request, and the
  // initial status.
  send(UiEvent::Monitors{{{1920, 1080, true}}, 0});
  send(UiEvent::SpecialKeys{});
  send(UiEvent::Offer{tav_engine::OfferKind{tav_engine::OfferKind::Image{}}});
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(shell.requests().empty());
  EXPECT_EQ(status(), status_of("", "Подключаюсь к серверу…"));
}

TEST_F(HostEvents, ABannerThatNeverOpensIsTriedOnceMore) {
  // Every banner build fails with this error.
  shell.build_error = "нет дисплея";
  send(UiEvent::Started{"Иван", "PC"});
  // wait returns once the scheduled check has run, which builds the banner a second time and logs
  // three lines.
  app.tasks.wait();  // the watchdog's second attempt, three seconds later
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"not on top main", "build banner", "build banner"}));
  EXPECT_EQ(data.diag_lines(), (std::vector<std::string>{
                                   "полоска «Подключён» не открылась: нет дисплея",
                                   "полоски «Подключён» нет через 3 с после начала сеанса — открываю ещё раз",
                                   "и повторно не открылась: нет дисплея",
                               }));
}

// With the banner built, the check finds it open and requests nothing more.
TEST_F(HostEvents, TheWatchdogLeavesAnOpenBannerAlone) {
  send(UiEvent::Started{"Иван", "PC"});
  app.tasks.wait();
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"not on top main", "build banner"}));
}

}  // namespace
}  // namespace tav::testing
