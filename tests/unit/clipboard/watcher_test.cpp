// The watcher as a state machine over a fake clipboard: each case is a series of steps (a local
// copy, the poll's time-out, content from the peer) and what the watcher posted and printed.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "png_maker.h"
#include "tav_engine/clipboard/system.h"
#include "tav_engine/clipboard/watcher.h"
#include "tav_engine/common/diag.h"

using namespace tav_engine;
using namespace tav_engine::clipboard;

namespace {

// Every byte equals shade and the size defaults to 3×2, so two calls with the same arguments give
// identical pictures.
Picture solid(uint8_t shade, uint32_t w = 3, uint32_t h = 2) {
  return Picture{w, h, Bytes(size_t{w} * h * 4, shade)};
}

// Incompressible pixels: their PNG is larger than the picture limit.
Picture noise(uint32_t w, uint32_t h) {
  Picture p{w, h, Bytes(size_t{w} * h * 4)};
  uint64_t x = 88172645463325252ULL;
  // Each byte is the low byte of a xorshift state, which leaves PNG compression nothing to remove.
  for (auto& b : p.rgba) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x);
  }
  return p;
}

// Stands for a clipboard that other programs fill. Tests set the content fields directly after
// calling replace, which bumps seq the way a new copy would.
struct FakeClipboard final : ClipboardBackend {
  uint64_t seq = 0;
  Marks m;
  std::vector<std::filesystem::path> list;
  std::optional<std::string> str;
  std::optional<Picture> pic;
  bool refuse_writes = false;
  // Counts text() calls, so a test can show that the watcher never read the content.
  int reads = 0;

  // Clears all content and marks and bumps seq; the watcher sees the new seq through sequence() as
  // a new copy.
  void replace() {
    m = {};
    list.clear();
    str.reset();
    pic.reset();
    ++seq;
  }
  uint64_t sequence() override { return seq; }
  void settle() override {}
  Marks marks() override { return m; }
  std::vector<std::filesystem::path> files() override { return list; }
  std::optional<LocalText> text(size_t limit) override {
    ++reads;
    if (!str) return std::nullopt;
    // Returns at most limit bytes and whether the whole text was longer: with limit 10, a 12-byte
    // text comes back as 10 bytes and true.
    return LocalText{str->substr(0, limit), str->size() > limit};
  }
  std::optional<Picture> picture() override { return pic; }
  // A successful write replaces the content and bumps seq like any copy, then sets the own mark.
  // With refuse_writes set, both write methods fail and leave the clipboard unchanged.
  Result<void> write_text(const std::string& t) override {
    if (refuse_writes) return fail("занят");
    replace();
    str = t;
    m.own = true;
    return {};
  }
  Result<void> write_picture(const Picture& p, const Bytes&) override {
    if (refuse_writes) return fail("занят");
    replace();
    pic = p;
    m.own = true;
    return {};
  }
};

// One step of a case.
struct Step {
  enum Kind {
    CopyText,
    CopyPicture,
    CopyFiles,
    CopyFilesAndText,
    CopySecret,
    CopyNothing,
    PeerText,
    PeerPicture,
    PeerPng,
    PeerFiles,
    Refuse,
    Tick
  } kind;
  // Each kind reads only the field it needs; the defaults let a step name just that field.
  std::string text = {};
  Picture picture = {};
  Bytes png = {};
};

std::string describe(const Clip& c) {
  // Texts of up to 20 bytes print in full and longer ones only by length, which keeps the
  // 61,440-byte case readable.
  if (auto* t = std::get_if<Clip::Text>(&c.v))
    return t->text.size() <= 20 ? "text " + t->text : "text of " + std::to_string(t->text.size());
  if (auto* i = std::get_if<Clip::Image>(&c.v)) {
    // Posted PNGs are read back with the strict peer decoder, so a posted picture must already be
    // 8-bit RGBA.
    auto p = decode_png(i->png);
    return p ? "picture " + std::to_string(p->width) + "x" + std::to_string(p->height) : "bad picture";
  }
  return "files " + std::to_string(std::get<Clip::Files>(c.v).paths.size());
}

