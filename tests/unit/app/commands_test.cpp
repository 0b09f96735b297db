// Page commands: argument rules, the state record, and the commands with effects of their own.
#include "commands.h"

#include "operator_events.h"
#include "recent.h"
#include "recording_shell.h"

namespace tav::testing {
namespace {

using Commands = AppFixture;

// Each pair breaks one rule of its command: a field missing or of the wrong type (a string where a
// bool or number belongs, a number where a string belongs), a quality mode outside 0 to 255 or not
// whole (256, -1, 1.5), or null instead of an argument object.
TEST_F(Commands, BadArgumentsRunNothing) {
  const std::vector<std::pair<std::string, Json>> cases = {
      {"approve", Json::object()},
      {"approve", Json{{"yes", 1}}},
      {"set_rights", Json{{"control", false}, {"clipboard", "true"}, {"files", true}}},
      {"set_rights", Json{{"control", false}, {"clipboard", true}}},
      {"connect", Json{{"id", "123456789"}}},
      {"connect", Json{{"id", 123456789}, {"code", "111222"}}},
      {"set_quality", Json{{"mode", 256}}},
      {"set_quality", Json{{"mode", -1}}},
      {"set_quality", Json{{"mode", 1.5}}},
      {"set_monitor", Json{{"index", "0"}}},
      {"set_view", Json{{"native", true}}},
      {"press_special_key", Json{{"id", nullptr}}},
      {"open_link", Json::object()},
      {"forget_recent", Json{{"id", 5}}},
      {"pick_files", Json::object()},
      {"ask_permission", Json::object()},
      {"approve", nullptr},
  };
  // One recent entry is planted so a wrongly accepted forget_recent would have something to
  // remove; the size check below proves it stayed.
  remember_recent("5", "");
  for (auto& [name, args] : cases) {
    // Every refusal must name its command in the error text, so the page can tell which of its
    // calls failed.
    auto r = run_command(app, name, args);
    ASSERT_FALSE(r) << name << " " << args.dump();
    EXPECT_NE(r.error().find(name), std::string::npos) << r.error();
  }
  // None of the bad calls may have asked the shell for anything, opened an operator session,
  // forgotten the entry or set host rights.
  EXPECT_TRUE(shell.requests().empty());
  EXPECT_FALSE(app.operator_session.get());
  EXPECT_EQ(load_recent().size(), 1u);
  EXPECT_FALSE(app.host_rights.get());
  // A later command reaches the session first: nothing of the bad calls was posted before it.
  ASSERT_TRUE(run_command(app, "disconnect", Json::object()));
  ASSERT_TRUE(host_log->wait_for(1));
  // The exact vector equality catches anything the bad calls might have queued ahead of the close.
  EXPECT_EQ(host_log->items(), (std::vector<std::string>{"close"}));
}

// Names are matched exactly: a capitalised name, the empty name, a near name and a hyphenated one
// are all refused.
TEST_F(Commands, UnknownNamesAreNotCommands) {
  for (const char* name : {"State", "", "states", "apply-update"}) {
    auto r = run_command(app, name, Json::object());
    ASSERT_FALSE(r) << name;
  }
}

// The variable is cleared first so the result does not depend on the environment the test runs in;
// the ID comes from the fixture's identity, and every permission flag starts false.
TEST_F(Commands, StateWithoutAPass) {
  ::unsetenv("TAV_REQUIRE_PASS");
  auto state = run_command(app, "state", Json::object()).value();
  EXPECT_EQ(state["id"], "123456789");
  EXPECT_EQ(state["code"], app.host.code());
  EXPECT_EQ(state["status"], (Json{{"kind", ""}, {"text", "Подключаюсь к серверу…"}}));
  EXPECT_EQ(
      state["permissions"],
      (Json{{"needed", false}, {"screen", false}, {"restart", false}, {"control", false}, {"holder", ""}}));
  EXPECT_EQ(state["recent"], Json::array());
  EXPECT_TRUE(state["last_session"].is_null());
  EXPECT_TRUE(state["pending"].is_null());
  EXPECT_TRUE(state["operator"]["can"].get<bool>());
  EXPECT_TRUE(state["operator"]["missing"].is_string());

  ::setenv("TAV_REQUIRE_PASS", "1", 1);
  // This entry is what the second state reports as its single recent item.
  remember_recent("987654321", "box");
  // The variable is unset right after the read so that no later test sees it.
  state = run_command(app, "state", Json::object()).value();
  ::unsetenv("TAV_REQUIRE_PASS");
  EXPECT_FALSE(state["operator"]["can"].get<bool>());
  // Where a pass is required, its user hears why connecting is not offered.
  EXPECT_EQ(state["operator"]["note"], "Подключаться отсюда можно только с пропуском оператора: " +
                                           state["operator"]["missing"].get<std::string>());
  EXPECT_EQ(state["recent"].size(), 1u);

  // A request waiting for the user's answer is part of the state.
  app.pending.set(std::pair<std::string, std::string>{"Иван", "ivan · PC · Linux"});
  // The pair's first and second members come back as peer and device; verified stays false.
  EXPECT_EQ(run_command(app, "state", Json::object()).value()["pending"],
            (Json{{"peer", "Иван"}, {"device", "ivan · PC · Linux"}, {"verified", false}}));
}

// The returned code must be six ASCII digits, become the host's code and be what the next state
// reports.
TEST_F(Commands, RenewCodeGivesSixPlainDigits) {
  const std::string before = app.host.code();
  auto code = run_command(app, "renew_code", Json::object()).value().get<std::string>();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(app.host.code(), code);
  EXPECT_EQ(run_command(app, "state", Json::object()).value()["code"], code);
  (void)before;
}

// A host whose ID or key cannot be read never registers: it has no code to show or renew.
TEST_F(Commands, AHostThatCannotRegisterHasNoCode) {
  // A second App with a blocked identity shares the fixture's shell and host log.
  App blocked(
      "", tav_engine::service::HostService::start_with_hooks("", true, true, {}, recording_hooks(host_log)),
      shell, Identity{.blocked = true});
  EXPECT_EQ(run_command(blocked, "state", Json::object()).value()["code"], "");
  const std::string code = blocked.host.code();
  ::testing::internal::CaptureStderr();
  // Renewing fails without printing anything to stderr and leaves the code as it was.
  EXPECT_FALSE(run_command(blocked, "renew_code", Json::object()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(blocked.host.code(), code);
}

// Only exact table keys open anything: a different case, the empty key, a file URL and a key with
// a trailing space all fail with one message and no shell request.
TEST_F(Commands, LinksOnlyFromTheTable) {
  for (const char* which : {"DEV", "", "file:///etc/passwd", "dev "}) {
    auto r = run_command(app, "open_link", Json{{"which", which}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Неизвестная ссылка");
  }
  EXPECT_TRUE(shell.requests().empty());
  for (const char* which : {"dev", "donate", "site", "mail"})
    ASSERT_TRUE(run_command(app, "open_link", Json{{"which", which}}));
  const auto opened = shell.requests();
  // Each of the four known keys makes exactly one shell request; the last one, "mail", opens a
  // mailto address.
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_TRUE(opened[3].starts_with("open mailto:"));
  // Where no program takes the address, the page hears why instead of a silent success.
  shell.open_error = "нет программы для https";
  // The shell's open error is passed back after a fixed prefix.
  auto failed = run_command(app, "open_link", Json{{"which", "site"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Не удалось открыть: нет программы для https");
}

TEST_F(Commands, WindowCommandsAndMissingWindows) {
  // The return values are ignored; only the two requests for the main window may result from these
  // four commands.
  run_command(app, "hide_main", Json::object());
  run_command(app, "release_on_top", Json::object());
  run_command(app, "close_transfer_window", Json::object());  // no transfer window: nothing
  run_command(app, "reveal_received", Json::object());        // nothing received: nothing
  EXPECT_EQ(shell.requests(), (std::vector<std::string>{"hide main", "not on top main"}));
}

TEST_F(Commands, OperatorCommandsReachTheSession) {
  // Without a session they answer null.
  for (auto name :
       {"set_quality", "set_monitor", "press_special_key", "close_operator", "cancel_transfers"}) {
    // One argument object carries every field, so each command finds its own field, and each
    // succeeds with no session.
    ASSERT_TRUE(run_command(app, name, Json{{"mode", 1}, {"index", 0}, {"id", "cad"}})) << name;
  }
  auto op_log = std::make_shared<SessionLog>();
  // From here on, the session writes each command it receives to op_log.
  app.operator_session.set(operator_session(op_log));
  run_command(app, "set_quality", Json{{"mode", 7}});
  run_command(app, "set_monitor", Json{{"index", 255}});
  run_command(app, "press_special_key", Json{{"id", "cad"}});
  run_command(app, "cancel_transfers", Json::object());
  run_command(app, "close_operator", Json::object());
  // The test waits for five logged items before comparing, and their order is the order of the
  // commands.
  ASSERT_TRUE(op_log->wait_for(5));
  EXPECT_EQ(op_log->items(),
            (std::vector<std::string>{"quality 7", "monitor 255", "combo cad", "cancel", "close"}));
  EXPECT_TRUE(app.operator_session.get());  // cleared by the session's end event, not here
  // The host side logs two cancels as well, and the test holds that count.
  ASSERT_TRUE(host_log->wait_for(2));
  EXPECT_EQ(host_log->items(), (std::vector<std::string>{"cancel", "cancel"}));
}

TEST_F(Commands, OneOutgoingSessionAtATime) {
  // Nothing listens on this port: the attempt ends at once.
  ::setenv("TAV_SERVER", "ws://127.0.0.1:9", 1);
  ::setenv("TAV_NO_TURN", "1", 1);
  auto op_log = std::make_shared<SessionLog>();
  app.operator_session.set(operator_session(op_log));
  // While a session is set, connecting to another computer is refused.
  auto refused = run_command(app, "connect", Json{{"id", "987654321"}, {"code", "111222"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Уже подключено к другому компьютеру");

  // An Ended event for the peer empties the slot, so the next connect is accepted.
  on_operator_event(app, "987654321", tav_engine::UiEvent{tav_engine::UiEvent::Ended{"неверный код"}});
  ASSERT_TRUE(run_command(app, "connect", Json{{"id", "987654321"}, {"code", "111222"}}));
  // The real attempt ends (no server) and frees the slot again.
  ASSERT_TRUE(shell.wait_for_events("operator", 2));
  // The second "operator" event is the end of the attempt that could not reach a server.
  EXPECT_EQ(shell.payloads("operator")[1]["kind"], "ended");
  EXPECT_FALSE(app.operator_session.get());
  // Any session still set is closed so that none outlives the test.
  app.operator_session.with([](auto& s) {
    if (s) s->close();
  });
}

TEST_F(Commands, SupportReportGoesToTheChosenFile) {
  // With no path the dialog counts as cancelled: the command still succeeds.
  shell.save_path.reset();
  ASSERT_TRUE(run_command(app, "save_support_report", Json::object()));
  EXPECT_TRUE(shell.payloads("report-saved").empty());  // cancelled: no event

  // A file name that is not ASCII, inside the test's data directory.
  shell.save_path = data.path() / "отчёт.txt";
  ASSERT_TRUE(run_command(app, "save_support_report", Json::object()));
  EXPECT_EQ(shell.payloads("report-saved"),
            (std::vector<Json>{Json{{"ok", true}, {"path", shell.save_path->string()}}}));
  const std::string text = data.read("отчёт.txt");
  // The report opens with a header, then the version, the system and the fixture's ID.
  EXPECT_TRUE(text.starts_with(
      "# Tavro: отчёт для поддержки\n\nВерсия: 1.1.0\nСистема: linux x86_64\nID: 123456789\nКомпьютер: "))
      << text;

  // A directory that does not exist: the save fails and the event carries ok false and the reason.
  shell.save_path = data.path() / "нет такой папки" / "отчёт.txt";
  run_command(app, "save_support_report", Json::object());
  // The reason is shown, not only written to the log.
  EXPECT_EQ(shell.payloads("report-saved").back(),
            (Json{{"ok", false},
                  {"path", shell.save_path->string()},
                  {"reason",
                   "не удалось сохранить " + shell.save_path->string() + ": нет такого файла или папки"}}));
  // The first request is the save dialog: its title and the suggested file name, separated by " |
  // ".
  EXPECT_EQ(shell.requests().front(), "save Сохранить отчёт для поддержки | Отчёт Tavro.txt");
}

}  // namespace
}  // namespace tav::testing
