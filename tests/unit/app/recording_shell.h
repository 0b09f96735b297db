/*
 * Gives the app tests a recording shell, a per-test data folder and an App wired to a host service
 * whose session only logs what it receives. RecordingShell implements Shell by appending each
 * window request, page event and built WindowSpec to lists guarded by one mutex, and notifies a
 * condition variable so waiting helpers wake. SessionLog turns each engine event a session
 * receives into a short text, and recording_hooks installs it as a session's run hook. AppFixture
 * builds DataDir, then the shell, then the App, and waits for the host's first attempt. Every wait
 * is bounded at 20 seconds and returns false on timeout.
 */
#pragma once
// A stand-in for the window layer that records what the handlers ask of it, and the application
// state around it with a host service whose sessions only record what they are sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "app_state.h"
#include "tav_engine/service/host_service.h"
#include "tav_engine/service/operator_session.h"

namespace tav::testing {

using tav_engine::common::Json;

// Waits on a condition with a generous bound; false when it never came.
template <class Pred>
bool wait_until(std::mutex& m, std::condition_variable& cv, Pred pred) {
  // condition_variable::wait_for needs a unique_lock, and it runs the predicate with the lock
  // held, so predicates may read the guarded vectors directly.
  std::unique_lock lock(m);
  // The predicate overload returns the predicate's last value, so a timeout after 20 seconds gives
  // false rather than throwing or hanging.
  return cv.wait_for(lock, std::chrono::seconds(20), pred);
}

// Every recorded call takes m_ and then notifies cv_, so a test thread blocked in
// wait_for_requests or wait_for_events sees calls made from engine threads.
class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  // Windows that exist; "main" exists from the start.
  std::set<std::string> windows{"main"};
  // Returned as-is by primary_monitor; nullopt makes the placement code use its fallback
  // positions, such as the transfer window's x of 600.
  std::optional<Monitor> monitor;
  std::optional<std::string> build_error;  // every build fails with it when set
  std::optional<std::string> open_error;   // every address fails to open with it when set
  // Handed to every pick_files callback; an empty list is how tests make the user cancel.
  std::vector<std::filesystem::path> picked;
  // Handed back by pick_folder and save_file; nullopt plays a cancelled dialog.
  std::optional<std::filesystem::path> folder, save_path;

  void emit(std::string_view event, const Json& payload) override {
    push_event({std::string(event), payload});
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(m_);
    return windows.contains(std::string(label));
  }
  void show(std::string_view l) override { request("show " + std::string(l)); }
  void hide(std::string_view l) override { request("hide " + std::string(l)); }
  void unminimise(std::string_view l) override { request("unminimise " + std::string(l)); }
  void set_always_on_top(std::string_view l, bool on) override {
    request(std::string(on ? "on top " : "not on top ") + std::string(l));
  }
  void focus(std::string_view l) override { request("focus " + std::string(l)); }
  // Closing any window other than "main" removes it from windows, so has_window turns false and a
  // later build of the same label succeeds; "main" is never removed.
  void close(std::string_view l) override {
    std::lock_guard lock(m_);
    requests_.push_back("close " + std::string(l));
    if (l != "main") windows.erase(std::string(l));
    cv_.notify_all();
  }
  // The request and the spec are recorded before either failure is checked, so built() also lists
  // builds that failed.
  tav_engine::Result<void> build_window(const WindowSpec& want) override {
    std::lock_guard lock(m_);
    requests_.push_back("build " + want.label);
    built_.push_back(want);
    cv_.notify_all();
    if (build_error) return tav_engine::fail(*build_error);
    // A label that is already open fails with "занято", so building a window twice without closing
    // it shows up as a failure.
    if (!windows.insert(want.label).second) return tav_engine::fail("занято");
    return {};
  }
  std::optional<Monitor> primary_monitor() override { return monitor; }
  // The callback runs synchronously on the caller's thread, before pick_files returns, so the
  // handler's follow-up happens inside the same command call.
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override {
    request("pick files");
    done(picked);
  }
  void pick_folder(std::string title,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    request("pick folder " + title);
    done(folder);
  }
  void save_file(std::string title, std::string name,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    request("save " + title + " | " + name);
    done(save_path);
  }
  tav_engine::Result<void> open_uri(const std::string& uri) override {
    request("open " + uri);
    if (open_error) return tav_engine::fail(*open_error);
    return {};
  }
  void reveal_file(const std::filesystem::path& file) override { request("reveal " + file.string()); }
  void exit(int code) override { request("exit " + std::to_string(code)); }

