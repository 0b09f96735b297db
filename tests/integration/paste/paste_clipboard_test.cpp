// Offers placed on a real X clipboard (Xvfb) through the process's paste thread, read back by
// xclip: the formats offered, a picture pulled when pasted, and withdrawal by placement number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "support/logged.h"
#include "support/process.h"
#include "support/process_screen.h"
#include "tav_engine/clipboard/picture.h"
#include "tav_engine/clipboard/system.h"
#include "tav_engine/win_paste/paste.h"

using namespace tav_engine;
using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// One screen for the whole program (the clipboard connection is opened once per process), and a
// runtime folder for the paste folder.
const auto& g_screen = use_process_screen(true);

std::string paste(const std::string& target) {
  return run_capture("xclip -selection clipboard -o -t '" + target + "' 2>/dev/null");
}

// Waits until the clipboard offers `target` (the paste thread places offers on its own).
bool offered(const std::string& target, bool yes = true) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if ((paste("TARGETS").find(target) != std::string::npos) == yes) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A session that answers every list with one picture file and every pull with the picture, or,
// when it stalls, with nothing at all.
struct Session {
  EvSender tx;
  std::thread t;
  std::atomic<bool> stop{false};
  std::atomic<int> pulls{0};
  explicit Session(std::string png, bool stall = false) {
    auto [s, r] = make_chan<Ev>();
    tx = std::move(s);
    t = std::thread([this, rx = std::move(r), png = std::move(png), stall]() mutable {
      std::vector<Sender<StreamMsg>> stalled;
      while (!stop) {
        auto ev = rx.recv_for(50ms);
        if (!ev) continue;
        if (auto* l = std::get_if<Ev::ListOffer>(&ev->v)) l->reply.send({{"картинка.png", png.size()}});
        if (auto* p = std::get_if<Ev::PullStream>(&ev->v)) {
          ++pulls;
          if (stall) {
            stalled.push_back(std::move(p->reply));
            continue;
          }
          p->reply.send(StreamMsg{StreamMsg::Data{Bytes(png.begin(), png.end())}});
          p->reply.send(StreamMsg{StreamMsg::End{}});
        }
      }
    });
  }
  ~Session() {
    stop = true;
    t.join();
  }
};

std::string as_string(const Bytes& b) {
  return std::string(b.begin(), b.end());
}

// A small picture as this program sends one.
std::string picture_png() {
  clipboard::Picture p{3, 2, Bytes(24)};
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<uint8_t>(i * 37);
  return as_string(*clipboard::encode_png(p));
}

