// The desktop clipboard under Xvfb against xclip, a real X clipboard program: text, pictures and
// file lists both ways, large pictures through INCR, and two watchers of one process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/logged.h"
#include "support/process.h"
#include "support/process_screen.h"
#include "tav_engine/clipboard/system.h"
#include "tav_engine/clipboard/watcher.h"

using namespace tav_engine;
using namespace tav_engine::clipboard;
using namespace tav_test;
using namespace std::chrono_literals;

namespace {

// One screen for the whole program: the clipboard connection is opened once per process.
const ProcessScreen& g_screen = use_process_screen();

Picture noise(uint32_t w, uint32_t h, uint64_t seed) {
  Picture p{w, h, Bytes(size_t{w} * h * 4)};
  for (auto& b : p.rgba) {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    b = static_cast<uint8_t>(seed);
  }
  return p;
}

void write_file(const std::filesystem::path& p, std::span<const uint8_t> bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Bytes read_bytes(const std::filesystem::path& p) {
  const std::string s = read_file(p);
  return Bytes(s.begin(), s.end());
}

// A program on the screen copies the file's bytes as `target`; the copy lives while the handle does.
Process xclip_copy(const std::filesystem::path& file, const std::string& target) {
  auto p = Process::start({"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()},
                          {}, std::filesystem::path("/dev/null"));
  return std::move(*p);
}

// What a program on the screen pastes as `target`.
Bytes xclip_paste(const std::string& target, const TempDir& dir) {
  const auto out = dir.path() / "pasted";
  std::filesystem::remove(out);
  run_capture("xclip -selection clipboard -o -t '" + target + "' > '" + out.string() + "' 2>/dev/null");
  return read_bytes(out);
}

std::string paste_text(const std::string& target, const TempDir& dir) {
  const Bytes b = xclip_paste(target, dir);
  return std::string(b.begin(), b.end());
}

// Waits until a paste gives `want` (the watcher writes on its own thread).
bool paste_becomes(const std::string& target, const Bytes& want, const TempDir& dir) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (xclip_paste(target, dir) == want) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

struct Watched {
  Sender<Clip> tx;
  Receiver<Clip> rx;
  std::optional<ClipboardSync> sync;
  Watched() {
    auto [t, r] = make_chan<Clip>();
    tx = std::move(t);
    rx = std::move(r);
    sync = ClipboardSync::start([tx = tx](Clip c) { tx.send(std::move(c)); });
  }
  std::optional<Clip> next() {
    auto c = rx.recv_for(15s);
    if (!c) return std::nullopt;
    return std::move(*c);
  }
};

Bytes as_vec(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

TEST(ClipboardX11, LocalCopiesReachTheWatcher) {
  TempDir dir;
  const Picture pic = noise(5, 3, 7);
  std::filesystem::create_directories(dir.path() / "с пробелом");
  const auto f1 = dir.path() / "a.txt", f2 = dir.path() / "с пробелом" / "b #1.bin";
  const std::string uris = file_uri(f1) + "\r\n" + file_uri(f2) + "\r\n";

  Watched w;
  ASSERT_TRUE(w.sync) << "no clipboard on " << g_screen.display();
  {
    write_file(dir.path() / "text", as_vec("Привет, буфер"));
    auto copy = xclip_copy(dir.path() / "text", "UTF8_STRING");
    auto c = w.next();
    ASSERT_TRUE(c);
    auto* t = std::get_if<Clip::Text>(&c->v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "Привет, буфер");
  }
  {
    write_file(dir.path() / "uris", as_vec(uris));
    auto copy = xclip_copy(dir.path() / "uris", "text/uri-list");
    auto c = w.next();
    ASSERT_TRUE(c);
    auto* f = std::get_if<Clip::Files>(&c->v);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->paths, (std::vector<std::filesystem::path>{f1, f2}));
  }
  {
    Bytes png = *encode_png(pic);
    write_file(dir.path() / "pic.png", png);
    auto copy = xclip_copy(dir.path() / "pic.png", "image/png");
    auto c = w.next();
    ASSERT_TRUE(c);
    auto* i = std::get_if<Clip::Image>(&c->v);
    ASSERT_TRUE(i);
    auto back = decode_png(i->png);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->rgba, pic.rgba);
  }
}

TEST(ClipboardX11, PeerContentIsPasteableAlsoAfterTheSessionEnds) {
  TempDir dir;
  const Bytes big = *encode_png(noise(2300, 2300, 3));  // about 20 MiB: served through INCR
  ASSERT_GT(big.size(), 20u << 20);
  {
    Watched w;
    ASSERT_TRUE(w.sync);
    w.sync->set(Clip{Clip::Text{"Ёлка\nTab\there"}});
    EXPECT_TRUE(paste_becomes("UTF8_STRING", as_vec("Ёлка\nTab\there"), dir));
    w.sync->set(Clip{Clip::Image{big}});
    EXPECT_TRUE(paste_becomes("image/png", big, dir));
  }
  // The watcher has ended; the picture stays on the clipboard.
  EXPECT_EQ(xclip_paste("image/png", dir), big);
  const std::string targets = paste_text("TARGETS", dir);
  EXPECT_NE(targets.find("image/png"), std::string::npos) << targets;
}

TEST(ClipboardX11, LargeLocalContentIsReadThroughIncr) {
  TempDir dir;
  auto cb = system_clipboard();
  ASSERT_TRUE(cb);
  const Bytes big = *encode_png(noise(2300, 2300, 11));
  write_file(dir.path() / "big.png", big);
  const uint64_t before = cb->changes();
  auto copy = xclip_copy(dir.path() / "big.png", "image/png");
  for (auto until = std::chrono::steady_clock::now() + 20s; cb->changes() == before;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "xclip never took the clipboard";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(cb->owned());
  auto formats = cb->formats();
  ASSERT_TRUE(formats);
  EXPECT_NE(std::find(formats->begin(), formats->end(), "image/png"), formats->end());
  auto got = cb->read("image/png", 64u << 20);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->over);
  EXPECT_EQ(got->type, "image/png");
  EXPECT_EQ(got->bytes, big);
  // A limit below the size stops the transfer and says so.
  auto cut = cb->read("image/png", 1u << 20);
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_TRUE(cut->over);
  EXPECT_EQ(cut->bytes.size(), 1u << 20);
}

// A host session and an operator session of one process each run a watcher on the same
// clipboard: what one writes for its peer must not travel to the other's peer.
TEST(ClipboardX11, TwoWatchersDoNotForwardEachOthersWrites) {
  TempDir dir;
  Watched host, op;
  ASSERT_TRUE(host.sync && op.sync);
  op.sync->set(Clip{Clip::Text{"from the host's peer"}});
  ASSERT_TRUE(paste_becomes("UTF8_STRING", as_vec("from the host's peer"), dir));
  // A real copy afterwards is the first thing either watcher reports.
  write_file(dir.path() / "text", as_vec("typed here"));
  auto copy = xclip_copy(dir.path() / "text", "UTF8_STRING");
  for (Watched* w : {&host, &op}) {
    auto c = w->next();
    ASSERT_TRUE(c);
    auto* t = std::get_if<Clip::Text>(&c->v);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->text, "typed here");
  }
}

TEST(ClipboardX11, PlacedContentServesItsFormatsAndTheHistoryHint) {
  TempDir dir;
  auto cb = system_clipboard();
  ASSERT_TRUE(cb);
  Content c;
  c.formats.push_back({"text/uri-list", std::make_shared<const Bytes>(as_vec("file:///tmp/x\r\n")), {}});
  c.private_hint = true;
  ASSERT_TRUE(cb->place(std::move(c)));
  EXPECT_TRUE(cb->owned());
  const std::string targets = paste_text("TARGETS", dir);
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
  EXPECT_NE(targets.find(PASSWORD_HINT), std::string::npos) << targets;
  EXPECT_EQ(xclip_paste("text/uri-list", dir), as_vec("file:///tmp/x\r\n"));
  EXPECT_EQ(xclip_paste(PASSWORD_HINT, dir), as_vec("secret"));
}

// Formats fetched only when a program asks: a failed fetch is refused and asked again next time,
// a good one is kept; a withdrawn placement leaves the clipboard empty.
TEST(ClipboardX11, FetchedFormatsAndWithdrawal) {
  TempDir dir;
  auto cb = system_clipboard();
  ASSERT_TRUE(cb);
  auto calls = std::make_shared<std::atomic<int>>(0);
  Content c;
  c.formats.push_back({"text/uri-list", nullptr, [calls]() -> Result<Bytes> {
                         if (++*calls == 1) return fail("not yet");
                         return as_vec("file:///tmp/fetched\r\n");
                       }});
  auto placed = cb->place(std::move(c));
  ASSERT_TRUE(placed);
  EXPECT_EQ(xclip_paste("text/uri-list", dir), Bytes{});
  EXPECT_EQ(xclip_paste("text/uri-list", dir), as_vec("file:///tmp/fetched\r\n"));
  EXPECT_EQ(xclip_paste("text/uri-list", dir), as_vec("file:///tmp/fetched\r\n"));
  EXPECT_EQ(calls->load(), 2);
  cb->withdraw(*placed + 1);  // another placement: nothing happens
  EXPECT_TRUE(cb->owned());
  cb->withdraw(*placed);
  EXPECT_FALSE(cb->owned());
  EXPECT_EQ(paste_text("TARGETS", dir), "");
}

}  // namespace
