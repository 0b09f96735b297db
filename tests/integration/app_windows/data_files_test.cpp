// The program's own files damaged in its data folder, with the real program on its own screen and
// bus, a real signalling server and a second real program as the operator: the program starts, no
// byte of a damaged file is lost, a changed identity is said, and a session afterwards works and is
// journalled. Two programs on one data folder: the second ends with its message.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/app_computer.h"
#include "support/coturn.h"
#include "support/signal_server.h"

namespace {

namespace fs = std::filesystem;
using tav_test::Computer;
using tav_test::eventually;
constexpr auto kBound = tav_test::kAppBound;
constexpr unsigned long kRed = 0xc73a3a;

const std::string kId = "123456789";

// The program and its bus as an ordinary user of a user namespace of their own (the test may run as
// root, which file rights do not bind): the same user on both sides of the bus.
const std::vector<std::string> kOrdinaryUser = {"unshare", "--user", "--map-user=1000", "--map-group=1000"};

// Sound files of a computer that has been used before.
const std::map<std::string, std::string> kSound = {
    {"id", kId},
    {"host.key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
    {"operator-open.key", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="},
    {"known_hosts.json", "{\n  \"555666777\": \"QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=\"\n}"},
    {"recent.json", "[\n  {\n    \"at\": 1,\n    \"id\": \"555666777\",\n    \"label\": \"old\"\n  }\n]"},
    {"journal.jsonl", "{\"at\":1,\"result\":\"earlier one\"}\n{\"at\":2,\"result\":\"earlier two\"}\n"},
};

// Files whose damage is moved aside; the journal keeps its bytes in place and only its bad lines
// are skipped.
const std::vector<std::string> kSetAside = {"id", "host.key", "operator-open.key", "known_hosts.json",
                                            "recent.json"};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The entries of `dir` that a damaged `name` was moved to.
std::vector<fs::path> set_aside(const fs::path& dir, const std::string& name) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(name + ".damaged-")) out.push_back(e.path());
  return out;
}

struct Damage {
  const char* what;
  // The damaged content of a file from its sound content; nullopt: a folder in its place.
  std::function<std::optional<std::string>(const std::string& name, const std::string& sound)> make;
  // The result of the journal's oldest record afterwards (one of another shape has none).
  const char* first_result;
};

const Damage kDamages[] = {
    {"cut in half", [](const std::string&, const std::string& s) { return s.substr(0, s.size() / 2); },
     "earlier one"},
    {"random bytes",
     [](const std::string& name, const std::string&) {
       std::string out = "\xff\xfe\x00\x9c" + name;
       for (int i = 0; i < 40; ++i) out += static_cast<char>((i * 37 + 11) & 0xff);
       return out;
     },
     "Отключено на стороне оператора"},
    {"empty", [](const std::string&, const std::string&) { return std::string(); },
     "Отключено на стороне оператора"},
    {"JSON of the wrong shape",
     [](const std::string& name, const std::string&) {
       return name == "recent.json" ? std::string("{\"id\": \"555666777\"}") : std::string("[\"x\", 1]");
     },
     ""},
};

// The operator's toolbar ends the session with its red «Завершить».
std::string end_from_toolbar(const Computer& op) {
  const std::string toolbar = op.wait_window("Tavro — сеанс");
  if (toolbar.empty()) return "the operator's toolbar never appeared\n" + op.story("operator");
  // The toolbar takes its width from the viewer, which takes the host screen's size with its first
  // picture: the button is looked for at the toolbar's size as it is now, and pressed again, as a
  // person would, when the toolbar moved under the pointer and stayed.
  bool drawn = false;
  const bool ended = eventually([&] {
    if (op.window("Tavro — сеанс").empty()) return true;
    std::smatch m;
    const std::string geometry = op.x("getwindowgeometry " + toolbar);
    if (!std::regex_search(geometry, m, std::regex("Geometry: ([0-9]+)x([0-9]+)"))) return false;
    const int off_x = std::stoi(m[1].str()) - 55;
    if (!op.shows_colour(toolbar, kRed, off_x)) return false;
    drawn = true;
    op.click(toolbar, off_x, std::stoi(m[2].str()) / 2);
    return eventually([&] { return op.window("Tavro — сеанс").empty(); }, std::chrono::seconds(10));
  });
  if (!ended)
    return drawn ? "the toolbar stayed after its «Завершить» was pressed" : "the toolbar was never drawn";
  return "";
}

// The operator asks through its windows and the host's user allows. The host's notices make its
// main window taller, so its request dialog (centred) is found by the lime of «Разрешить» in the
// column beside its text rather than at a fixed height. Empty once the banner is there.
std::string connect_and_allow(const Computer& host, const Computer& op, const std::string& id) {
  if (!host.run.wait_for("жду оператора", 1, kBound))
    return "the host never registered\n" + host.story("host");
  const std::string op_main = op.wait_window("Tavro");
  if (op_main.empty() || !eventually([&] { return op.shows_colour(op_main, tav_test::kLime, 650); }))
    return "the operator's main page was never drawn\n" + op.story("operator");
  op.click(op_main, 589, 150);
  op.x("type --delay 40 " + id);
  op.x("type --delay 40 " + tav_test::access_code(host));
  op.x("key Return");
  if (!host.run.wait_for("оператор без пропуска", 1, kBound))
    return "the request never reached the host\n" + host.story("host") + op.story("operator");
  const std::string host_main = host.wait_window("Tavro");
  if (!eventually([&] {
        if (!host.window("Tavro — подключён").empty()) return true;
        const int y = host.looking_at(host_main, [](const tav_test::Shot& shot, const tav_test::Box& b) {
          for (int row = b.h - 1; shot.ok() && row >= 0; --row)
            if (tav_test::near_rgb(shot.at(455, row), tav_test::kLime)) return row;
          return -1;
        });
        if (y >= 0) host.click(host_main, 527, y);
        return false;
      }))
    return "the host's banner never appeared\n" + host.story("host") + op.story("operator");
  return "";
}

// A journal record's result; records of another shape (the journal takes any JSON value) have none.
std::string result_of(const nlohmann::json& record) {
  return record.is_object() ? record.value("result", "") : "";
}

// Whether a window titled `title` is mapped at the top of the screen (no window manager). Read from
// this process: spawning a tool each time could miss a window that is up for a few seconds.
bool shown_on(const tav_test::Desk& desk, const std::string& title) {
  const Atom name = XInternAtom(desk.d, "_NET_WM_NAME", False);
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(desk.d, desk.root(), &root, &parent, &kids, &n)) return false;
  bool found = false;
  for (unsigned i = 0; i < n && !found; ++i) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    XWindowAttributes a;
    if (XGetWindowProperty(desk.d, kids[i], name, 0, 256, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data) {
      found = std::string(reinterpret_cast<char*>(data), count) == title &&
              XGetWindowAttributes(desk.d, kids[i], &a) && a.map_state == IsViewable;
      XFree(data);
    }
  }
  if (kids) XFree(kids);
  return found;
}

