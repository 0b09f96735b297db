// The main page's state pushed by the shell: sent only when the record differs from what the pages
// were last given, by the command's answer or by an earlier push.
#include "state_push.h"

#include "commands.h"
#include "recent.h"
#include "recording_shell.h"

namespace tav::testing {
namespace {

using StatePush = AppFixture;

TEST_F(StatePush, SentOnlyWhenTheRecordChanged) {
  const Json asked = run_command(app, "state", Json::object()).value();
  EXPECT_FALSE(push_state_if_changed(app)) << "the page was just given this record";
  EXPECT_TRUE(shell.payloads("state").empty());

  // Each change on its own reaches the page once, with the whole record.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"status",
       [&] {
         app.status.set(Json{{"kind", "ready"}, {"text", "Готов к подключению"}});
       }},
      {"recent", [&] { remember_recent("987654321", "box"); }},
      {"pending",
       [&] {
         app.pending.set(std::pair<std::string, std::string>{"Иван", "ivan · PC"});
       }},
      {"last_session",
       [&] {
         app.last_session.set(Json{{"peer", "Иван"}, {"took", "5 с"}, {"at", 1}});
       }},
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& [field, change] = changes[i];
    change();
    EXPECT_TRUE(push_state_if_changed(app)) << field;
    EXPECT_FALSE(push_state_if_changed(app)) << field << ": sent twice";
    const auto sent = shell.payloads("state");
    ASSERT_EQ(sent.size(), i + 1) << field;
    EXPECT_EQ(sent.back(), state_record(app)) << field;
    EXPECT_NE(sent.back()[field], asked[field]) << field;
  }

  // What the page asked for itself counts as given.
  app.status.set(Json{{"kind", "off"}, {"text", "x"}});
  (void)run_command(app, "state", Json::object());
  EXPECT_FALSE(push_state_if_changed(app));
  EXPECT_EQ(shell.payloads("state").size(), changes.size());
}

}  // namespace
}  // namespace tav::testing
