// Session end: duration text, journal record, diagnostics file and the session-end view.
#include "session_end.h"

#include "recording_shell.h"

namespace tav::testing {
namespace {

// From the cases: under 60 seconds only seconds, under an hour minutes and seconds, and from an
// hour on hours and minutes with seconds dropped (3661 gives "1 ч 1 мин"); hours never roll into
// days (90000 gives "25 ч 0 мин").
TEST(Took, TextByRange) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0 с"},          {59, "59 с"},        {60, "1 мин 0 с"},     {3599, "59 мин 59 с"},
      {3600, "1 ч 0 мин"}, {3661, "1 ч 1 мин"}, {90000, "25 ч 0 мин"},
  };
  for (auto& [s, text] : cases) EXPECT_EQ(took(s), text) << s;
}

TEST(LogSession, RecordKeepsEmptyTextsAndNullDuration) {
  DataDir data;
  const uint64_t before = unix_now();
  // A nullopt duration is written as JSON null, and empty peer and id stay empty strings.
  log_session("in", "", false, "", "", std::nullopt, "Неверный код", 0, 0);
  log_session("out", "Иван", std::nullopt, "anna · desk", "987654321", "5 мин 3 с", "Вы отключились", 2, 1);
  const auto records = data.journal();
  ASSERT_EQ(records.size(), 2u);
  const Json& first = records[0];
  EXPECT_TRUE(first.at("took").is_null());
  EXPECT_EQ(first.at("peer"), "");
  EXPECT_EQ(first.at("id"), "");
  EXPECT_GE(first.at("at").get<uint64_t>(), before);
  Json second = records[1];
  second.erase("at");
  EXPECT_EQ(second, (Json{{"dir", "out"},
                          {"peer", "Иван"},
                          {"device", "anna · desk"},
                          {"id", "987654321"},
                          {"took", "5 мин 3 с"},
                          {"result", "Вы отключились"},
                          {"files_in", 2},
                          {"files_out", 1}}));
}

TEST(Diag, AppendsStampedLinesOnlyWhenTheFolderExists) {
  DataDir data;
  const auto missing = data.path() / "not-yet";
  ::setenv("TAV_DATA_DIR", missing.c_str(), 1);
  diag("первая");
  EXPECT_FALSE(std::filesystem::exists(missing));

  ::setenv("TAV_DATA_DIR", data.path().c_str(), 1);
  diag("вторая");
  diag("строка\nещё строка");
  const std::string log = data.read("diag.log");
  // The stamp is the text before the first space and must be digits only.
  const std::string stamp = log.substr(0, log.find(' '));
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos);
  // A message with a line feed is kept whole: one call, one stamp.
  const std::string first = stamp + " вторая\n";
  // The second stamp is read from the log at the offset where the second entry starts, so the
  // check does not depend on the clock.
  EXPECT_EQ(log, first + log.substr(first.size(), stamp.size()) + " строка\nещё строка\n");
}

TEST_F(AppFixture, SessionEndBringsTheMainWindowForwardThenTellsThePages) {
  show_session_end(app, "Вы отключились", "1 мин 0 с");
  EXPECT_EQ(shell.requests(),
            (std::vector<std::string>{"show main", "unminimise main", "on top main", "focus main"}));
  EXPECT_EQ(shell.payloads("session-ended"),
            (std::vector<Json>{Json{{"who", "Вы отключились"}, {"took", "1 мин 0 с"}}}));

  shell.clear();
  // With no windows, and so no main window, nothing is requested, but the pages still get
  // session-ended.
  shell.windows.clear();
  show_session_end(app, "x", "0 с");
  EXPECT_TRUE(shell.requests().empty());
  EXPECT_EQ(shell.payloads("session-ended").size(), 1u);
}

}  // namespace
}  // namespace tav::testing