// The operator computer of round `n` (a single digit) of a test with one signalling server: each
// round's operator has a new key, and the server keeps an ID for the key that first registered it.
std::string operator_id(int n) {
  return "44455566" + std::to_string(n);
}

void put_sound(const fs::path& data) {
  for (const auto& [name, text] : kSound) std::ofstream(data / name, std::ios::binary) << text;
}

TEST(DataFiles, EveryFileDamagedAtOnceCostsNoByteAndASessionStillWorks) {
  auto turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
  ASSERT_TRUE(turn);
  auto signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
  ASSERT_TRUE(signal);

  for (int round = 0; const auto& damage : kDamages) {
    SCOPED_TRACE(damage.what);
    Computer host, op;
    std::map<std::string, std::string> damaged;
    for (const auto& [name, sound] : kSound) {
      damaged[name] = *damage.make(name, sound);
      std::ofstream(host.data() / name, std::ios::binary) << damaged[name];
    }
    ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(op.start(operator_id(round++), signal->ws_url(), 1280, 800));
    const auto sides = [&] { return host.story("host") + op.story("operator"); };

    // A new ID, said on screen and in the log; the old one is kept aside with every damaged file.
    ASSERT_TRUE(host.run.wait_for("  код ", 1, kBound)) << sides();
    std::smatch m;
    const std::string out = host.run.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("(^|\n)ID ([0-9]{3}) ([0-9]{3}) ([0-9]{3})  код")))
        << out;
    const std::string id = m[2].str() + m[3].str() + m[4].str();
    EXPECT_NE(id, kId);
    for (const char* said :
         {"У компьютера новый ID", "host.key) был повреждён", "operator-open.key) был повреждён",
          "known_hosts.json) был повреждён", "Список недавних подключений был повреждён"})
      EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    for (const auto& name : kSetAside) {
      const auto aside = set_aside(host.data(), name);
      ASSERT_EQ(aside.size(), 1u) << name;
      EXPECT_EQ(slurp(aside[0]), damaged[name]) << name;
    }
    EXPECT_EQ(slurp(host.data() / "id"), id);

    ASSERT_EQ(connect_and_allow(host, op, id), "");
    ASSERT_EQ(end_from_toolbar(op), "") << sides();
    ASSERT_TRUE(eventually([&] {
      const auto records = host.journal();
      return !records.empty() && result_of(records.back()) == "Отключено на стороне оператора";
    })) << sides();
    // The journal's own bytes stay as they were, in front of the new record; its good lines with them.
    EXPECT_TRUE(slurp(host.data() / "journal.jsonl").starts_with(damaged["journal.jsonl"]));
    EXPECT_EQ(result_of(host.journal().front()), damage.first_result);
    // The operator side remembered the host in a list it wrote whole.
    ASSERT_TRUE(eventually([&] { return !op.journal().empty(); })) << sides();
    EXPECT_NE(slurp(op.data() / "recent.json").find("\"id\": \"" + id + "\""), std::string::npos);
  }
}