// Runs the steps; returns what was posted ("text …", "picture WxH", "files N") and printed ("log …").
std::vector<std::string> play(FakeClipboard& cb, const std::vector<Step>& steps) {
  std::vector<std::string> out;
  // Log lines go into the same vector as posts, so the expected list fixes their relative order.
  common::set_diag_sink([&](std::string_view line) { out.push_back("log " + std::string(line)); });
  // Each play builds a fresh watcher over whatever the clipboard holds at that moment.
  Watcher w(cb, [&](Clip c) { out.push_back(describe(c)); });
  for (const auto& s : steps) {
    switch (s.kind) {
      case Step::CopyText:
        // Local copy steps change only the fake; the watcher can see them only when a later call
        // checks the sequence.
        cb.replace();
        cb.str = s.text;
        break;
      case Step::CopyPicture:
        cb.replace();
        cb.pic = s.picture;
        break;
      case Step::CopyFiles:
        cb.replace();
        cb.list = {"/tmp/a", "/tmp/b"};
        break;
      case Step::CopyFilesAndText:
        cb.replace();
        cb.list = {"/tmp/a"};
        cb.str = "/tmp/a";
        break;
      case Step::CopySecret:
        cb.replace();
        cb.str = s.text;
        cb.m.secret = true;
        break;
      case Step::CopyNothing:
        cb.replace();
        break;
      case Step::PeerText:
        // Peer steps call from_peer directly, as the synchronising thread would.
        w.from_peer(Clip{Clip::Text{s.text}});
        break;
      case Step::PeerPicture:
        w.from_peer(Clip{Clip::Image{*encode_png(s.picture)}});
        break;
      case Step::PeerPng:
        w.from_peer(Clip{Clip::Image{s.png}});
        break;
      case Step::PeerFiles:
        w.from_peer(Clip{Clip::Files{{"/x"}}});
        break;
      case Step::Refuse:
        cb.refuse_writes = true;
        break;
      case Step::Tick:
        w.tick();
        break;
    }
  }
  // The sink is process-wide and captures out by reference, so it is cleared before out goes out
  // of scope.
  common::set_diag_sink({});
  return out;
}

using S = Step;
using Out = std::vector<std::string>;

