// Recent connections: the list's rules and the file's form, and two writers at once.
#include "recent.h"

#include <thread>

#include "recording_shell.h"

namespace tav::testing {
namespace {

std::vector<std::string> ids(const std::vector<Json>& list) {
  std::vector<std::string> out;
  for (auto& e : list) out.push_back(e.is_object() && e.contains("id") ? e["id"].dump() : e.dump());
  return out;
}

TEST(Recent, NewestFirstAtMostEightOneEntryPerId) {
  DataDir data;
  for (int i = 1; i <= 8; ++i) remember_recent("h" + std::to_string(i), "label" + std::to_string(i));
  remember_recent("h9", "label9");
  auto list = load_recent();
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front()["id"], "h9");
  EXPECT_EQ(list.back()["id"], "h2");

  remember_recent("h5", "");  // back again without a label: moves to the front, keeps its label
  list = load_recent();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"\"h5\"", "\"h9\"", "\"h8\"", "\"h7\"", "\"h6\"", "\"h4\"",
                                                 "\"h3\"", "\"h2\""}));
  EXPECT_EQ(list.front()["label"], "label5");
  EXPECT_GE(list.front()["at"].get<uint64_t>(), list.back()["at"].get<uint64_t>());

  remember_recent("new", "");
  EXPECT_EQ(load_recent().front(), (Json{{"at", load_recent().front()["at"]}, {"id", "new"}, {"label", ""}}));
}

TEST(Recent, FileIsPrettyAndStrangeEntriesStayInPlace) {
  DataDir data;
  std::ofstream(data.path() / "recent.json")
      << R"([7, {"id": "a", "label": "A", "at": 1, "x": true}, {"id": 5}, {"id": "a", "at": 2}])";
  forget_recent("zzz");  // nothing to remove: written back in the pretty form
  EXPECT_EQ(data.read("recent.json"),
            "[\n  7,\n  {\n    \"at\": 1,\n    \"id\": \"a\",\n    \"label\": \"A\",\n    \"x\": true\n  },\n"
            "  {\n    \"id\": 5\n  },\n  {\n    \"at\": 2,\n    \"id\": \"a\"\n  }\n]");
  forget_recent("a");  // both entries of a hand-edited file go
  EXPECT_EQ(load_recent(), (std::vector<Json>{7, Json{{"id", 5}}}));
}

// A damaged list reads as empty and keeps its bytes aside; a list that cannot be read at all (a
// folder in its place) is never written over, and neither makes the program fail.
TEST(Recent, UnusableFilesReadAsEmptyAndLoseNothing) {
  DataDir data;
  const auto file = data.path() / "recent.json";
  for (const std::string text : {R"({"id": "a"})", R"([{"id": "a"}] x)", "не json", ""}) {
    std::filesystem::remove_all(data.path());
    std::filesystem::create_directories(data.path());
    std::ofstream(file) << text;
    auto read = read_recent();
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->list.empty()) << text;
    ASSERT_TRUE(read->set_aside) << text;
    EXPECT_EQ(data.read(read->set_aside->filename().string()), text);
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(forget_recent("a"));
    EXPECT_EQ(data.read("recent.json"), "[]");
  }

  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "inside");
  EXPECT_TRUE(load_recent().empty());
  EXPECT_FALSE(read_recent());
  auto remembered = remember_recent("a", "A");
  ASSERT_FALSE(remembered);
  EXPECT_NE(remembered.error().find("recent.json"), std::string::npos) << remembered.error();
  EXPECT_FALSE(forget_recent("a"));
  EXPECT_TRUE(std::filesystem::is_directory(file / "inside"));

  const auto missing = data.path() / "missing";
  ::setenv("TAV_DATA_DIR", missing.c_str(), 1);
  EXPECT_FALSE(remember_recent("a", "A"));  // the data folder is not made here
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(Recent, WritersAtTheSameTimeLoseNothing) {
  DataDir data;
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([w] {
      for (int round = 0; round < 25; ++round) {
        remember_recent("w" + std::to_string(w), "");
        remember_recent("x" + std::to_string(w), "");
        forget_recent("x" + std::to_string(w));
      }
    });
  }
  writers.clear();
  auto list = ids(load_recent());
  std::sort(list.begin(), list.end());
  EXPECT_EQ(list, (std::vector<std::string>{"\"w0\"", "\"w1\"", "\"w2\"", "\"w3\""}));
  for (auto& entry : std::filesystem::directory_iterator(data.path()))
    EXPECT_EQ(entry.path().filename(), "recent.json");  // no temporary file left behind
}

}  // namespace
}  // namespace tav::testing
