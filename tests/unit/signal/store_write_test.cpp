// Writing the server's file when things go wrong: changes of paused sources come back from the
// journal alone, a writer that cannot start or dies leaves no files behind, a sync that fails
// takes back what it should have brought to the disk, a writer left by a killed server is ended,
// and faults are logged for as long as they last.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "diag_every.h"
#include "hub.h"
#include "store.h"
#include "store_clock.h"
#include "store_format.h"
#include "support/process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/signal/messages.h"

using namespace tav_signal;
namespace fs = std::filesystem;
namespace common = tav_engine::common;
namespace identity = tav_engine::identity;
namespace sig = tav_engine::signal;
using tav_engine::common::Json;
using namespace std::chrono_literals;

namespace {

using tav_signal_test::kToday;
using tav_signal_test::kUnixNow;

// Every diagnostic line while it lives.
struct DiagLines {
  std::mutex mutex;
  std::vector<std::string> lines;
  DiagLines() {
    common::set_diag_sink([this](std::string_view l) {
      std::lock_guard lock(mutex);
      lines.emplace_back(l);
    });
  }
  ~DiagLines() { common::set_diag_sink({}); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(lines, {});
  }
};

struct Fixture {
  tav_test::TempDir dir;
  fs::path file = dir.path() / "bindings";
  Bindings bindings{Bindings::Limits{}};
  WrongCodes wrong;
  std::optional<Store> store;

  // Opens the file anew, as a server started after a crash would (the store before is dropped
  // without writing anything), at `at` on the steady clock: a test that reads pauses back with a
  // time of its own opens with that time, however long the machine took in between.
  void reopen(Store::Clock::time_point at = Store::Clock::now()) {
    store.reset();
    bindings = Bindings(Bindings::Limits{});
    wrong = WrongCodes();
    auto s = Store::open(file, bindings, wrong, at, kUnixNow);
    ASSERT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
  }
  // The files next to the whole file whose names match `pattern`.
  size_t files(const std::string& pattern) const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
      n += std::regex_match(e.path().filename().string(), std::regex(pattern));
    return n;
  }
  void bind(int n) {
    const auto key = identity::new_key().public_key();
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) bindings.assign(std::to_string(100'000'000 + i), key, kToday);
    for (int i = 0; i < n; ++i) ids.push_back(std::to_string(100'000'000 + i));
    ASSERT_TRUE(store->journal(bindings, ids));
  }
  tav_engine::Result<void> save_in_background(const std::function<void()>& begun = [] {}) {
    auto r = store->begin_save(bindings, wrong, Store::Clock::now(), kUnixNow);
    begun();
    if (!r) return r;
    const auto until = Store::Clock::now() + 60s;
    while (Store::Clock::now() < until) {
      if (auto ended = store->save_ended()) return *ended;
      std::this_thread::sleep_for(5ms);
    }
    return tav_engine::fail("the write did not end");
  }
  // Waits for the journal's syncs to end (generously) and takes them in.
  std::vector<std::string> syncs() {
    pollfd p{store->sync_fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1);
    return store->take_syncs();
  }
};

}  // namespace