  // Returns a copy made under the lock, so callers can iterate while other threads keep recording.
  std::vector<std::string> requests() {
    std::lock_guard lock(m_);
    return requests_;
  }
  std::vector<Event> events() {
    std::lock_guard lock(m_);
    return events_;
  }
  std::vector<WindowSpec> built() {
    std::lock_guard lock(m_);
    return built_;
  }
  // The payloads of one page event, in order.
  std::vector<Json> payloads(const std::string& name) {
    std::vector<Json> out;
    // Iterates over the copy from events(), so m_ is not held while filtering.
    for (auto& e : events())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // Only the three logs are emptied; windows, monitor and the other settings keep their values.
  void clear() {
    std::lock_guard lock(m_);
    requests_.clear();
    events_.clear();
    built_.clear();
  }
  // Counts every request, including the "build <label>" entries that build_window adds.
  bool wait_for_requests(size_t count) {
    return wait_until(m_, cv_, [&] { return requests_.size() >= count; });
  }
  bool wait_for_events(const std::string& name, size_t count) {
    return wait_until(m_, cv_, [&] {
      size_t n = 0;
      for (auto& e : events_) n += e.name == name;
      return n >= count;
    });
  }

 private:
  // Shared by every plain request: append under the lock, then wake all waiters.
  void request(std::string r) {
    std::lock_guard lock(m_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  }
  void push_event(Event e) {
    std::lock_guard lock(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }

  // Guards requests_, events_, built_ and the windows set as used by has_window, close and
  // build_window.
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<Event> events_;
  std::vector<WindowSpec> built_;
};

// What the sessions were sent, as short texts ("rights 0 1 1", "close", ...).
class SessionLog {
 public:
  // Each event kind is mapped to a fixed text inside std::visit; kinds without a branch become
  // "other". Numbers and bools go through std::to_string, so a grant or rights flags print as 0 or
  // 1, as in "rights 0 1 1".
  void add(const tav_engine::Ev& ev) {
    std::string text = std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          using tav_engine::Ev;
          if constexpr (std::is_same_v<E, Ev::Close>)
            return "close";
          else if constexpr (std::is_same_v<E, Ev::Approve>)
            return "approve " + std::to_string(e.grant);
          else if constexpr (std::is_same_v<E, Ev::Rights>)
            return "rights " + std::to_string(e.control) + " " + std::to_string(e.clipboard) + " " +
                   std::to_string(e.files);
          else if constexpr (std::is_same_v<E, Ev::SendFiles>) {
            // Paths are joined with single spaces and no quoting, giving for example "send /tmp/a
            // b.txt /tmp/c;rm -rf.txt".
            std::string t = "send";
            for (auto& p : e.paths) t += " " + p.string();
            return t;
          } else if constexpr (std::is_same_v<E, Ev::SaveOffer>)
            return "save offer " + e.folder.string();
          else if constexpr (std::is_same_v<E, Ev::TakeImage>)
            return "take image";
          else if constexpr (std::is_same_v<E, Ev::CancelTransfers>)
            return "cancel";
          else if constexpr (std::is_same_v<E, Ev::Quality>)
            return "quality " + std::to_string(e.mode);
          else if constexpr (std::is_same_v<E, Ev::Monitor>)
            return "monitor " + std::to_string(e.index);
          else if constexpr (std::is_same_v<E, Ev::Combo>)
            return "combo " + e.id;
          else
            return "other";
        },
        ev.v);
    // The text is built before the lock is taken, so the lock covers only the push and the notify.
    std::lock_guard lock(m_);
    items_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Counts starts of the run hook; tests wait on this count before sending commands so that none
  // arrive before a session is listening.
  void attempt() {
    std::lock_guard lock(m_);
    ++attempts_;
    cv_.notify_all();
  }
  bool wait_for_attempts(size_t count) {
    return wait_until(m_, cv_, [&] { return attempts_ >= count; });
  }
  std::vector<std::string> items() {
    std::lock_guard lock(m_);
    return items_;
  }
  bool wait_for(size_t count) {
    return wait_until(m_, cv_, [&] { return items_.size() >= count; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> items_;
  size_t attempts_ = 0;
};

// Session hooks whose attempts record every event until they are closed.
inline tav_engine::service::Hooks recording_hooks(std::shared_ptr<SessionLog> log) {
  // Only run and save_report are set; the rest of Hooks keeps its defaults.
  tav_engine::service::Hooks hooks;
  // The arguments and the sender are ignored; the attempt only drains its receiver.
  hooks.run = [log](tav_engine::Args, tav_engine::EvSender,
                    tav_engine::EvReceiver rx) -> tav_engine::Result<std::string> {
    log->attempt();  // commands reach this attempt from now on
    for (;;) {
      auto ev = rx.recv();
      // When recv yields nothing, the attempt ends with an empty result.
      if (!ev) return std::string();
      log->add(*ev);
      // Close is logged before the attempt returns, so "close" is always the last item of an
      // attempt closed that way.
      if (std::holds_alternative<tav_engine::Ev::Close>(ev->v)) return std::string();
    }
  };
  // Reports are dropped, so a session end writes nothing through this hook.
  hooks.save_report = [](std::string_view) {};
  return hooks;
}

// A fresh data folder in TAV_DATA_DIR for each test.
class DataDir {
 public:
  // The folder name carries the process id, suite and test name, so concurrent test processes and
  // different tests never share a folder.
  DataDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name =
        "tav-app-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name();
    // Parameterised test names contain '/', which would otherwise turn the name into nested
    // folders.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ = std::filesystem::temp_directory_path() / name;
    // Clears whatever an earlier run with the same name left behind, so each test starts with an
    // empty folder.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    ::setenv("TAV_DATA_DIR", path_.c_str(), 1);
  }
  // The error_code overload keeps the destructor from throwing when removal fails.
  ~DataDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    // Reads the whole file as bytes; a missing file reads as an empty string.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // The lines of "diag.log" without their time stamps.
  std::vector<std::string> diag_lines() const {
    std::vector<std::string> out;
    std::ifstream in(path_ / "diag.log");
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<Json> journal() const {
    std::vector<Json> out;
    std::ifstream in(path_ / "journal.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }

 private:
  std::filesystem::path path_;
};

// The application with the recording shell and a recording host service.
class AppFixture : public ::testing::Test {
 protected:
  AppFixture()
      : host_log(std::make_shared<SessionLog>()),
        app("123456789",
            tav_engine::service::HostService::start_with_hooks("123456789", true, true, {},
                                                               recording_hooks(host_log)),
            shell) {
    // The host service's first attempt must be running before the test body sends it anything.
    EXPECT_TRUE(host_log->wait_for_attempts(1));
  }

  // An operator session whose attempts record what they are sent.
  tav_engine::service::OperatorSession operator_session(std::shared_ptr<SessionLog> log) {
    // Connects to ID "987654321" with code "111222"; OperatorEvents sends its events under the
    // same ID.
    auto session =
        tav_engine::service::connect_with_hooks("987654321", "111222", {}, {}, recording_hooks(log));
    EXPECT_TRUE(log->wait_for_attempts(1));
    return session;
  }

  // Members are built in declaration order: data sets TAV_DATA_DIR before app exists, shell exists
  // before app takes it, and host_log is set before app's initialiser uses it. Destruction runs in
  // reverse, so app goes first.
  DataDir data;
  RecordingShell shell;
  std::shared_ptr<SessionLog> host_log;
  App app;
};

}  // namespace tav::testing
