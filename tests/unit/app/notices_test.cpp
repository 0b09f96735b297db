// The main window's notices about the program's own files: a record that cannot be saved is
// logged every time and said once; a notice stays until the user dismisses it.
#include "notices.h"

#include "commands.h"
#include "host_events.h"
#include "recording_shell.h"

namespace tav::testing {
namespace {

using tav_engine::UiEvent;

class Notices : public AppFixture {};

TEST_F(Notices, RecordsThatCannotBeSavedAreSaidOnceUntilDismissed) {
  std::filesystem::create_directories(data.path() / "journal.jsonl");  // no record can be appended
  on_host_event(app, UiEvent{UiEvent::WrongCode{}});
  on_host_event(app, UiEvent{UiEvent::WrongCode{}});

  const auto given = shell.payloads("notices");
  ASSERT_EQ(given.size(), 1u);
  ASSERT_EQ(given[0].size(), 1u);
  EXPECT_EQ(given[0][0]["key"], "records");
  const std::string text = given[0][0]["text"];
  EXPECT_NE(text.find("Записи о сессиях не сохраняются"), std::string::npos) << text;
  EXPECT_NE(text.find("journal.jsonl"), std::string::npos) << text;
  // A page that loads later asks for what is there.
  EXPECT_EQ(run_command(app, "notices", Json::object()).value(), given[0]);

  EXPECT_FALSE(run_command(app, "dismiss_notice", Json{{"key", 5}}));
  ASSERT_TRUE(run_command(app, "dismiss_notice", Json{{"key", "records"}}));
  EXPECT_EQ(shell.payloads("notices").back(), Json::array());
  EXPECT_EQ(run_command(app, "notices", Json::object()).value(), Json::array());
  on_host_event(app, UiEvent{UiEvent::WrongCode{}});  // still failing: said once is enough
  EXPECT_EQ(shell.payloads("notices").size(), 2u);
}

}  // namespace
}  // namespace tav::testing