// An ID or key that cannot be read (rights, a folder in its place) is never replaced: the program
// starts, keeps away from the server, and says what is wrong and where; nothing in the folder is
// changed. The program runs in a user namespace of its own, so that file rights apply to it as to
// an ordinary user (the test itself may run as root).
TEST(DataFiles, UnreadableIdentityKeepsTheHostOffTheServerAndChangesNothing) {
  auto signal = tav_test::SignalServer::start();
  ASSERT_TRUE(signal);
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder in each file's place" : "every file unreadable");
    Computer host;
    auto place = [&](const std::string& name) {
      return folder ? host.data() / name / "inside" : host.data() / name;
    };
    for (const auto& [name, sound] : kSound) {
      fs::create_directories(place(name).parent_path());
      std::ofstream(place(name), std::ios::binary) << sound;
      if (!folder) fs::permissions(place(name), fs::perms::none);
    }
    host.wrapper = host.bus_wrapper = kOrdinaryUser;
    ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(host.run.wait_for("Этот компьютер не подключается к серверу", 1, kBound))
        << host.story("host");
    ASSERT_FALSE(host.wait_window("Tavro").empty()) << host.story("host");
    const std::string out = host.run.output();
    EXPECT_NE(out.find("не удалось прочитать " + (host.data() / "id").string()), std::string::npos) << out;
    EXPECT_NE(out.find("Записи о сессиях не сохраняются"), std::string::npos) << out;
    EXPECT_EQ(out.find("жду оператора"), std::string::npos) << out;
    for (const auto& [name, sound] : kSound) {
      EXPECT_EQ(slurp(place(name)), sound) << name;
      EXPECT_TRUE(set_aside(host.data(), name).empty()) << name;
    }
  }
}

