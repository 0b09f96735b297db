// The session journal, the session reports and the support report, on a real data folder.
#include "tav_engine/journal/journal.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/file_size_limit.h"
#include "support/process.h"
#include "tav_engine/common/files.h"

namespace {

namespace fs = std::filesystem;
using tav_engine::common::Json;
using tav_engine::common::json_dump;
namespace journal = tav_engine::journal;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> dumped(const std::vector<Json>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(json_dump(r));
  return out;
}

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "{\"n\":" + std::to_string(i) + "}\n";
  return text;
}

TEST(JournalLoad, ReadsLinesNewestFirst) {
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::string> want;  // compact texts, newest first
  };
  const Case cases[] = {
      {"plain lines", "{\"a\":1}\n{\"a\":2}\n", {"{\"a\":2}", "{\"a\":1}"}},
      {"CRLF line ends", "{\"a\":1}\r\n{\"a\":2}\r\n", {"{\"a\":2}", "{\"a\":1}"}},
      {"last line without LF", "{\"a\":1}\n{\"a\":2}", {"{\"a\":2}", "{\"a\":1}"}},
      {"empty lines skipped", "\n{\"a\":1}\n\n\r\n{\"a\":2}\n\n", {"{\"a\":2}", "{\"a\":1}"}},
      {"any JSON value, spacing around it",
       " 7 \n[1, 2]\n\"x\"\n{ \"b\" : true }\n",
       {"{\"b\":true}", "\"x\"", "[1,2]", "7"}},
      {"two values or broken JSON skipped",
       "{\"a\":1} {\"a\":2}\n{\"a\":\n{\"a\":3}\n{\"a\":1,\"a\":2}\n",
       {"{\"a\":3}"}},
      {"a line that is not UTF-8 costs that line only",
       "{\"a\":1}\n{\"a\":\"\xff\"}\n\xfe\xff\n{\"a\":2}\n",
       {"{\"a\":2}", "{\"a\":1}"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    tav_test::TempDir dir;
    put(dir.path() / "journal.jsonl", c.file);
    EXPECT_EQ(dumped(journal::load(dir.path())), c.want) << c.what;
  }
  tav_test::TempDir missing;
  EXPECT_TRUE(journal::load(missing.path() / "nowhere").empty());
}

TEST(JournalLoad, KeepsTheNewest500) {
  tav_test::TempDir dir;
  put(dir.path() / "journal.jsonl", numbered_lines(0, 600));
  auto records = journal::load(dir.path());
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records.front(), Json({{"n", 599}}));
  EXPECT_EQ(records.back(), Json({{"n", 100}}));
}

TEST(JournalAppend, CreatesTheFolderAndWritesOneCompactSortedLine) {
  tav_test::TempDir dir;
  const fs::path data = dir.path() / "a" / "b";
  journal::append(data, Json({{"peer", "Ёж"}, {"at", 1}, {"dir", "in"}}));
  journal::append(data, Json(5));
  EXPECT_EQ(slurp(data / "journal.jsonl"), "{\"at\":1,\"dir\":\"in\",\"peer\":\"Ёж\"}\n5\n");
}

// A last line cut short by an earlier write that never finished stays as it is (it does not parse),
// and the new record is not swallowed by it.
TEST(JournalAppend, ARecordAfterALineCutShortStartsALineOfItsOwn) {
  tav_test::TempDir dir;
  put(dir.path() / "journal.jsonl", "{\"n\":1}\n{\"n\":");
  journal::append(dir.path(), Json({{"n", 2}}));
  EXPECT_EQ(slurp(dir.path() / "journal.jsonl"), "{\"n\":1}\n{\"n\":\n{\"n\":2}\n");
  EXPECT_EQ(dumped(journal::load(dir.path())), (std::vector<std::string>{"{\"n\":2}", "{\"n\":1}"}));
}

// The journal is trimmed only when an append leaves it larger than 524,288 bytes.
TEST(JournalAppend, TrimsJustAboveTheSizeLimit) {
  constexpr size_t kLimit = 524'288;
  const Json record = {{"n", 9999}};
  const size_t record_line = json_dump(record).size() + 1;
  for (size_t extra : {0, 1}) {
    tav_test::TempDir dir;
    // 600 numbered records, a broken line and a CRLF record, padded so that the append lands on
    // the limit (extra 0) or one byte past it (extra 1).
    std::string text =
        numbered_lines(0, 300) + "{broken\n" + "{ \"n\" : 300 }\r\n" + numbered_lines(301, 600);
    const size_t pad = kLimit + extra - record_line - text.size() - 1;
    text += std::string(pad, ' ') + "\n";
    put(dir.path() / "journal.jsonl", text);
    journal::append(dir.path(), record);
    const std::string after = slurp(dir.path() / "journal.jsonl");
    if (extra == 0) {
      EXPECT_EQ(after.size(), kLimit);
      EXPECT_EQ(after, text + json_dump(record) + "\n");
    } else {
      EXPECT_EQ(after, numbered_lines(101, 600) + json_dump(record) + "\n");
    }
  }
}

