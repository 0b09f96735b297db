// The server's file on disk: damaged files keep every ID they still name, changes outlive a crash
// through the journal, the whole file written in the background takes the journal in, and one
// file has one server however its path is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "store.h"
#include "store_format.h"
#include "support/process.h"
#include "tav_engine/common/files.h"
#include "tav_engine/identity/keys.h"

using namespace tav_signal;
namespace fs = std::filesystem;
namespace identity = tav_engine::identity;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kToday = 20'400;
constexpr int64_t kUnixNow = int64_t(kToday) * 86400 + 3600;

struct Fixture {
  tav_test::TempDir dir;
  fs::path file = dir.path() / "bindings";
  Bindings bindings{Bindings::Limits{}};
  WrongCodes wrong;
  std::optional<Store> store;

  tav_engine::Result<void> open(const fs::path& path) {
    bindings = Bindings(Bindings::Limits{});
    wrong = WrongCodes();
    store.reset();
    auto s = Store::open(path, bindings, wrong, Store::Clock::now(), kUnixNow);
    if (!s) return tav_engine::fail(s.error());
    store.emplace(std::move(*s));
    return {};
  }
  tav_engine::Result<void> open() { return open(file); }
  std::vector<fs::path> aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("bindings.damaged-")) out.push_back(e.path());
    return out;
  }
  std::map<std::string, Bindings::Seen> all() const {
    std::map<std::string, Bindings::Seen> out;
    bindings.each([&](const std::string& id, const Bindings::Key& k, uint32_t day) { out[id] = {k, day}; });
    return out;
  }
};

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

// Whatever befell the file's header or its last line, every ID it still names stays with its key,
// or, when its key cannot be read, with no key at all; no number that may have lost digits is
// read. The damaged bytes are kept aside; a file with nothing of ours in it stops the server.
TEST(Store, ADamagedFileKeepsEveryIdItNames) {
  const std::string a = identity::new_key().public_key().b64();
  const std::string b = identity::new_key().public_key().b64();
  const std::string c = identity::new_key().public_key().b64();
  const std::string good = "b 100000001 " + a + " 20001\nb 100000002 " + b + " 20002\n";
  const std::string header = "tav-signal 1\n";
  struct Case {
    std::string name;
    std::string text;
    bool damaged;
    // The third ID's key ("" none, "held" held without one) and its day.
    std::string third = "";
    uint32_t third_day = kToday;
  };
  const std::vector<Case> cases = {
      {"whole", header + good, false},
      {"header with a wrong letter", "tav-signak 1\n" + good, true},
      {"header cut", "tav-sig\n" + good, true},
      {"no header", good, false},
      {"cut in the kind", header + good + "b", true},
      {"cut in the ID", header + good + "b 1000", true},
      {"cut in the key", header + good + "b 100000003 " + c.substr(0, 30), true, "held"},
      {"cut before the day", header + good + "b 100000003 " + c + " ", true, c},
      {"cut in the day", header + good + "b 100000003 " + c + " 20", true, c},
      {"a key that is no Base64", header + good + "b 100000003 " + std::string(44, '!') + " 20003\n", true,
       "held"},
      {"a line of junk between",
       header + "b 100000001 " + a + " 20001\n\x01\x7f junk\nb 100000002 " + b + " 20002\n", true},
      {"older form", "100000001 " + a + "\n100000002 " + b + "\n100000003 " + c + "\n", false, c},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    put(f.file, k.text);
    ASSERT_TRUE(f.open());
    auto got = f.all();
    const bool older = k.name == "older form";
    EXPECT_EQ(got.at("100000001").key.b64(), a);
    EXPECT_EQ(got.at("100000001").day, older ? kToday : 20001u);
    EXPECT_EQ(got.at("100000002").key.b64(), b);
    EXPECT_EQ(got.at("100000002").day, older ? kToday : 20002u);
    if (k.third.empty()) {
      EXPECT_EQ(got.size(), 2u);
    } else {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got.at("100000003").key, k.third == "held" ? kHeldKey : *identity::public_from_b64(k.third));
      EXPECT_EQ(got.at("100000003").day, k.third_day);
    }
    const auto aside = f.aside();
    ASSERT_EQ(aside.size(), k.damaged ? 1u : 0u);
    if (k.damaged) {
      EXPECT_EQ(*tav_engine::common::read_whole(aside[0]), k.text);
    }
    EXPECT_EQ(f.store->stale(), k.damaged || !k.text.starts_with(header));
    // Written anew, it reads back the same and cleanly.
    ASSERT_TRUE(f.store->save(f.bindings, f.wrong, Store::Clock::now(), kUnixNow));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.all().size(), got.size());
    EXPECT_EQ(f.aside().size(), k.damaged ? 1u : 0u);
    EXPECT_FALSE(f.store->stale());
  }
  for (const std::string& text : {std::string(), std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16)}) {
    SCOPED_TRACE(text.empty() ? "empty" : "binary");
    Fixture f;
    put(f.file, text);
    auto opened = f.open();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("нет ни одной записи"), std::string::npos) << opened.error();
    EXPECT_EQ(*tav_engine::common::read_whole(f.file), text);
    EXPECT_TRUE(f.aside().empty());
  }
}

