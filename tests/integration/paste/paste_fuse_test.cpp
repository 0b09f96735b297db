// The paste folders mounted in a temporary folder, and picture pulls, with a scripted session
// answering lists and pulls as the test tells it; real programs (cp, ls) read the files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "support/logged.h"
#include "support/process.h"
#include "tav_engine/win_paste/paste.h"

using namespace tav_engine;
using namespace tav_engine::win_paste;
using namespace tav_test;
using namespace std::chrono_literals;

namespace {

Bytes bytes_of(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// How a scripted file's pull ends after its bytes; a trickle goes on sending a byte at a time.
enum class Ending { End, Fail, Silent, Trickle };

struct File {
  std::string name;
  Bytes bytes;
  Ending ending = Ending::End;
  uint64_t listed = UINT64_MAX;  // the size in the list; the byte count when not set
};

// A session that answers the paste side from a script; offers without a list are never answered.
class Session {
 public:
  explicit Session(std::map<uint32_t, std::vector<File>> offers, std::vector<uint32_t> silent = {})
      : offers_(std::move(offers)), silent_(std::move(silent)) {
    auto [tx, rx] = make_chan<Ev>();
    tx_ = std::move(tx);
    thread_ = std::thread([this, rx = std::move(rx)]() mutable { loop(rx); });
  }
  ~Session() {
    stop_ = true;
    thread_.join();
  }
  const EvSender& tx() const { return tx_; }
  std::shared_ptr<Offer> offer(uint32_t id, OfferKind kind = {OfferKind::Files{}}) {
    return std::make_shared<Offer>(tx_, kind, id);
  }
  // Waits for the n-th cancel.
  std::optional<Ev::CancelPull> cancel(size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return cancels_.size() >= n; })) return std::nullopt;
    return cancels_[n - 1];
  }
  size_t cancels() {
    std::lock_guard lock(mu_);
    return cancels_.size();
  }
  int lists_asked() {
    std::lock_guard lock(mu_);
    return lists_asked_;
  }
  // Waits for the n-th pull.
  bool pulled(int n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pulls_asked_ >= n; });
  }

 private:
  void loop(Receiver<Ev>& rx) {
    std::vector<Sender<FileList>> unanswered;
    std::vector<Sender<StreamMsg>> stalled, trickling;
    while (!stop_) {
      auto ev = rx.recv_for(50ms);
      for (auto& t : trickling) t.send(StreamMsg{StreamMsg::Data{bytes_of("t")}});
      if (!ev) continue;
      if (auto* l = std::get_if<Ev::ListOffer>(&ev->v)) {
        {
          std::lock_guard lock(mu_);
          ++lists_asked_;
        }
        if (std::find(silent_.begin(), silent_.end(), l->offer) != silent_.end()) {
          unanswered.push_back(std::move(l->reply));
          continue;
        }
        FileList list;
        for (const auto& f : offers_[l->offer])
          list.emplace_back(f.name, f.listed == UINT64_MAX ? f.bytes.size() : f.listed);
        l->reply.send(std::move(list));
      } else if (auto* p = std::get_if<Ev::PullStream>(&ev->v)) {
        {
          std::lock_guard lock(mu_);
          ++pulls_asked_;
          cv_.notify_all();
        }
        const File& f = offers_.at(p->offer).at(p->index);
        for (size_t i = 0; i < f.bytes.size(); i += 3)
          p->reply.send(StreamMsg{StreamMsg::Data{
              Bytes(f.bytes.begin() + i, f.bytes.begin() + std::min(i + 3, f.bytes.size()))}});
        if (f.ending == Ending::End) p->reply.send(StreamMsg{StreamMsg::End{}});
        if (f.ending == Ending::Fail) p->reply.send(StreamMsg{StreamMsg::Failed{}});
        if (f.ending == Ending::Silent) stalled.push_back(std::move(p->reply));
        if (f.ending == Ending::Trickle) trickling.push_back(std::move(p->reply));
      } else if (auto* c = std::get_if<Ev::CancelPull>(&ev->v)) {
        std::lock_guard lock(mu_);
        cancels_.push_back(*c);
        cv_.notify_all();
      }
    }
  }

  std::map<uint32_t, std::vector<File>> offers_;
  std::vector<uint32_t> silent_;
  EvSender tx_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ev::CancelPull> cancels_;
  int lists_asked_ = 0;
  int pulls_asked_ = 0;
};

class PasteFuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse on this machine";
    auto fs = PasteFs::mount(dir_.path(), read_wait_);
    ASSERT_TRUE(fs) << fs.error();
    fs_ = std::move(*fs);
  }
  std::filesystem::path at(uint64_t number, const std::string& name = {}) const {
    auto p = dir_.path() / std::to_string(number);
    return name.empty() ? p : p / name;
  }
  Wait read_wait_ = READ_WAIT;
  TempDir dir_;
  TempDir out_;
  std::unique_ptr<PasteFs> fs_;
};

// Reads wait a short time here, so that a stalled pull ends within the test.
class PasteFuseShortReads : public PasteFuse {
 protected:
  PasteFuseShortReads() { read_wait_ = 5s; }
};

Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 251);
  return b;
}

TEST_F(PasteFuse, CopiesAnOfferOfThreeFilesByteExact) {
  Session s({{7, {{"a.txt", bytes_of("0123456789")}, {"b.bin", pattern(300'001)}, {"пусто и пробел", {}}}}});
  fs_->add(1, s.offer(7));
  auto paths = fs_->paths(1);
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths,
            (std::vector<std::filesystem::path>{at(1, "a.txt"), at(1, "b.bin"), at(1, "пусто и пробел")}));
  const std::string cmd = "cp '" + at(1, "a.txt").string() + "' '" + at(1, "b.bin").string() + "' '" +
                          at(1, "пусто и пробел").string() + "' '" + out_.path().string() +
                          "/' 2>&1; echo rc=$?";
  EXPECT_EQ(run_capture(cmd), "rc=0\n");
  EXPECT_EQ(read_file(out_.path() / "a.txt"), "0123456789");
  const std::string b = read_file(out_.path() / "b.bin");
  EXPECT_EQ(Bytes(b.begin(), b.end()), pattern(300'001));
  EXPECT_EQ(std::filesystem::file_size(out_.path() / "пусто и пробел"), 0u);
  EXPECT_EQ(s.lists_asked(), 1);  // fetched once, then kept
  fs_.reset();
}

// The folder of an offer and its files show when the offer came, the mount when it was made.
TEST_F(PasteFuse, EntriesShowWhenTheOfferCame) {
  Session s({{8, {{"a.txt", bytes_of("abc")}}}});
  const auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  auto offer = s.offer(8);
  const auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  fs_->add(1, offer);
  for (const auto& p : {at(1, "a.txt"), at(1), dir_.path()}) {
    SCOPED_TRACE(p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_LE(st.st_mtime, after);
    EXPECT_GE(st.st_mtime, p == dir_.path() ? before - 600 : before);
    EXPECT_EQ(st.st_mtime, st.st_ctime);
  }
  fs_.reset();
}

TEST_F(PasteFuse, ReadsThroughASmallBufferAndOnlyInOrder) {
  Session s({{3, {{"ten", bytes_of("abcdefghij")}}}});
  fs_->add(1, s.offer(3));
  const int fd = ::open(at(1, "ten").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4];
  std::string got;
  std::vector<ssize_t> sizes;
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::read(fd, buf, 4);
    sizes.push_back(n);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(sizes, (std::vector<ssize_t>{4, 4, 2, 0}));
  EXPECT_EQ(got, "abcdefghij");
  // Going back is refused: the bytes come from the peer once, in order.
  EXPECT_EQ(::pread(fd, buf, 4, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  ::close(fd);
  fs_.reset();
}

TEST_F(PasteFuse, ClosingAnUnfinishedFileCancelsItsPullOnly) {
  Session s({{5, {{"done", bytes_of("xyz")}, {"endless", bytes_of("0123456789"), Ending::Silent, 1000}}}});
  fs_->add(1, s.offer(5));
  EXPECT_EQ(read_file(at(1, "done")), "xyz");
  const int fd = ::open(at(1, "endless").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char buf[4];
  ASSERT_EQ(::read(fd, buf, 4), 4);
  ASSERT_EQ(::read(fd, buf, 4), 4);
  ::close(fd);
  auto c = s.cancel(1);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->offer, 5u);
  EXPECT_EQ(c->index, 1u);
  EXPECT_NE(c->token, 0u);
  fs_.reset();
  EXPECT_EQ(s.cancels(), 1u);
}

TEST_F(PasteFuse, FailuresReachTheReaderAsInputOutputErrors) {
  struct Case {
    const char* name;
    File file;
  };
  const Case cases[] = {
      {"the pull fails after some bytes", {"f", pattern(100), Ending::Fail}},
      {"the pull ends short of the listed size", {"f", pattern(100), Ending::End, 200}},
  };
  uint64_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({{1, {c.file}}});
    fs_->add(++number, s.offer(1));
    const std::string out = run_capture("cp '" + at(number, "f").string() + "' '" + out_.path().string() +
                                        "/f' 2>&1; echo rc=$?");
    EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
    EXPECT_EQ(out.find("rc=0"), std::string::npos) << out;
    // The bytes before the failure were handed out, and then the error: no silent end.
    const int fd = ::open(at(number, "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::vector<char> buf(1000);
    EXPECT_EQ(::read(fd, buf.data(), buf.size()), 100);
    EXPECT_EQ(::read(fd, buf.data(), buf.size()), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    fs_->remove(number);
  }
  fs_.reset();
}

TEST_F(PasteFuse, WithdrawnOfferFailsAtOnceWhileOpenFilesReadOn) {
  Session s({{2, {{"a", pattern(50)}, {"b", pattern(10)}}}});
  fs_->add(1, s.offer(2));
  const int fd = ::open(at(1, "a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs_->remove(1);
  EXPECT_FALSE(std::filesystem::exists(at(1, "b")));
  EXPECT_FALSE(std::filesystem::exists(at(1)));
  Bytes buf(100);
  EXPECT_EQ(::read(fd, buf.data(), buf.size()), 50);
  buf.resize(50);
  EXPECT_EQ(buf, pattern(50));
  ::close(fd);
  fs_.reset();
}

// An empty list is no list: the listing fails and is not remembered, so the next one asks again.
TEST_F(PasteFuse, EmptyListFailsAndIsAskedForAgain) {
  Session s({{6, std::vector<File>{}}});
  fs_->add(1, s.offer(6));
  for (int i = 1; i <= 2; ++i) {
    std::error_code ec;
    std::filesystem::directory_iterator it(at(1), ec);
    EXPECT_EQ(ec.value(), EIO);
    EXPECT_EQ(s.lists_asked(), i);
  }
  EXPECT_FALSE(fs_->paths(1));
  fs_.reset();
}

// A list that never comes fails the listing after its time limit; reads of another offer go on
// meanwhile.
TEST_F(PasteFuse, UnansweredListFailsAfterItsLimitWithoutHoldingUpOthers) {
  Session s({{1, {{"f", pattern(1000)}}}, {2, {}}}, {2});
  fs_->add(1, s.offer(1));
  fs_->add(2, s.offer(2));
  std::atomic<bool> listing_done{false};
  std::error_code listing_error;
  const auto started = std::chrono::steady_clock::now();
  std::thread lister([&] {
    std::filesystem::directory_iterator it(at(2), listing_error);
    listing_done = true;
  });
  for (auto until = started + 10s; s.lists_asked() == 0;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the listing never asked the session";
    std::this_thread::sleep_for(10ms);
  }
  const std::string got = read_file(at(1, "f"));
  EXPECT_FALSE(listing_done.load()) << "the other offer's read waited for the unanswered list";
  EXPECT_EQ(Bytes(got.begin(), got.end()), pattern(1000));
  lister.join();
  EXPECT_EQ(listing_error.value(), EIO);
  EXPECT_GE(std::chrono::steady_clock::now() - started, LIST_WAIT);
  fs_.reset();
}

// A pull that stalls, or trickles, after some bytes: once the read's time is up the reader gets an
// I/O error, never a short read that looks like the end of the file; other files, lists and offers
// are served meanwhile.
TEST_F(PasteFuseShortReads, StalledReadFailsWithoutHoldingUpOthers) {
  uint64_t number = 0;
  for (const Ending ending : {Ending::Silent, Ending::Trickle}) {
    SCOPED_TRACE(ending == Ending::Silent ? "stalled" : "trickling");
    Session s(
        {{1, {{"stalls", pattern(10), ending, 100'000}}}, {2, {{"f", pattern(5000)}}}, {3, {{"g", {}}}}});
    const uint64_t stalls = ++number, other = ++number, newer = ++number;
    fs_->add(stalls, s.offer(1));
    fs_->add(other, s.offer(2));
    std::atomic<bool> reader_done{false};
    std::vector<ssize_t> sizes;
    int error = 0;
    std::thread reader([&] {
      const int fd = ::open(at(stalls, "stalls").c_str(), O_RDONLY);
      std::vector<char> buf(100'000);
      for (int i = 0; fd >= 0 && i < 2; ++i) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        sizes.push_back(n);
        if (n < 0) error = errno;
      }
      if (fd >= 0) ::close(fd);
      reader_done = true;
    });
    ASSERT_TRUE(s.pulled(1)) << "the stalled file was never pulled";
    const std::string got = read_file(at(other, "f"));
    EXPECT_EQ(Bytes(got.begin(), got.end()), pattern(5000));
    fs_->add(newer, s.offer(3));
    EXPECT_TRUE(fs_->paths(newer)) << "a new offer was not listed";
    fs_->remove(other);
    EXPECT_FALSE(std::filesystem::exists(at(other)));
    EXPECT_FALSE(reader_done.load()) << "the stalled read ended before the others were served";
    reader.join();
    EXPECT_EQ(sizes, (std::vector<ssize_t>{-1, -1}));
    EXPECT_EQ(error, EIO);
    ASSERT_TRUE(s.cancel(1));  // the reader closed the failed file: the pull is called off
  }
  fs_.reset();
}

// A picture asked for on the clipboard arrives whole, or ends in an error within its time however
// the peer behaves.
TEST(PastePicture, PullEndsWithThePictureOrAnErrorInTime) {
  struct Case {
    const char* name;
    File file;
    size_t limit;
    bool ok;
  };
  const Case cases[] = {
      {"complete", {"p", pattern(70'000)}, 70'000, true},
      {"empty", {"p", {}}, 10, true},
      {"failed midway", {"p", pattern(500), Ending::Fail}, 1000, false},
      {"stalled", {"p", pattern(500), Ending::Silent}, 1000, false},
      {"trickled for ever", {"p", pattern(500), Ending::Trickle}, 1 << 20, false},
      {"larger than the limit", {"p", pattern(200'000)}, 70'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s({{4, {c.file}}});
    auto got = pull_all(s.tx(), 4, 0, c.limit, 4s, 2s);
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok && got) {
      EXPECT_EQ(*got, c.file.bytes);
    } else if (!c.ok) {
      // The pull that stopped short is called off at the session.
      auto cancel = s.cancel(1);
      ASSERT_TRUE(cancel);
      EXPECT_EQ(cancel->offer, 4u);
    }
  }
}

}  // namespace