// A journal with a damaged byte keeps every other record, in reading and in trimming.
TEST(JournalAppend, TrimmingADamagedJournalKeepsItsGoodRecords) {
  tav_test::TempDir dir;
  std::string text = numbered_lines(0, 200) + "{\"n\":\"\xfe\"}\n" + numbered_lines(200, 400);
  text += std::string(524'288 - text.size(), '\n');
  put(dir.path() / "journal.jsonl", text);
  ASSERT_EQ(journal::load(dir.path()).size(), 400u);

  ASSERT_TRUE(journal::append(dir.path(), Json({{"n", 400}})));
  EXPECT_EQ(slurp(dir.path() / "journal.jsonl"), numbered_lines(0, 401));
  EXPECT_EQ(journal::load(dir.path()).size(), 401u);
  for (const auto& e : fs::directory_iterator(dir.path()))  // no temporary file left over
    EXPECT_EQ(e.path().filename(), "journal.jsonl");
}

// Several threads append large records at once, so that the journal is trimmed again and again
// while others append. Every record has the same length, so however the appends interleave, the
// number of lines left is known; no line may be torn, and each thread's surviving records must be
// the unbroken run of its newest ones.
TEST(JournalAppend, ConcurrentAppendsAndTrimsLoseNothing) {
  tav_test::TempDir dir;
  constexpr int kThreads = 6, kEach = 300;
  const std::string filler(1000, 'x');
  auto record = [&](int t, int i) {
    char seq[8];
    std::snprintf(seq, sizeof seq, "%04d", i);
    return Json({{"t", t}, {"i", seq}, {"pad", filler}});
  };
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) journal::append(dir.path(), record(t, i));
      });
  }
  const size_t line = json_dump(record(0, 0)).size() + 1;
  size_t lines_left = 0;
  for (int n = 0; n < kThreads * kEach; ++n)
    if (++lines_left * line > 524'288) lines_left = 500;

  const std::string text = slurp(dir.path() / "journal.jsonl");
  ASSERT_EQ(text.size(), lines_left * line);
  std::map<int, std::vector<int>> seen;
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    auto r = tav_engine::common::json_parse(l);
    ASSERT_TRUE(r.has_value()) << "torn line: " << l.substr(0, 80);
    seen[(*r)["t"].get<int>()].push_back(std::stoi((*r)["i"].get<std::string>()));
  }
  for (const auto& [t, got] : seen) {
    for (size_t k = 0; k < got.size(); ++k)
      ASSERT_EQ(got[k], kEach - int(got.size()) + int(k)) << "thread " << t << " lost a record";
  }
}

void make_reports(const fs::path& dir, int count, int first = 1700000000) {
  for (int i = 0; i < count; ++i)
    put(dir / "sessions" / (std::to_string(first + i) + ".md"), "report " + std::to_string(i) + "\n");
}

TEST(Reports, OnlyExactMdNamesCountAndPruningKeepsTheNewest100) {
  struct Case {
    int reports;
    size_t left;
  };
  for (auto c : {Case{100, 100}, Case{101, 100}, Case{130, 100}, Case{3, 3}}) {
    tav_test::TempDir dir;
    make_reports(dir.path(), c.reports);
    put(dir.path() / "sessions" / "1600000000.MD", "upper case");
    put(dir.path() / "sessions" / ".md", "no extension");
    put(dir.path() / "sessions" / "1600000000.txt", "other");
    journal::prune_reports(dir.path());
    auto left = journal::report_files(dir.path());
    ASSERT_EQ(left.size(), c.left) << c.reports;
    EXPECT_EQ(left.back().filename(), std::to_string(1700000000 + c.reports - 1) + ".md");
    EXPECT_EQ(left.front().filename(), std::to_string(1700000000 + c.reports - c.left) + ".md");
    for (const char* kept : {"1600000000.MD", ".md", "1600000000.txt"})
      EXPECT_TRUE(fs::exists(dir.path() / "sessions" / kept));
  }
}

TEST(SupportReport, EmptyDataFolderGivesTheHeadingsOnly) {
  tav_test::TempDir dir;
  EXPECT_EQ(journal::support_report(dir.path(), "Версия: 1.1.0"),
            "# Tavro: отчёт для поддержки\n\nВерсия: 1.1.0\n\n## Журнал (новые сверху)\n\n\n"
            "## Технические отчёты последних сессий\n");
}