// What the verdicts did to paused sources comes back after a crash from the journal alone: a
// pause of an address and of a network, a record paused again (the last line decides), and one a
// right code cleared. Nobody else is paused.
TEST(StoreWrite, PausesComeBackFromTheJournal) {
  const auto now = WrongCodes::Clock::now();
  struct Case {
    std::string name;
    std::vector<std::string> guesses;  // sources, each a wrong code at the host
    bool cleared = false;              // then the first of them brings the right code
    std::string source;                // who asks after the restart
    bool paused = true;
  };
  const std::vector<Case> cases = {
      {"an address", std::vector<std::string>(5, "10.1.0.1"), false, "10.1.0.1"},
      {"an address paused again", std::vector<std::string>(6, "10.1.0.1"), false, "10.1.0.1"},
      {"a network",
       {"10.2.0.1", "10.2.0.2", "10.2.0.3", "10.2.0.4", "10.2.0.1", "10.2.0.2", "10.2.0.3", "10.2.0.4"},
       false,
       "10.2.0.4"},
      {"cleared by a right code", std::vector<std::string>(5, "10.3.0.1"), true, "10.3.0.1", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.reopen();
    ASSERT_TRUE(f.store->save(f.bindings, f.wrong, now, kUnixNow));  // the whole file holds none of it
    // As the server journals them: the records of the verdict's source and network at the host.
    const auto verdict = [&](const std::string& source, bool right) {
      if (right) {
        f.wrong.right(source, "555000111");
      } else {
        f.wrong.wrong(source, "555000111", "10.9.0.1", now);
      }
      ASSERT_TRUE(f.store->journal(f.wrong.changes(now, kUnixNow)));
    };
    for (const auto& source : k.guesses) verdict(source, false);
    if (k.cleared) verdict(k.source, true);
    const auto expected = f.wrong.wait(k.source, "555000111", now);
    f.reopen(now);
    const auto got = f.wrong.wait(k.source, "555000111", now);
    EXPECT_EQ(got > 0s, k.paused);
    // Times in the file are whole seconds.
    EXPECT_LE(std::chrono::abs(got - expected), 1s);
    EXPECT_EQ(f.wrong.wait("10.4.0.1", "555000111", now), 0s);
  }
}

namespace {

struct Io : HubIo {
  std::map<ConnId, std::vector<Json>> sent;
  void send_text(ConnId to, std::string text) override { sent[to].push_back(*common::json_parse(text)); }
  void close(ConnId) override {}
  std::string last(ConnId c) {
    auto got = std::exchange(sent[c], {});
    return got.empty() ? "" : got.back().value("t", "") + " " + got.back().value("msg", "");
  }
};

}  // namespace

// A stranger's wrong codes, to the point of a pause, leave the whole file as it is (no write of
// it begins: that would begin a new journal), and the pause outlives a crash of the server right
// after it, from the journal.
TEST(StoreWrite, AStrangersWrongCodesWriteOnlyTheJournal) {
  Fixture f;
  Settings settings;
  settings.bindings_file = f.file.string();
  Io io;
  std::optional<Hub> hub;
  hub.emplace(settings, io);
  ASSERT_TRUE(hub->open_store());
  ConnId next = 1;
  const auto open = [&](const std::string& source) {
    hub->opened(next, source);
    io.sent[next].clear();
    return next++;
  };
  const auto send = [&](ConnId c, const Json& m) { hub->message(c, sig::wire_text(m)); };
  const std::string id = "777000111";
  const auto key = identity::new_key();
  const ConnId h = next;
  hub->opened(h, "10.0.0.1");
  const std::string nonce = io.sent[h].at(0).at("nonce");
  ++next;
  send(h, sig::register_msg(id, key.public_key().b64(),
                            identity::sig_b64(key, identity::register_text(nonce, id)), true));
  while (io.sent[h].size() < 2) {
    pollfd p{hub->store_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30'000), 1);
    hub->store_synced();
  }
  ASSERT_EQ(io.last(h), "registered ");
  hub->flush();
  ASSERT_EQ(f.files(R"(bindings\.journal-[0-9]+)"), 1u);
  struct stat before {};
  ASSERT_EQ(::stat(f.file.c_str(), &before), 0);

  for (int i = 0; i < 6; ++i) {
    const ConnId op = open("10.5.0.1");
    send(op, sig::connect_msg(id, "c2hhcmU="));
    const auto knocks = std::exchange(io.sent[h], {});
    if (i == 5) {
      EXPECT_TRUE(knocks.empty());
      EXPECT_TRUE(io.last(op).starts_with("error слишком много неверных кодов")) << i;
      break;
    }
    ASSERT_EQ(knocks.size(), 1u);
    const std::string sid = knocks[0].value("sid", "");
    send(op, sig::knock_proof_msg(sid, "bWFj"));
    io.sent[h].clear();
    send(h, sig::tried_msg(sid, false));
    hub->tick();
  }
  struct stat after {};
  ASSERT_EQ(::stat(f.file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(f.files(R"(bindings\.journal-[0-9]+)"), 1u);

  hub.reset();  // as a kill leaves it: nothing more is written
  io.sent.clear();
  hub.emplace(settings, io);
  ASSERT_TRUE(hub->open_store());
  const ConnId op = open("10.5.0.1");
  send(op, sig::connect_msg(id, "c2hhcmU="));
  EXPECT_TRUE(io.last(op).starts_with("error слишком много неверных кодов"));
}

// A whole write that cannot begin (no process for it) or whose writer dies (here of the file size
// limit) leaves no temporary file and no new journal however often it is tried; the journals wait
// for the next write, which takes them in.
TEST(StoreWrite, FailedWritesLeaveNoFilesBehind) {
  struct Case {
    std::string name;
    std::function<void(Fixture&)> fault;  // in place while the write begins
    std::function<void(Fixture&)> lift;
    std::string says;
  };
  static int fork_error = 0;
  const std::vector<Case> cases = {
      {"fork fails",
       [](Fixture& f) {
         fork_error = ENOMEM;
         f.store->use({.fork = [] { return errno = fork_error, pid_t(-1); }});
       },
       [](Fixture& f) { f.store->use({}); }, "не удалось начать запись"},
      // The writer inherits the limit and the signal that ends a process beyond it.
      {"the writer dies",
       [](Fixture&) {
         std::signal(SIGXFSZ, SIG_DFL);
         rlimit small{4096, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
       },
       [](Fixture&) {
         rlimit any{RLIM_INFINITY, RLIM_INFINITY};
         ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &any), 0);
         std::signal(SIGXFSZ, SIG_IGN);
       },
       "процесс записи завершён сигналом"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f;
    f.reopen();
    f.bind(1000);  // 72 kB in the whole file
    for (int attempt = 0; attempt < 3; ++attempt) {
      k.fault(f);
      auto r = f.save_in_background([&] { k.lift(f); });
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(k.says), std::string::npos) << r.error();
      EXPECT_EQ(f.files(R"(bindings\.tmp-.*)"), 0u);
      EXPECT_LE(f.files(R"(bindings\.journal-[0-9]+)"), 2u);
    }
    ASSERT_TRUE(f.save_in_background());
    EXPECT_EQ(f.files(R"(bindings\.journal-[0-9]+)"), 1u);
    f.reopen();
    EXPECT_EQ(f.bindings.size(), 1000u);
  }
  std::signal(SIGXFSZ, SIG_DFL);
}

// A sync that fails takes back what it should have brought to the disk: the appends it covered
// did not land (a new ID among them is not told), the next appends go to a new journal, and the
// next whole file takes in the old one. Appends that landed stay landed.
TEST(StoreWrite, AFailedSyncIsAFailedWrite) {
  static std::atomic<int> sync_error{0};
  Fixture f;
  f.reopen();
  f.store->use({.sync = [](int fd) { return sync_error.load() ? sync_error.load() : ::fdatasync(fd); }});
  const auto key = identity::new_key().public_key();
  auto append = [&](const std::string& id) {
    f.bindings.assign(id, key, kToday);
    auto t = f.store->journal(f.bindings, {id});
    EXPECT_TRUE(t);
    return t ? *t : Store::Ticket{};
  };
  const auto good = append("100000001");
  EXPECT_TRUE(f.syncs().empty());
  EXPECT_EQ(f.store->landed(good), true);

  sync_error = EIO;
  const auto bad = append("100000002");
  const auto failed = f.syncs();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("не удалось записать на диск"), std::string::npos) << failed[0];
  EXPECT_EQ(f.store->landed(bad), false);
  EXPECT_EQ(f.store->landed(good), true);
  EXPECT_TRUE(f.store->stale());

  sync_error = 0;
  const auto next = append("100000003");
  EXPECT_NE(next.file, bad.file);
  EXPECT_TRUE(f.syncs().empty());
  EXPECT_EQ(f.store->landed(next), true);
  ASSERT_TRUE(f.save_in_background());
  EXPECT_FALSE(f.store->stale());
  EXPECT_EQ(f.files(R"(bindings\.journal-[0-9]+)"), 1u);
}

// What a journal's syncs said decides what landed. A sync that failed fails everything written to
// its file that had not landed before, whatever a later sync of it says (the system reports a lost
// write-back once); appends that landed before stay landed. A fault that lasts leaves at most one
// journal beside the first one it hit, and no whole file begins while it lasts that would start
// another; once it is over, appends land again. Nothing appended is lost to a crash of the server.
TEST(StoreWrite, AFailedSyncStaysFailed) {
  constexpr int kOk = 0;
  struct Case {
    std::string name;
    std::vector<std::vector<int>> batches;  // each sync's outcome, one append each; taken in together
    std::vector<bool> landed;               // each append, in order
    size_t journals;                        // the most journal files at once
    bool saves;                             // a whole file begins at the end
  };
  const std::vector<int> fault(6, EIO);
  const auto lasting = [&](std::vector<std::vector<int>> before, std::vector<std::vector<int>> after) {
    for (int e : fault) before.push_back({e});
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const std::vector<bool> failed(fault.size(), false);
  const auto then = [](std::vector<bool> a, const std::vector<bool>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"fail, then ok in one batch", {{EIO, kOk}}, {false, false}, 2, true},
      {"ok, then fail in one batch", {{kOk, EIO}}, {true, false}, 2, true},
      {"fail, then ok in the next batch", {{kOk}, {EIO}, {kOk}}, {true, false, true}, 2, true},
      {"a fault that lasts after lines landed", lasting({{kOk}}, {}), then({true}, failed), 2, false},
      {"a fault that lasts from the start, then ends", lasting({}, {{kOk}}), then(failed, {true}), 2, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    struct Script {
      std::mutex mutex;
      std::condition_variable began;
      std::deque<int> outcomes;
      size_t calls = 0;
    };
    auto script = std::make_shared<Script>();
    auto now = Store::Clock::now();
    Fixture f;
    f.reopen();
    f.store->use({.sync =
                      [script](int) {
                        std::lock_guard lock(script->mutex);
                        ++script->calls;
                        script->began.notify_all();
                        const int e = script->outcomes.front();
                        script->outcomes.pop_front();
                        return e;
                      },
                  .now = [&now] { return now; }});
    const auto key = identity::new_key().public_key();
    std::vector<std::string> ids;
    std::vector<Store::Ticket> tickets;
    size_t most = 0;
    for (const auto& batch : k.batches) {
      {
        std::lock_guard lock(script->mutex);
        script->outcomes.insert(script->outcomes.end(), batch.begin(), batch.end());
      }
      const size_t before = script->calls;
      for (size_t i = 0; i < batch.size(); ++i) {
        ids.push_back(std::to_string(100'000'000 + ids.size()));
        f.bindings.assign(ids.back(), key, kToday);
        auto t = f.store->journal(f.bindings, {ids.back()});
        ASSERT_TRUE(t) << t.error();
        tickets.push_back(*t);
        // Its own sync: the next append comes once this one has begun.
        std::unique_lock lock(script->mutex);
        ASSERT_TRUE(script->began.wait_for(lock, 30s, [&] { return script->calls > before + i; }));
      }
      // Every sync of the batch ended (each wakes the store once) before any is taken in.
      for (uint64_t ended = 0; ended < batch.size();) {
        pollfd p{f.store->sync_fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 30'000), 1);
        uint64_t n = 0;
        if (::read(f.store->sync_fd(), &n, sizeof n) == sizeof n) ended += n;
      }
      const auto texts = f.store->take_syncs();
      for (const auto& t : texts) EXPECT_NE(t.find("не удалось записать на диск"), std::string::npos) << t;
      most = std::max(most, f.files(R"(bindings\.journal-[0-9]+)"));
      now += 1min;  // a journal that keeps failing is due to be renewed at its next append
    }
    std::vector<bool> landed;
    for (const auto& t : tickets) {
      const auto l = f.store->landed(t);
      EXPECT_TRUE(l.has_value());
      landed.push_back(l.value_or(true));
    }
    EXPECT_EQ(landed, k.landed);
    EXPECT_EQ(most, k.journals);
    EXPECT_EQ(f.files(R"(bindings\.tmp-.*)"), 0u);
    ASSERT_TRUE(f.store->begin_save(f.bindings, f.wrong, Store::Clock::now(), kUnixNow));
    EXPECT_EQ(f.store->saving(), k.saves);
    if (k.saves) {
      const auto until = Store::Clock::now() + 60s;
      std::optional<tav_engine::Result<void>> ended;
      while (!(ended = f.store->save_ended()) && Store::Clock::now() < until)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(ended && *ended);
      EXPECT_EQ(f.files(R"(bindings\.journal-[0-9]+)"), 1u);
    }
    f.reopen();
    for (const auto& id : ids) EXPECT_TRUE(f.bindings.find(id).has_value()) << id;
  }
}

// A server killed while its writer ran (one that outlived it: here a process of the test that
// holds the lock as the writer does) is no reason to refuse the restart: the writer is ended and
// the restart says so. A server that runs is never ended.
TEST(StoreWrite, ARestartEndsAWriterLeftBehind) {
  Fixture f;
  DiagLines diag;
  for (const bool server_runs : {true, false}) {
    SCOPED_TRACE(server_runs ? "its server runs" : "its server is gone");
    // The writer's server: this process, or one that ended.
    pid_t server = ::getpid();
    if (!server_runs) {
      server = ::fork();
      if (server == 0) ::_exit(0);
      ::waitpid(server, nullptr, 0);
    }
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t writer = ::fork();
    if (writer == 0) {
      const int fd = ::open((f.file.string() + ".lock").c_str(), O_RDWR | O_CREAT, 0600);
      const std::string holders = std::to_string(server) + " " + std::to_string(::getpid());
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::ftruncate(fd, 0) != 0 ||
          ::write(fd, holders.data(), holders.size()) != ssize_t(holders.size()))
        ::_exit(1);
      [[maybe_unused]] const auto told = ::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    Bindings b(Bindings::Limits{});
    WrongCodes w;
    auto s = Store::open(f.file, b, w, Store::Clock::now(), kUnixNow);
    int status = 0;
    if (server_runs) {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().find("занят другим запуском"), std::string::npos) << s.error();
      EXPECT_EQ(::waitpid(writer, &status, WNOHANG), 0);  // left alone
      ::kill(writer, SIGKILL);
      ::waitpid(writer, &status, 0);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFSIGNALED(status));
    const auto lines = diag.take();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("pid " + std::to_string(writer)) != std::string::npos &&
             l.find("завершён") != std::string::npos;
    })) << ::testing::PrintToString(lines);
  }
}

// A fault that keeps coming is logged as long as it lasts, one line in every ten seconds with the
// count of those left out, and the last of them once it is over.
TEST(StoreWrite, FaultsAreLoggedAsLongAsTheyLast) {
  DiagLines diag;
  DiagEvery every(10s);
  const auto t0 = DiagEvery::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    bool fault;  // a line said, or only the time passing
    std::string logged;
  };
  const std::vector<Step> steps = {
      {0ms, true, "сбой 0"},
      {1000ms, true, ""},
      {9999ms, true, ""},
      {10000ms, true, "сбой 10000 (ещё таких: 2 за последние 10 с)"},
      {15000ms, true, ""},
      {19000ms, false, ""},
      {20000ms, false, "сбой 15000"},
      {25000ms, true, ""},
      {60000ms, false, "сбой 25000"},
      {61000ms, true, ""},
      {75000ms, true, "сбой 75000 (ещё таких: 1 за последние 15 с)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    if (s.fault) {
      every.say("сбой " + std::to_string(s.at.count()), t0 + s.at);
    } else {
      every.tick(t0 + s.at);
    }
    const auto lines = diag.take();
    if (s.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << ::testing::PrintToString(lines);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{s.logged});
    }
  }
}