// A data folder that takes no writes, read-only or on a full file system: sessions still work, the
// main window and the log say that records cannot be saved, no empty or partial file is left and
// every earlier record is there. The full file system is a small tmpfs in the program's own mount
// namespace, seen from here through /proc/<pid>/root.
TEST(DataFiles, AFolderThatTakesNoWritesStillHostsSessionsAndSaysSo) {
  auto turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
  ASSERT_TRUE(turn);
  auto signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
  ASSERT_TRUE(signal);
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full ? "a full file system" : "a read-only folder");
    Computer host, op;
    put_sound(host.data());
    std::set<std::string> before;
    for (const auto& e : fs::directory_iterator(host.data())) before.insert(e.path().filename().string());
    before.insert("out.txt");  // the program's output, written by the test
    if (full) {
      // The files are copied into the tmpfs, which a filler then fills to the last byte.
      host.data_dir = host.home.path() / "full";
      fs::create_directories(*host.data_dir);
      host.wrapper = {"unshare",
                      "--user",
                      "--map-root-user",
                      "--mount",
                      "sh",
                      "-c",
                      "mount -t tmpfs -o size=256k tav-full \"$0\" && cp -a \"$1\"/. \"$0\"/ && "
                      "(cat /dev/zero > \"$0\"/filler 2>/dev/null; true) && exec \"$2\"",
                      host.data_dir->string(),
                      host.run.data->path().string()};
      before.insert("filler");
    } else {
      for (const auto& [name, sound] : kSound) fs::permissions(host.data() / name, fs::perms::owner_read);
      fs::permissions(host.data(), fs::perms::owner_read | fs::perms::owner_exec);
      host.wrapper = host.bus_wrapper = kOrdinaryUser;
    }
    ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(op.start(operator_id(full), signal->ws_url(), 1280, 800));
    const auto sides = [&] { return host.story("host") + op.story("operator"); };
    // What the program sees of its folder.
    const fs::path seen = full ? fs::path("/proc/" + std::to_string(host.run.proc->pid()) + "/root") /
                                     host.data_dir->relative_path()
                               : host.data();

    ASSERT_EQ(connect_and_allow(host, op, kId), "");
    ASSERT_EQ(end_from_toolbar(op), "") << sides();
    // The reason is logged: at the start for a folder that takes no writes, at the session's end for
    // a disk that filled up.
    ASSERT_TRUE(eventually([&] {
      return host.run.has("Записи о сессиях не сохраняются") || host.run.has("на диске не осталось места");
    })) << sides();
    // The session ended on both sides: the operator journalled it.
    ASSERT_TRUE(eventually([&] { return !op.journal().empty(); })) << sides();
    EXPECT_EQ(op.journal().back()["id"], kId);

    // No empty or partial file, no temporary one: what is new is at most the diagnostic log and a
    // folder for reports that holds none. A full disk may still take a journal line into the
    // journal's last page; the earlier records stay in front of it, and every line is whole.
    std::set<std::string> after;
    for (const auto& e : fs::directory_iterator(seen)) after.insert(e.path().filename().string());
    after.erase("diag.log");
    if (after.erase("sessions")) {
      EXPECT_TRUE(fs::is_empty(seen / "sessions")) << sides();
    }
    EXPECT_EQ(after, before) << sides();
    for (const auto& [name, sound] : kSound) {
      if (name != "journal.jsonl") {
        EXPECT_EQ(slurp(seen / name), sound) << name;
      }
    }
    const std::string journal = slurp(seen / "journal.jsonl");
    EXPECT_TRUE(journal.starts_with(kSound.at("journal.jsonl"))) << journal;
    EXPECT_TRUE(journal.ends_with("\n")) << journal;
    if (!full) fs::permissions(host.data(), fs::perms::owner_all);
  }
}

