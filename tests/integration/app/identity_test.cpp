// This computer's identity as the real program shows it, on its own screen and bus with a real
// signalling server: an ID the server replaced is said with both IDs and printed anew, and a host
// that cannot register offers no code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/signal_server.h"
// Last: it brings Xlib.
#include "support/app_computer.h"

namespace {

namespace fs = std::filesystem;
using tav_test::Computer;
using tav_test::eventually;
constexpr auto kBound = tav_test::kAppBound;

const std::string kId = "123456789";
const std::string kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The program and its bus as an ordinary user of a user namespace of their own (the test may run as
// root, which file rights do not bind).
const std::vector<std::string> kOrdinaryUser = {"unshare", "--user", "--map-user=1000", "--map-group=1000"};

// The signal blue of the primary button, and the same at half opacity on the white card (disabled).
constexpr unsigned long kSignal = 0x2350f5, kSignalDimmed = 0x91a8fa;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// Every "ID … код …" line the program printed: the IDs, digits only.
std::vector<std::string> printed_ids(const std::string& out) {
  std::vector<std::string> ids;
  const std::regex line("(^|\n)ID ([0-9]{3}) ([0-9]{3}) ([0-9]{3})  код [0-9]{3} [0-9]{3}\n");
  for (std::sregex_iterator m(out.begin(), out.end(), line), end; m != end; ++m)
    ids.push_back((*m)[2].str() + (*m)[3].str() + (*m)[4].str());
  return ids;
}

std::string grouped(const std::string& id) {
  return id.substr(0, 3) + " " + id.substr(3, 3) + " " + id.substr(6, 3);
}

// The widest run of a colour in any row of a window, as the screen shows it.
int widest(const Computer& c, const std::string& window, unsigned long rgb) {
  return c.looking_at(window, [&](const tav_test::Shot& shot, const tav_test::Box& b) {
    int most = 0;
    for (int y = 0; shot.ok() && y < b.h; ++y)
      for (auto [from, to] : shot.runs(y, rgb, 1)) most = std::max(most, to - from);
    return most;
  });
}

// The server keeps an ID for the key that first registered it. A host that comes with another key
// under that ID (its key file was damaged and replaced, or another computer's files were copied) is
// reached under a new ID: the program says so with both IDs, keeps the new one and prints its
// start-up line again with it.
TEST(Identity, AnIdTheServerReplacedIsSaidWithBothIdsAndPrintedAgain) {
  auto signal = tav_test::SignalServer::start();
  ASSERT_TRUE(signal);
  tav_test::TempDir folder;
  put(folder.path() / "host.key", kKey);
  {
    Computer first;
    first.data_dir = folder.path();
    ASSERT_TRUE(first.start(kId, signal->ws_url(), 1280, 800));
    ASSERT_TRUE(first.run.wait_for("жду оператора", 1, kBound)) << first.story("first");
  }

  struct Case {
    const char* what;
    bool damaged_key;  // else another computer with this ID and a key of its own
    const char* said;
  };
  for (const Case& c :
       {Case{"a damaged key file", true, "Сервер знает прежний ID только с прежним ключом"},
        Case{"another key under the ID", false, "Сервер закрепил прежний ID за другим ключом"}}) {
    SCOPED_TRACE(c.what);
    Computer host;
    if (c.damaged_key) {
      host.data_dir = folder.path();
      put(folder.path() / "host.key", "not a key");
    }
    ASSERT_TRUE(host.start(kId, signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(host.run.wait_for("жду оператора", 1, kBound)) << host.story("host");
    ASSERT_TRUE(eventually([&] { return printed_ids(host.run.output()).size() == 2; })) << host.story("host");
    const auto ids = printed_ids(host.run.output());
    EXPECT_EQ(ids[0], kId);
    ASSERT_NE(ids[1], kId);
    const std::string out = host.run.output();
    EXPECT_NE(out.find(std::string(c.said)), std::string::npos) << out;
    EXPECT_NE(out.find("новый ID " + grouped(ids[1]) + " вместо " + grouped(kId)), std::string::npos) << out;
    EXPECT_EQ(slurp(host.data() / "id"), ids[1]);
  }
}

// An ID or key that cannot be read keeps the host off the server: no code is printed, and the main
// window offers none to copy or renew (its «Скопировать ID и код» is drawn disabled).
TEST(Identity, AHostThatCannotRegisterOffersNoCode) {
  auto signal = tav_test::SignalServer::start();
  ASSERT_TRUE(signal);
  for (const char* unreadable : {"id", "host.key"}) {
    SCOPED_TRACE(unreadable);
    Computer host;
    put(host.data() / "id", kId);
    put(host.data() / "host.key", kKey);
    fs::permissions(host.data() / unreadable, fs::perms::none);
    host.wrapper = host.bus_wrapper = kOrdinaryUser;
    ASSERT_TRUE(host.start("", signal->ws_url(), 1280, 1400));
    ASSERT_TRUE(host.run.wait_for("Этот компьютер не подключается к серверу", 1, kBound))
        << host.story("host");
    const std::string main = host.wait_window("Tavro");
    ASSERT_FALSE(main.empty()) << host.story("host");
    EXPECT_TRUE(eventually([&] { return widest(host, main, kSignalDimmed) >= 150; })) << host.story("host");
    EXPECT_LT(widest(host, main, kSignal), 150);
    EXPECT_FALSE(std::regex_search(host.run.output(), std::regex("код [0-9]"))) << host.run.output();
  }
}

}  // namespace
