// Operator events: the toolbar window, recent list, end sentences and the journal.
#include "operator_events.h"

#include "commands.h"
#include "recent.h"
#include "recording_shell.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/service/operator_session.h"

namespace tav::testing {
namespace {

using tav_engine::UiEvent;

// Table-driven: each engine reason is passed through end_text and must come back with its
// sentence, error flag and form field. The trailing-space code row passes through unchanged and
// not as an error, and the doubled "справочная: " row loses both prefixes, so these rows show
// where matching is exact and where it strips prefixes.
TEST(EndText, EngineReasonsInTheUsersWords) {
  // The engine's reason, the sentence, whether it is an error, the field of the form it is about.
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> cases = {
      {"на компьютере не ответили", "На том компьютере не ответили", true, ""},
      {"подключение отклонено", "На том компьютере нажали «Отклонить»", true, ""},
      {"неверный код", "Неверный код — проверьте цифры", true, "code"},
      {"неверный код ", "неверный код ", false, ""},  // only the exact text
      {"компьютер не подтвердил код — подключение остановлено",
       "компьютер не подтвердил код — подключение остановлено", true, ""},
      {"справочная: хост не в сети", "Компьютер с таким ID сейчас не в сети", true, "id"},
      {"справочная: host not online", "Компьютер с таким ID сейчас не в сети", true, "id"},
      {"не дождались ответа справочной", "Компьютер с таким ID сейчас не в сети", true, "id"},
      {"не в сети: пропуск", "Компьютер с таким ID сейчас не в сети", true, "id"},  // the earlier row decides
      {"соединение не установилось за 15 с", "Не удалось соединиться — проверьте интернет", true, ""},
      {"справочная: справочная: нет пропуска оператора", "нет пропуска оператора", true, ""},
      {"справочная: слишком много попыток", "Слишком много попыток — подождите минуту", true, ""},
      {"отключено на том компьютере", "На том компьютере отключили подключение", false, ""},
      {"оператор закрыл окно", "Вы отключились", false, ""},
      {tav_engine::service::kViewerUnresponsive, "Окно просмотра не отвечало — сеанс остановлен", false, ""},
      {"связь не восстановилась", "связь не восстановилась", false, ""},
      // Refusals of the computer asked for are errors about its ID.
      {std::string(tav_engine::identity::kHostKeyChanged), std::string(tav_engine::identity::kHostKeyChanged),
       true, "id"},
      {"справочная: компьютер 111 222 333 занят: идёт сеанс с другим оператором",
       "справочная: компьютер 111 222 333 занят: идёт сеанс с другим оператором", true, "id"},
      // The signalling server refused or out of reach: an error, though the shell has no words of
      // its own for it.
      {"справочная wss://a/ws: сертификат сервера не принят: он самоподписанный",
       "справочная wss://a/ws: сертификат сервера не принят: он самоподписанный", true, ""},
      {"справочная закрыла соединение", "справочная закрыла соединение", true, ""},
  };
  // Each failure message carries the input reason, so a broken row names itself.
  for (auto& [reason, sentence, error, field] : cases) {
    const EndText t = end_text(reason);
    EXPECT_EQ(t.sentence, sentence) << reason;
    EXPECT_EQ(t.error, error) << reason;
    EXPECT_EQ(t.field, field) << reason;
  }
}

// The numbers agree with a 960-wide toolbar centred in logical pixels: 2560 at scale 2 is 1280
// wide, and (1280 − 960) / 2 = 160; at scale 1, (2560 − 960) / 2 = 800; an 800-wide screen would
// give −80 and is held at 0; with no monitor the x is 100.
TEST(Toolbar, CentredOnThePrimaryMonitor) {
  // Only width and scale are set; every other Monitor field keeps its default.
  auto at = [](int width, double scale) {
    Monitor m;
    m.width = width;
    m.scale = scale;
    return toolbar_x(m);
  };
  EXPECT_EQ(at(2560, 2), 160);
  EXPECT_EQ(at(2560, 1), 800);
  EXPECT_EQ(at(800, 1), 0);
  EXPECT_EQ(toolbar_x(std::nullopt), 100);
}

class OperatorEvents : public AppFixture {
 protected:
  // Any event alternative is wrapped into a UiEvent and handled as coming from the operator
  // session for ID "987654321", which is the "id" the journal records.
  void send(auto e) { on_operator_event(app, "987654321", UiEvent{std::move(e)}); }
};

TEST_F(OperatorEvents, AWrongCodeBeforeApproval) {
  // A live session is installed so that the test can check the end clears it.
  app.operator_session.set(operator_session(std::make_shared<SessionLog>()));
  // Ended arrives with no Started before it, so "started" is false and no duration is added.
  send(UiEvent::Ended{"неверный код"});
  EXPECT_EQ(shell.payloads("operator"), (std::vector<Json>{Json{{"kind", "ended"},
                                                                {"reason", "Неверный код — проверьте цифры"},
                                                                {"error", true},
                                                                {"started", false},
                                                                {"field", "code"}}}));
  // A session that never started raises no toolbar and does not bring the main window forward.
  EXPECT_TRUE(shell.requests().empty());  // no main window forward, no toolbar
  EXPECT_FALSE(app.operator_session.get());
  // "at" is the current time, so it is removed before the exact comparison; "took" is null because
  // the session never started.
  Json record = data.journal().at(0);
  record.erase("at");
  EXPECT_EQ(record, (Json{{"dir", "out"},
                          {"peer", ""},
                          {"device", ""},
                          {"id", "987654321"},
                          {"took", nullptr},
                          {"result", "Неверный код — проверьте цифры"},
                          {"files_in", 0},
                          {"files_out", 0}}));
}

TEST_F(OperatorEvents, ASessionWithAComebackThenClosedByTheHost) {
  // A 2560-wide monitor at scale 2 is what gives the toolbar x of 160 checked below.
  Monitor m;
  m.width = 2560;
  m.scale = 2;
  shell.monitor = m;
  send(UiEvent::Started{"", "host · box · Linux"});
  send(UiEvent::Monitors{{{1920, 1080, true}, {1280, 1024, false}}, 1});
  send(UiEvent::SpecialKeys{{{"cad", "Ctrl+Alt+Del", "Экран безопасности"}}});
  // Reconnecting followed by a Started with an empty label is a comeback; the recent list keeps
  // the first label.
  send(UiEvent::Reconnecting{});
  send(UiEvent::Started{"", ""});
  // An incoming Done carrying a path counts as one received file, so the journal shows files_in 1;
  // it also builds the transfer window, the second entry of built().
  tav_engine::Transfer in;
  in.state.v = tav_engine::TransferState::Done{std::filesystem::path("/tmp/a")};
  in.incoming = true;
  send(UiEvent::TransferUpdate{in});

  // The state commands answer with what the Monitors and SpecialKeys events stored, reshaped into
  // w, h, primary and id, label, title.
  EXPECT_EQ(
      run_command(app, "monitors_state", Json::object()).value(),
      (Json{{"kind", "monitors"},
            {"list",
             {{{"w", 1920}, {"h", 1080}, {"primary", true}}, {{"w", 1280}, {"h", 1024}, {"primary", false}}}},
            {"current", 1}}));
  EXPECT_EQ(run_command(app, "special_keys_state", Json::object()).value(),
            (Json{{"kind", "special_keys"},
                  {"list", {{{"id", "cad"}, {"label", "Ctrl+Alt+Del"}, {"title", "Экран безопасности"}}}}}));
  const auto recent = load_recent();
  ASSERT_EQ(recent.size(), 1u);
  EXPECT_EQ(recent[0]["label"], "host · box · Linux");  // the empty label of the comeback keeps it

  send(UiEvent::Ended{"отключено на том компьютере"});

  const auto toolbars = shell.built();
  ASSERT_EQ(toolbars.size(), 2u);  // the toolbar once, then the transfer window
  const WindowSpec& t = toolbars[0];
  EXPECT_EQ(std::tie(t.label, t.page, t.title), std::tie("session", "session.html", "Tavro — сеанс"));
  // Above the viewer and over its picture only, not above every window.
  EXPECT_EQ(std::make_tuple(t.width, t.height, *t.x, *t.y, t.resizable, t.decorations, t.always_on_top,
                            t.above_viewer, t.over_picture, t.skip_taskbar, t.focus),
            std::make_tuple(960.0, 44.0, 160.0, 8.0, false, false, false, true, true, true, false));
  // The first two requests are "build session" and "build transfer"; after them the end closes the
  // toolbar and then brings the main window forward.
  auto requests = shell.requests();
  EXPECT_EQ(std::vector<std::string>(requests.begin() + 2, requests.end()),
            (std::vector<std::string>{"close session", "show main", "unminimise main", "on top main",
                                      "focus main"}));

  const auto ops = shell.payloads("operator");
  EXPECT_EQ(ops.front(), (Json{{"kind", "started"}, {"device", "host · box · Linux"}}));
  EXPECT_EQ(ops[3], (Json{{"kind", "reconnecting"}}));
  // A started session gets its duration appended to the sentence; a host-side disconnect is not an
  // error, matching its row in the EndText table.
  EXPECT_EQ(ops.back(), (Json{{"kind", "ended"},
                              {"reason", "На том компьютере отключили подключение. Подключение длилось 0 с"},
                              {"error", false},
                              {"started", true}}));
  // The session-end view gets the sentence and the duration as separate fields.
  EXPECT_EQ(shell.payloads("session-ended").at(0),
            (Json{{"who", "На том компьютере отключили подключение"}, {"took", "0 с"}}));
  Json record = data.journal().at(0);
  record.erase("at");
  // The test's session lasts less than a second, and took(0) is "0 с"; device holds the first
  // Started label, not the comeback's empty one.
  EXPECT_EQ(record, (Json{{"dir", "out"},
                          {"peer", ""},
                          {"device", "host · box · Linux"},
                          {"id", "987654321"},
                          {"took", "0 с"},
                          {"result", "На том компьютере отключили подключение"},
                          {"files_in", 1},
                          {"files_out", 0}}));
  // After the end, the monitor and special-key states read as null, the received count is back to
  // zero and the device label is empty, while the journal already holds the counts.
  EXPECT_TRUE(run_command(app, "monitors_state", Json::object()).value().is_null());
  EXPECT_TRUE(run_command(app, "special_keys_state", Json::object()).value().is_null());
  EXPECT_EQ(app.operator_counts.get().received, 0u);
  EXPECT_EQ(app.operator_device.get(), "");
}

// Host-side events sent through the operator handler produce no page event and no journal record.
TEST_F(OperatorEvents, HostEventsAreDropped) {
  send(UiEvent::Ready{"1"});
  send(UiEvent::Incoming{"a", "b"});
  send(UiEvent::WrongCode{});
  send(UiEvent::Paused{30});
  send(UiEvent::Offer{tav_engine::OfferKind{tav_engine::OfferKind::Image{}}});
  EXPECT_TRUE(shell.events().empty());
  EXPECT_TRUE(data.journal().empty());
}

}  // namespace
}  // namespace tav::testing