TEST(Watcher, Decisions) {
  // TEXT_LIMIT is 61,440 bytes, as the expected "text of 61440" shows; the second string is one
  // byte longer.
  const std::string at_limit(TEXT_LIMIT, 'a'), over_limit(TEXT_LIMIT + 1, 'a');
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Out expected;
  };
  // Repeated Ticks with no new seq post nothing. The same content copied again is held back only
  // while it is the last thing sent either way; content of another kind in between makes it new. A
  // failed write is not remembered. The last case has no Tick, yet the waiting local text is
  // posted, so from_peer itself checks for a local change before dropping the files.
  const std::vector<Case> cases = {
      {"a copy is sent once the poll sees it",
       {{S::CopyText, "hello"}, {S::Tick}, {S::Tick}},
       {"text hello"}},
      {"the same text copied twice is sent once",
       {{S::CopyText, "a"}, {S::Tick}, {S::CopyText, "a"}, {S::Tick}},
       {"text a"}},
      {"text from the peer is written and never sent back",
       {{S::PeerText, "p"}, {S::Tick}, {S::CopyText, "p"}, {S::Tick}},
       {}},
      {"text, picture, the same text again: sent again",
       {{S::CopyText, "T"},
        {S::Tick},
        {S::CopyPicture, "", solid(7)},
        {S::Tick},
        {S::CopyText, "T"},
        {S::Tick}},
       {"text T", "picture 3x2", "text T"}},
      {"picture, text, the same picture again: sent again",
       {{S::CopyPicture, "", solid(7)},
        {S::Tick},
        {S::CopyText, "x"},
        {S::Tick},
        {S::CopyPicture, "", solid(7)},
        {S::Tick}},
       {"picture 3x2", "text x", "picture 3x2"}},
      {"peer text, then a peer picture: the text copied here is new to the peer",
       {{S::PeerText, "T"}, {S::PeerPicture, "", solid(1)}, {S::CopyText, "T"}, {S::Tick}},
       {"text T"}},
      {"peer picture, then peer text: the picture copied here is new to the peer",
       {{S::PeerPicture, "", solid(1)}, {S::PeerText, "T"}, {S::CopyPicture, "", solid(1)}, {S::Tick}},
       {"picture 3x2"}},
      {"a picture from the peer is not sent back when copied again",
       {{S::PeerPicture, "", solid(4)}, {S::Tick}, {S::CopyPicture, "", solid(4)}, {S::Tick}},
       {}},
      {"files, then the text that was sent before: sent again",
       {{S::CopyText, "T"}, {S::Tick}, {S::CopyFiles}, {S::Tick}, {S::CopyText, "T"}, {S::Tick}},
       {"text T", "files 2", "text T"}},
      {"text at the limit is sent, one byte more is not",
       {{S::CopyText, at_limit}, {S::Tick}, {S::CopyText, over_limit}, {S::Tick}},
       {"text of 61440", "log буфер обмена: текст больше 60 КБ не передаётся"}},
      {"files and text together count as files only", {{S::CopyFilesAndText}, {S::Tick}}, {"files 1"}},
      {"a password manager's secret is not sent",
       {{S::CopySecret, "hunter2"}, {S::Tick}},
       {"log буфер обмена: секрет из менеджера паролей не передан"}},
      {"empty or unknown content is ignored",
       {{S::CopyText, ""}, {S::Tick}, {S::CopyNothing}, {S::Tick}},
       {}},
      {"a peer picture that is not 8-bit RGBA is refused",
       {{S::PeerPng, "", {}, clip_test::make_png(2, 2, PNG_COLOR_TYPE_RGB, 8)}, {S::Tick}},
       {"log буфер обмена: присланная картинка не читается: не тот формат"}},
      {"a picture that cannot be written is reported, text failures are not",
       {{S::Refuse}, {S::PeerPicture, "", solid(2)}, {S::PeerText, "t"}},
       {"log буфер обмена: картинку не удалось записать: занят"}},
      {"a failed write is not remembered",
       {{S::Refuse}, {S::PeerText, "t"}, {S::CopyText, "t"}, {S::Tick}},
       {"text t"}},
      {"peer files are dropped, but a local change waiting meanwhile is handled",
       {{S::CopyText, "local"}, {S::PeerFiles}},
       {"text local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClipboard cb;
    EXPECT_EQ(play(cb, c.steps), c.expected);
  }
}

TEST(Watcher, WhatIsOnTheClipboardAtStartIsNotSent) {
  FakeClipboard cb;
  cb.str = "before";
  // The sequence is already 5 before the watcher exists; the watcher takes it as its starting
  // point.
  cb.seq = 5;
  std::vector<Clip> got;
  Watcher w(cb, [&](Clip c) { got.push_back(std::move(c)); });
  w.tick();
  EXPECT_TRUE(got.empty());
  // Zero reads shows the start-up content was not even looked at.
  EXPECT_EQ(cb.reads, 0);
}

TEST(Watcher, OwnContentIsNeverReadEvenAfterAPaste) {
  FakeClipboard cb;
  Out out = play(cb, {{S::CopyText, "x"}, {S::Tick}});
  cb.replace();
  // Content marked own changes seq, yet it must neither be posted nor read.
  cb.m.own = true;  // an offer of the peer's, placed by this program
  cb.str = "offer";
  const int reads = cb.reads;
  out = play(cb, {{S::Tick}});
  cb.seq++;  // pasting elsewhere can re-announce the owner
  EXPECT_TRUE(out.empty());
  // An unchanged read count shows that text() was not called for the own-marked content.
  EXPECT_EQ(cb.reads, reads);
}

// Files of the program's own paste folder are never offered back; others copied with them are.
TEST(Watcher, OwnPasteFilesAreNotOfferedBack) {
  exclude_from_files("/run/paste-test");
  FakeClipboard cb;
  std::vector<std::string> posted;
  Watcher w(cb, [&](Clip c) { posted.push_back(describe(c)); });
  cb.replace();
  // Everything in the first change lies in the excluded folder (the folder itself included), and
  // text copied with files counts as files, so nothing is posted.
  cb.list = {"/run/paste-test/1/a.txt", "/run/paste-test"};
  cb.str = "/run/paste-test/1/a.txt";
  w.tick();
  cb.replace();
  // /run/paste-tester/b shares the folder's name only as a string prefix, not as a path, so it is
  // offered along with /tmp/c: "files 2".
  cb.list = {"/run/paste-test/1/a.txt", "/run/paste-tester/b", "/tmp/c"};
  w.tick();
  EXPECT_EQ(posted, (Out{"files 2"}));
}

// Nor when they are reached through a link into the folder.
TEST(Watcher, OwnPasteFilesReachedThroughALinkAreNotOfferedBack) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tav-exclude-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl then names the directory it created.
  ASSERT_TRUE(::mkdtemp(tmpl.data()));
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "own" / "1");
  std::ofstream(dir / "own" / "1" / "a.txt") << "a";
  std::ofstream(dir / "b.txt") << "b";
  std::filesystem::create_directory_symlink(dir / "own", dir / "link");
  exclude_from_files(dir / "own");
  FakeClipboard cb;
  std::vector<std::string> posted;
  Watcher w(cb, [&](Clip c) { posted.push_back(describe(c)); });
  cb.replace();
  // link/1/a.txt leads into the excluded folder and is dropped; link/../b.txt leads to dir/b.txt,
  // which is posted alone.
  cb.list = {dir / "link" / "1" / "a.txt", dir / "link" / ".." / "b.txt"};
  w.tick();
  cb.replace();
  cb.list = {dir / "link" / "1" / "a.txt"};
  w.tick();
  EXPECT_EQ(posted, (Out{"files 1"}));
  std::filesystem::remove_all(dir);
}