// The host killed (kill -9) at different moments of its sessions' ends, and started again on the same
// folder: every file still parses, every earlier record is there, and the computer keeps its ID (the
// folder's lock went with the killed program).
TEST(DataFiles, KilledAtTheEndOfSessionsTheProgramLosesNoRecord) {
  auto turn = tav_test::Coturn::start({.auth_secret = "tav-test-turn"});
  ASSERT_TRUE(turn);
  auto signal = tav_test::SignalServer::start({.turn = "127.0.0.1:" + std::to_string(turn->port())});
  ASSERT_TRUE(signal);
  tav_test::TempDir folder;
  put_sound(folder.path());
  std::string journal = kSound.at("journal.jsonl");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Computer host, op;
    host.data_dir = folder.path();
    ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(op.start(operator_id(round), signal->ws_url(), 1280, 800));
    ASSERT_EQ(connect_and_allow(host, op, kId), "");
    ASSERT_EQ(end_from_toolbar(op), "");
    // The moment of the kill moves through the host's end of the session: its journal record, its
    // report and the files around them.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 60));
    ::kill(-host.run.proc->pid(), SIGKILL);
    host.run.proc->wait(kBound);

    EXPECT_EQ(slurp(folder.path() / "id"), kId);
    EXPECT_EQ(slurp(folder.path() / "host.key"), kSound.at("host.key"));
    const std::string now = slurp(folder.path() / "journal.jsonl");
    EXPECT_TRUE(now.starts_with(journal)) << now;
    std::istringstream lines(now);
    for (std::string line; std::getline(lines, line);)
      EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded()) << line;
    journal = now;
    for (const char* name : {"known_hosts.json", "recent.json"})
      EXPECT_FALSE(nlohmann::json::parse(slurp(folder.path() / name), nullptr, false).is_discarded()) << name;
    if (fs::exists(folder.path() / "sessions")) {
      for (const auto& e : fs::directory_iterator(folder.path() / "sessions"))
        EXPECT_TRUE(e.path().extension() == ".md" && fs::file_size(e.path()) > 0) << e.path();
    }
  }
  // Once more: the same computer, the records of every finished session end there.
  Computer host;
  host.data_dir = folder.path();
  ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
  ASSERT_TRUE(host.run.wait_for("жду оператора", 1, kBound)) << host.story("host");
  EXPECT_TRUE(host.run.has("ID 123 456 789  код")) << host.run.output();
  EXPECT_TRUE(slurp(folder.path() / "journal.jsonl").starts_with(journal));
}

// Two programs on one data folder, each on its own screen and session bus (the same user logged in
// twice): the second says that the program already runs and ends by itself, with nobody there to
// close its message; the first stays registered.
TEST(DataFiles, ASecondProgramOnOneFolderEndsWithItsMessage) {
  auto signal = tav_test::SignalServer::start();
  ASSERT_TRUE(signal);
  Computer first, second;
  put_sound(first.data());
  const std::string before = slurp(first.data() / "journal.jsonl");
  ASSERT_TRUE(first.start(kId, signal->ws_url(), 1280, 720));
  ASSERT_TRUE(first.run.wait_for("жду оператора", 1, kBound)) << first.story("first");

  second.data_dir = first.data();
  ASSERT_TRUE(second.start("", signal->ws_url(), 1280, 720, false));
  // Looked for from this process, often: the message stays up only a few seconds.
  tav_test::Desk desk(second.screen->display());
  ASSERT_TRUE(desk.d);
  EXPECT_TRUE(eventually([&] { return shown_on(desk, "Tavro уже запущена"); })) << second.run.output();
  EXPECT_EQ(second.run.proc->wait(kBound), 1) << second.run.output();
  EXPECT_TRUE(second.run.has("Tavro уже запущена для этого пользователя")) << second.run.output();
  EXPECT_FALSE(second.run.has("ID ")) << second.run.output();
  EXPECT_TRUE(second.window("Tavro").empty());

  // The first program is still there, registered once, and its files are as they were.
  EXPECT_TRUE(first.run.proc->running());
  EXPECT_EQ(first.run.count("жду оператора"), 1u) << first.run.output();
  EXPECT_EQ(slurp(first.data() / "id"), kId + "\n");
  EXPECT_EQ(slurp(first.data() / "journal.jsonl"), before);
}

}  // namespace