TEST(PasteClipboard, OffersArePlacedPulledAndWithdrawnByNumber) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  const std::string png = picture_png();
  Session s(png);
  const uint64_t picture = win_paste::set(s.tx, OfferKind{OfferKind::Image{}}, 4);
  ASSERT_TRUE(offered("image/png")) << paste("TARGETS");
  const std::string targets = paste("TARGETS");
  for (const char* t : {"text/uri-list", "x-special/gnome-copied-files", clipboard::PASSWORD_HINT})
    EXPECT_NE(targets.find(t), std::string::npos) << t << "\n" << targets;
  EXPECT_EQ(paste("image/png"), png);
  const auto files = clipboard::parse_uri_list(paste("text/uri-list"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename(), "картинка.png");
  EXPECT_EQ(read_file(files[0]), png);
  EXPECT_EQ(paste("x-special/gnome-copied-files"), "copy\n" + clipboard::file_uri(files[0]) + "\n");

  // A newer offer replaces it: the old folder is gone at once.
  const uint64_t newer = win_paste::set(s.tx, OfferKind{OfferKind::Files{1}}, 5);
  ASSERT_TRUE(offered("image/png", false)) << paste("TARGETS");
  EXPECT_FALSE(std::filesystem::exists(files[0]));
  // Clearing the replaced number, as another session's withdrawal would, leaves the clipboard
  // alone: up to the next offer the clipboard's owner changes once, for that offer only.
  auto cb = clipboard::system_clipboard();
  const uint64_t before = cb->changes();
  win_paste::clear(picture);
  const uint64_t third = win_paste::set(s.tx, OfferKind{OfferKind::Files{1}}, 6);
  std::vector<std::filesystem::path> now;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    now = clipboard::parse_uri_list(paste("text/uri-list"));
    if (now.size() == 1 && now[0].parent_path().filename() == std::to_string(third)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(cb->changes(), before + 1);
  EXPECT_EQ(read_file(now[0]), png);
  win_paste::clear(newer);  // already replaced: nothing
  win_paste::clear(third);
  EXPECT_TRUE(offered("text/uri-list", false)) << paste("TARGETS");
  EXPECT_FALSE(std::filesystem::exists(now[0]));
}

// The picture is served as image/png only when it decodes, and then as nothing but its pixels;
// one that does not is no longer offered as a picture once a paste has found that out. As a file of
// the paste folder it stays what the peer sent.
TEST(PasteClipboard, PictureIsServedOnlyWhenItDecodes) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  const std::string good = picture_png();
  struct Case {
    const char* name;
    std::string sent;
    std::optional<std::string> served;  // nullopt: the paste fails
  } cases[] = {
      {"a picture", good, good},
      {"bytes behind the picture", good + "trailing bytes of anything", good},
      {"not a picture", "\x89PNG pretend picture bytes", std::nullopt},
      {"a picture cut short", good.substr(0, good.size() - 20), std::nullopt},
  };
  uint32_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.sent);
    const uint64_t placed = win_paste::set(s.tx, OfferKind{OfferKind::Image{}}, ++id);
    ASSERT_TRUE(offered("image/png")) << paste("TARGETS");
    const std::string out =
        run_capture("xclip -selection clipboard -o -t image/png 2>/dev/null; echo \"rc=$?\"");
    if (c.served) {
      EXPECT_EQ(out, *c.served + "rc=0\n");
      EXPECT_NE(paste("TARGETS").find("image/png"), std::string::npos);
    } else {
      EXPECT_TRUE(out.starts_with("rc=") && out != "rc=0\n") << out;
      EXPECT_EQ(paste("TARGETS").find("image/png"), std::string::npos) << paste("TARGETS");
    }
    const auto files = clipboard::parse_uri_list(paste("text/uri-list"));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]), c.sent);
    win_paste::clear(placed);
    ASSERT_TRUE(offered("text/uri-list", false)) << paste("TARGETS");
  }
}

// A picture pull whose peer never answers: the program pasting it gets an error once the pull's
// time is up, and meanwhile newer offers are placed, pasted and withdrawn as usual.
TEST(PasteClipboard, StalledPicturePullFailsInTimeWithoutHoldingUpOffers) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
  Session stalls("", true), answers("picture bytes");
  win_paste::set(stalls.tx, OfferKind{OfferKind::Image{}}, 1);
  ASSERT_TRUE(offered("image/png")) << paste("TARGETS");
  TempDir out;
  auto pasting = Process::start({"xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, {},
                                out.path() / "xclip.txt");
  ASSERT_TRUE(pasting);
  for (auto until = std::chrono::steady_clock::now() + 20s; stalls.pulls == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the paste never asked for the picture";
    std::this_thread::sleep_for(10ms);
  }
  const uint64_t newer = win_paste::set(answers.tx, OfferKind{OfferKind::Files{1}}, 2);
  ASSERT_TRUE(offered("image/png", false)) << paste("TARGETS");
  const auto files = clipboard::parse_uri_list(paste("text/uri-list"));
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_file(files[0]), "picture bytes");
  win_paste::clear(newer);
  EXPECT_TRUE(offered("text/uri-list", false)) << paste("TARGETS");
  EXPECT_TRUE(pasting->running()) << "the stalled paste ended before the newer offer was served";
  // The stalled paste ends with an error, not with an empty picture.
  const auto status = pasting->wait(win_paste::READ_WAIT + 60s);
  ASSERT_TRUE(status) << "the stalled paste never ended";
  EXPECT_NE(*status, 0);
  EXPECT_NE(read_file(out.path() / "xclip.txt").find("image/png"), std::string::npos)
      << read_file(out.path() / "xclip.txt");
}

}  // namespace