// A PNG over the limit is not offered, and copying the same picture again does not retry.
TEST(Watcher, OversizedPictureIsRememberedNotRetried) {
  FakeClipboard cb;
  // 2400·2300·4 = 22,080,000 bytes of noise, whose PNG stays over the picture limit. Only one log
  // line is expected, so the second copy is neither posted nor logged again.
  const Picture big = noise(2400, 2300);
  EXPECT_EQ(play(cb, {{S::CopyPicture, "", big}, {S::Tick}, {S::CopyPicture, "", big}, {S::Tick}}),
            (Out{"log буфер обмена: картинка больше 20 МБ не передаётся"}));
}

// The thread's wiring: a local change goes to the sink, peer content to the clipboard.
struct ThreadFake final : ClipboardBackend {
  // Atomic because the sync thread reads it while the test bumps it.
  std::atomic<uint64_t> seq{0};
  // Fulfilled by the first write_text, which lets the test wait for the thread's write.
  std::promise<std::string> written;
  uint64_t sequence() override { return seq.load(); }
  void settle() override {}
  Marks marks() override { return {}; }
  std::vector<std::filesystem::path> files() override { return {}; }
  // Always returns "local", so any detected change posts that text.
  std::optional<LocalText> text(size_t) override { return LocalText{"local", false}; }
  std::optional<Picture> picture() override { return std::nullopt; }
  Result<void> write_text(const std::string& t) override {
    written.set_value(t);
    return {};
  }
  Result<void> write_picture(const Picture&, const Bytes&) override { return {}; }
};

TEST(ClipboardSync, LocalCopiesReachTheSinkAndPeerTextTheClipboard) {
  auto cb = std::make_shared<ThreadFake>();
  auto done = cb->written.get_future();
  auto [tx, rx] = make_chan<Clip>();
  // tx is copied into the sink, which forwards each posted clip to the channel the test reads.
  auto sync = ClipboardSync::start([tx = tx](Clip c) { tx.send(std::move(c)); }, cb);
  // Bumping the sequence is the only change, and it is enough for the thread's poll to post the
  // local text.
  cb->seq++;
  auto got = rx.recv_for(std::chrono::seconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(describe(*got), "text local");
  // set hands peer content to the thread, which writes it through write_text and so fulfils the
  // promise.
  sync.set(Clip{Clip::Text{"from peer"}});
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), "from peer");
}

}  // namespace