TEST(SupportReport, ShowsNewestRecordsAndReportsWithTheirSeparators) {
  tav_test::TempDir dir;
  put(dir.path() / "journal.jsonl", numbered_lines(0, 150));
  make_reports(dir.path(), 15);
  put(dir.path() / "sessions" / "1800000000.md", "bad \xff byte");
  put(dir.path() / "sessions" / "1800000001\xff.md", "odd name\n");
  put(dir.path() / "sessions" / "1800000002.MD", "never shown");

  const std::string report = journal::support_report(dir.path(), "E");
  std::string want = "# Tavro: отчёт для поддержки\n\nE\n\n## Журнал (новые сверху)\n\n";
  for (int n = 149; n >= 50; --n) want += "{\"n\":" + std::to_string(n) + "}\n";
  want += "\n## Технические отчёты последних сессий\n";
  want += "\n----- 1800000001\xEF\xBF\xBD.md -----\n\nodd name\n";
  want += "\n----- 1800000000.md -----\n\n";
  for (int i = 14; i >= 7; --i)
    want += "\n----- " + std::to_string(1700000000 + i) + ".md -----\n\nreport " + std::to_string(i) + "\n";
  EXPECT_EQ(report, want);
}

}  // namespace

// A record that cannot be saved (a full disk, a folder in the journal's place) is reported with its
// reason, and no part of it stays: the journal keeps every earlier record and takes the next one.
TEST(JournalAppend, ARecordThatCannotBeSavedSaysWhyAndLeavesNothing) {
  tav_test::TempDir dir;
  const std::string before = numbered_lines(0, 2);
  put(dir.path() / "journal.jsonl", before);
  {
    tav_test::FileSizeLimit full(before.size() + 4);
    auto r = journal::append(dir.path(), Json({{"peer", std::string(100, 'x')}}));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("journal.jsonl"), std::string::npos) << r.error();
  }
  EXPECT_EQ(slurp(dir.path() / "journal.jsonl"), before);
  ASSERT_TRUE(journal::append(dir.path(), Json({{"n", 2}})));
  EXPECT_EQ(journal::load(dir.path()).size(), 3u);

  tav_test::TempDir fresh;
  {
    tav_test::FileSizeLimit full(4);
    ASSERT_FALSE(journal::append(fresh.path(), Json({{"peer", std::string(100, 'x')}})));
  }
  EXPECT_FALSE(fs::exists(fresh.path() / "journal.jsonl"));

  tav_test::TempDir other;
  fs::create_directories(other.path() / "journal.jsonl");
  auto r = journal::append(other.path(), Json({{"n", 1}}));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("journal.jsonl"), std::string::npos) << r.error();
  EXPECT_TRUE(journal::load(other.path()).empty());
}

// A process killed at any point of its writes leaves every file parsing and every record it had
// finished: the journal loses at most the line being written, a rewritten file is old or new.
TEST(JournalAppend, AKillAtAnyPointLosesNoFinishedRecord) {
  tav_test::TempDir dir;
  const fs::path list = dir.path() / "recent.json";
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      for (int i = 0;; ++i) {
        const Json record = {{"round", round}, {"i", i}, {"pad", std::string(200 + i % 300, 'x')}};
        if (!journal::append(dir.path(), record)) ::_exit(2);
        if (!tav_engine::common::write_atomic(list, json_dump(Json::array({record, record})))) ::_exit(3);
        if (i == 0) (void)!::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);  // one record written, then killed somewhere later
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(round * 250));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;

    // Oldest first, the records follow one another without a gap (trimming only takes the oldest),
    // and this round's are there.
    auto records = journal::load(dir.path());
    std::reverse(records.begin(), records.end());
    ASSERT_FALSE(records.empty());
    for (size_t k = 1; k < records.size(); ++k) {
      const int r0 = records[k - 1]["round"], i0 = records[k - 1]["i"];
      const int r1 = records[k]["round"], i1 = records[k]["i"];
      EXPECT_TRUE((r1 == r0 && i1 == i0 + 1) || (r1 == r0 + 1 && i1 == 0))
          << r0 << "/" << i0 << " " << r1 << "/" << i1;
    }
    EXPECT_EQ(records.back()["round"], round);
    const auto text = tav_engine::common::read_whole(list);
    ASSERT_TRUE(text);
    auto parsed = tav_engine::common::json_parse(*text);
    ASSERT_TRUE(parsed && parsed->is_array()) << *text;
    for (const auto& e : fs::directory_iterator(dir.path()))
      EXPECT_TRUE(e.path().filename() == "journal.jsonl" || e.path().filename() == "recent.json" ||
                  e.path().filename().string().starts_with("recent.json.tmp-"))
          << e.path();
  }
}