// A binding in the journal outlives a crash (no whole file written); so does one made while the
// whole file is being written in the background, and an ID forgotten stays forgotten. Once the
// whole file has landed, the journals it holds are gone.
TEST(Store, TheJournalOutlivesACrash) {
  Fixture f;
  ASSERT_TRUE(f.open());
  const auto k1 = identity::new_key().public_key(), k2 = identity::new_key().public_key();
  const auto bind = [&](const std::string& id, const Bindings::Key& key) {
    ASSERT_TRUE(f.bindings.reach(id, key, "10.0.0.1", Store::Clock::now(), kToday - 400));
    ASSERT_TRUE(f.store->journal(f.bindings, f.bindings.take_changed()));
  };
  bind("100000001", k1);
  bind("100000002", k1);
  // The first store is dropped as a crash would leave it, in the middle of a line.
  std::ofstream(f.dir.path() / "bindings.journal-1", std::ios::app) << "b 100000001 AAAA";
  ASSERT_TRUE(f.open());
  EXPECT_EQ(f.all().size(), 2u);
  EXPECT_EQ(f.all().at("100000001").key, k1);

  // Later the first is seen again, and the second, seen on no day since, forgotten.
  ASSERT_TRUE(f.bindings.reach("100000001", k1, "10.0.0.1", Store::Clock::now(), kToday - 100));
  f.bindings.forget_unseen(kToday);
  ASSERT_TRUE(f.store->journal(f.bindings, f.bindings.take_changed()));
  ASSERT_TRUE(f.store->begin_save(f.bindings, f.wrong, Store::Clock::now(), kUnixNow));
  bind("100000003", k2);  // while the whole file is written
  const auto until = Store::Clock::now() + 60s;
  std::optional<tav_engine::Result<void>> ended;
  while (!(ended = f.store->save_ended()) && Store::Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(ended && *ended) << (ended ? ended->error() : "the write did not end");
  size_t journals = 0;
  for (const auto& e : fs::directory_iterator(f.dir.path()))
    journals += std::regex_match(e.path().filename().string(), std::regex("bindings\\.journal-[0-9]+"));
  EXPECT_EQ(journals, 1u);  // the one begun with the write

  ASSERT_TRUE(f.open());
  const auto got = f.all();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("100000001").day, kToday - 100);
  EXPECT_EQ(got.at("100000003").key, k2);
  EXPECT_FALSE(got.contains("100000002"));
  // A new key asking for the forgotten ID gets it; one asking for a bound ID gets another.
  EXPECT_EQ(*f.bindings.reach("100000002", k2, "10.0.0.2", Store::Clock::now(), kToday), "100000002");
  EXPECT_EQ(*f.bindings.reach("100000001", k2, "10.0.0.2", Store::Clock::now(), kToday), "100000003");
}

// However the path is written, a second store on the same file is refused while the first holds it.
TEST(Store, OneFileOneServer) {
  Fixture f;
  fs::create_directories(f.dir.path() / "real");
  const fs::path file = f.dir.path() / "real" / "bindings";
  fs::create_directory_symlink(f.dir.path() / "real", f.dir.path() / "folder-link");
  fs::create_symlink(file, f.dir.path() / "file-link");
  struct Case {
    std::string name;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"symlink to the file", f.dir.path() / "file-link"},
      {"symlink to the folder", f.dir.path() / "folder-link" / "bindings"},
      {"..", f.dir.path() / "real" / ".." / "real" / "bindings"},
      {"relative", fs::relative(file, fs::current_path())},
      {"hard link", f.dir.path() / "hard-link"},
  };
  ASSERT_TRUE(f.open(file));
  ASSERT_TRUE(f.store->save(f.bindings, f.wrong, Store::Clock::now(), kUnixNow));  // the file exists now
  fs::create_hard_link(file, f.dir.path() / "hard-link");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Bindings b(Bindings::Limits{});
    WrongCodes w;
    auto second = Store::open(k.path, b, w, Store::Clock::now(), kUnixNow);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("занят другим запуском"), std::string::npos) << second.error();
  }
}
