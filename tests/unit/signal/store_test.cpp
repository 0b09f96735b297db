// The server's file on disk: damaged files keep every ID they still name and, when IDs may be
// missing, stop new IDs; another program's file is left alone; changes outlive a crash through the
// journal, the whole file written in the background takes the journal in, and one file has one
// server however its path is written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "days.h"
#include "store.h"
#include "store_clock.h"
#include "store_format.h"
#include "support/process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/files.h"
#include "tav_engine/identity/keys.h"

using namespace tav_signal;
namespace fs = std::filesystem;
namespace identity = tav_engine::identity;
using namespace std::chrono_literals;

namespace {

using tav_signal_test::kToday;
using tav_signal_test::kUnixNow;

struct Fixture {
  tav_test::TempDir dir;
  fs::path file = dir.path() / "bindings";
  Bindings bindings{Bindings::Limits{}};
  WrongCodes wrong;
  std::optional<Store> store;
  std::string log;

  Fixture() {
    tav_engine::common::set_diag_sink([this](std::string_view line) { log.append(line).push_back('\n'); });
  }
  ~Fixture() { tav_engine::common::set_diag_sink({}); }

  tav_engine::Result<void> open(const fs::path& path, int64_t unix_now = kUnixNow) {
    bindings = Bindings(Bindings::Limits{});
    wrong = WrongCodes();
    store.reset();
    log.clear();
    auto s = Store::open(path, bindings, wrong, Store::Clock::now(), unix_now);
    if (!s) return tav_engine::fail(s.error());
    store.emplace(std::move(*s));
    return {};
  }
  tav_engine::Result<void> open(int64_t unix_now = kUnixNow) { return open(file, unix_now); }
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

bool refuses_new_ids(Bindings& b) {
  auto r = b.reach("999999999", identity::new_key().public_key(), "10.9.9.9", Store::Clock::now(), kToday);
  if (r) b.forget(*r);
  return !r && r.error().find("не выдаёт новые ID") != std::string::npos;
}

}  // namespace

// Whatever befell the file's header or its last line, every ID it still names stays with its key,
// or, when its key cannot be read, with no key at all; no number that may have lost digits is
// read. The damaged bytes are kept aside, and as these forms tell no count of their lines, any damage
// stops new IDs, also after the file is written anew; a file with nothing of ours in it stops the
// server.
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
    EXPECT_TRUE(f.store->stale());  // damaged, or of an older form
    EXPECT_EQ(refuses_new_ids(f.bindings), k.damaged);
    // Written anew, it reads back the same and cleanly.
    ASSERT_TRUE(f.store->save(f.bindings, f.wrong, Store::Clock::now(), kUnixNow));
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.all().size(), got.size());
    EXPECT_EQ(f.aside().size(), k.damaged ? 1u : 0u);
    EXPECT_FALSE(f.store->stale());
    EXPECT_EQ(refuses_new_ids(f.bindings), k.damaged);
  }
  for (const std::string& text : {std::string(), std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16)}) {
    SCOPED_TRACE(text.empty() ? "empty" : "binary");
    Fixture f;
    put(f.file, text);
    auto opened = f.open();
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("не похож на файл привязок"), std::string::npos) << opened.error();
    EXPECT_EQ(*tav_engine::common::read_whole(f.file), text);
    EXPECT_TRUE(f.aside().empty());
  }
}

// A file of this server tells when it is cut anywhere (also at a line's end), when a block of it
// is lost, and when an ID has two keys: each is logged with what was lost, the original is kept
// aside, hosts it knows go on, and no new ID is given, also after the file is written anew, until
// an administrator deletes its "lost" line. Another program's file stops the server untouched. A
// wall clock a year ahead forgets no ID.
TEST(Store, TheFileTellsWhatItLost) {
  constexpr int kIds = 100;
  Bindings source(Bindings::Limits{});
  for (int i = 0; i < kIds; ++i)
    source.restore(std::to_string(100'000'000 + i), identity::new_key().public_key(),
                   kToday - uint32_t(i % 300));
  WrongCodes none;
  const std::string whole = store_text(source, none, Store::Clock::now(), kUnixNow);
  std::vector<std::string> lines;  // each with its end
  for (size_t at = 0; at < whole.size();) {
    const size_t nl = whole.find('\n', at);
    lines.push_back(whole.substr(at, nl + 1 - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), size_t(kIds) + 2);  // header, bindings, end
  const auto first = [&](size_t n) {
    std::string t;
    for (size_t i = 0; i < n; ++i) t += lines[i];
    return t;
  };
  const auto id_of = [&](size_t line) { return lines[line].substr(2, 9); };
  std::string nul_block = whole;
  const size_t from = first(11).size(), to = first(76).size() - 1;  // 65 lines, the last one's end stays
  std::fill(nul_block.begin() + long(from), nul_block.begin() + long(to), '\0');
  std::string conflict = whole;
  conflict.replace(first(51).size() + 2, 9, id_of(11));  // a line names another line's ID

  constexpr int64_t kYear = int64_t(365) * 86400;
  struct Case {
    std::string name;
    std::string text;
    int64_t unix_now = kUnixNow;
    // Outcome: whether it starts; a part of the log ("" none); new IDs refused; lines known lost;
    // the IDs read.
    bool starts = true;
    std::string logged = "";
    bool refused = false;
    uint64_t lost = 0;
    size_t read = kIds;
  };
  const std::vector<Case> cases = {
      {"whole", whole},
      {"cut at a line's end", first(61), kUnixNow, true, "не хватает привязок: 40 из 100", true, 40, 60},
      {"cut at the end line", first(kIds + 1), kUnixNow, true, "нет последней строки «end»", true, 0},
      {"cut in a line", first(61) + lines[61].substr(0, 30), kUnixNow, true, "файл оборван посреди строки",
       true, 39, 61},  // the cut line's ID is held without its key
      {"a block of NUL bytes", nul_block, kUnixNow, true,
       "не хватает привязок: 65 из 100; нечитаемых строк: 1 (в них нулевые байты)", true, 65, kIds - 65},
      {"an ID with two keys", conflict, kUnixNow, true,
       "записанных дважды с разными ключами (оставлен первый ключ): 1 (" + id_of(11) + ")", true, 0,
       kIds - 1},
      {"another program's file: sshd_config",
       "PermitRootLogin no\nPasswordAuthentication no\nX11Forwarding yes\n", kUnixNow, false},
      {"another program's file: hosts", "127.0.0.1 localhost\n::1 localhost\n10.0.0.5 printer\n", kUnixNow,
       false},
      {"a wall clock a year ahead", whole, kUnixNow + kYear, true, "", false, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    put(f.file, k.text);
    auto opened = f.open(k.unix_now);
    if (!k.starts) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().find("не похож на файл привязок"), std::string::npos) << opened.error();
      EXPECT_EQ(*tav_engine::common::read_whole(f.file), k.text);
      EXPECT_TRUE(f.aside().empty());
      continue;
    }
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(f.bindings.size(), k.read);
    if (k.logged.empty()) {
      EXPECT_EQ(f.log, "");
    } else {
      EXPECT_NE(f.log.find(k.logged), std::string::npos) << f.log;
      EXPECT_NE(f.log.find("новые ID не выдаются"), std::string::npos) << f.log;
    }
    const auto aside = f.aside();
    ASSERT_EQ(aside.size(), k.logged.empty() ? 0u : 1u);
    if (!aside.empty()) {
      EXPECT_EQ(*tav_engine::common::read_whole(aside[0]), k.text);
    }
    ASSERT_EQ(f.bindings.loss().has_value(), k.refused);
    if (k.refused) {
      EXPECT_EQ(f.bindings.loss()->lines, k.lost);
    }
    // Forgetting counts the days the server saw pass: a day past the file's newest, not a year.
    const ServiceDays days(f.bindings.newest_day(), uint32_t(k.unix_now / 86400), Store::Clock::now());
    EXPECT_EQ(days.today(Store::Clock::now()), kToday + (k.unix_now > kUnixNow ? 1 : 0));
    f.bindings.forget_unseen(days.today(Store::Clock::now() + 1h));
    EXPECT_EQ(f.bindings.size(), k.read);
    // A host it knows is reached as before; a new key for an ID past the damage only when nothing
    // may be missing.
    const std::string known = id_of(1);
    EXPECT_EQ(*f.bindings.reach(known, source.find(known)->key, "10.0.0.1", Store::Clock::now(), kToday),
              known);
    EXPECT_EQ(refuses_new_ids(f.bindings), k.refused);

    // Written anew, the file keeps the refusal, until the administrator deletes its "lost" line.
    ASSERT_TRUE(f.store->save(f.bindings, f.wrong, Store::Clock::now(), k.unix_now));
    ASSERT_TRUE(f.open(k.unix_now));
    EXPECT_EQ(f.bindings.size(), k.read);
    EXPECT_EQ(refuses_new_ids(f.bindings), k.refused);
    EXPECT_EQ(f.aside().size(), aside.size());
    if (!k.refused) continue;
    f.store.reset();
    const std::string text = *tav_engine::common::read_whole(f.file);
    const std::regex lost_line("\nlost [0-9]+ [0-9]+\n");
    ASSERT_TRUE(std::regex_search(text, lost_line)) << text.substr(0, 200);
    put(f.file, std::regex_replace(text, lost_line, "\n"));
    ASSERT_TRUE(f.open(k.unix_now));
    EXPECT_FALSE(refuses_new_ids(f.bindings));
    EXPECT_EQ(f.aside().size(), aside.size());
  }
}

// A journal grows by whole lines, each written before its host is told: a last line cut by a crash
// was told to nobody and takes nothing away; NUL bytes where lines were (a machine that lost power)
// or a damaged line with lines after it may have taken bindings hosts were told of; so has a whole
// file that went while a later journal stayed.
TEST(Store, AJournalTellsWhatItLost) {
  const std::string k1 = identity::new_key().public_key().b64(), k2 = identity::new_key().public_key().b64();
  const std::string one = "b 100000001 " + k1 + " 20001\n", two = "b 100000002 " + k2 + " 20002\n";
  struct Case {
    std::string name;
    std::string text;
    bool refused;
    int number = 1;  // of the journal
  };
  const std::vector<Case> cases = {
      {"whole", one + two, false},
      {"a later journal without its whole file", one + two, true, 3},
      {"its last line cut", one + two.substr(0, 40), false},
      {"NUL bytes at its end", one + std::string(70, '\0'), true},
      {"NUL bytes where a line was", one + std::string(69, '\0') + "\n" + two, true},
      {"a damaged line before others", one + "b 100000003 " + k2.substr(0, 20) + "\n" + two, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    put(f.dir.path() / ("bindings.journal-" + std::to_string(k.number)), k.text);
    ASSERT_TRUE(f.open());
    EXPECT_EQ(f.all().at("100000001").key.b64(), k1);
    EXPECT_EQ(refuses_new_ids(f.bindings), k.refused) << f.log;
    EXPECT_EQ(f.log.find("новые ID не выдаются") != std::string::npos, k.refused) << f.log;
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
