// Files and offers between a host and an operator session over loopback: the outgoing queue, the
// incoming file with its partial file, offers, lists and pulls, and the faults they must survive.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

#include "loop.h"
#include "peer_pair.h"
#include "support/file_size_limit.h"
#include "support/process.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/json.h"
#include "tav_engine/common/text.h"

using namespace tav_engine;
using namespace tav_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The seed fixes the content, so a failing comparison repeats run after run.
Bytes random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The temporary stream is closed at the end of the statement, so the file is complete when this
// returns.
void write_file(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Reads the whole file as bytes; a file that cannot be opened reads as empty.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// With the error_code overload a missing folder gives an empty list instead of throwing. Sorting
// makes comparisons with expected lists independent of directory order.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts notices in one state kind, for example how many items a side has reported done.
template <class State>
size_t count_state(const std::vector<Transfer>& v) {
  return std::count_if(v.begin(), v.end(),
                       [](const Transfer& t) { return std::holds_alternative<State>(t.state.v); });
}

// A tagged message whose body is the JSON text, as a peer would send it.
Bytes msg_json(MsgTag tag, const common::Json& j) {
  return make_msg(tag, as_bytes(common::json_dump(j)));
}

// A chunk built by hand: the FileChunk tag, the 4-byte big-endian transfer id, then the raw data.
Bytes chunk_msg(uint32_t id, const Bytes& data) {
  Bytes m{static_cast<uint8_t>(MsgTag::FileChunk)};
  put_be(m, id, 4);
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Each test gets its own download folder and a folder for the files it sends.
class Transfers : public ::testing::Test {
 protected:
  // Points the receiving side's downloads at `inbox_`; the tests then look there for received and
  // partial files.
  void SetUp() override { setenv("TAV_DOWNLOADS", inbox_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TAV_DOWNLOADS"); }

  // Files to send are written to `out_`, apart from the download folder.
  fs::path make(const std::string& name, const Bytes& content) {
    fs::path p = out_.path() / name;
    write_file(p, content);
    return p;
  }
  // Writes a raw message on the host's "clip" channel, as a peer of any make could.
  void host_writes(const Bytes& m) { ASSERT_TRUE(pair_.host->write_on(pair_.host->clip_channel, m)); }

  // Declared before `pair_`, so the folders are made before the pair and removed after it.
  TempDir inbox_, out_;
  PeerPair pair_;
};

}  // namespace

// Both directions, with zero-byte files, exactly 8192 and 8193 bytes and a Cyrillic name.
TEST_F(Transfers, FilesCrossBothWaysWholeAndMarked) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {{"empty.txt", 0},    {"empty2.txt", 0},    {"one.bin", 1},
               {"chunk.bin", 8192}, {"chunk1.bin", 8193}, {"отчёт.pdf", 100'000}};
  for (bool from_host : {true, false}) {
    SCOPED_TRACE(from_host ? "host to operator" : "operator to host");
    PairSide& tx = from_host ? pair_.host : pair_.op;
    PairSide& rx = from_host ? pair_.op : pair_.host;
    tx.transfers.clear();
    rx.transfers.clear();
    std::vector<fs::path> paths;
    std::vector<Bytes> contents;
    for (const auto& c : cases) {
      // Adding `from_host` to the seed makes each direction's non-empty contents differ.
      contents.push_back(random_bytes(c.size, static_cast<uint32_t>(c.size) + from_host));
      paths.push_back(make(c.name, contents.back()));
    }
    // Removes the folder itself; the files are still expected in it afterwards, so the receiving
    // side must make it again.
    fs::remove_all(inbox_.path());
    tx->send_files(paths);
    // A file is sent only once the receiver has it saved: the sender's count never leads.
    bool sender_ahead = false;
    ASSERT_TRUE(pair_.run_until([&] {
      // Sampled on every turn, so a moment when the sender counts more done files than the
      // receiver is caught.
      sender_ahead = sender_ahead || count_state<TransferState::Done>(tx.transfers) >
                                         count_state<TransferState::Done>(rx.transfers);
      return count_state<TransferState::Done>(tx.transfers) == std::size(cases) &&
             count_state<TransferState::Done>(rx.transfers) == std::size(cases);
    })) << "sender done "
        << count_state<TransferState::Done>(tx.transfers);
    EXPECT_FALSE(sender_ahead);
    for (size_t k = 0; k < std::size(cases); ++k) {
      SCOPED_TRACE(cases[k].name);
      const fs::path got = inbox_.path() / cases[k].name;
      EXPECT_EQ(read_file(got), contents[k]);
      auto sent = tx.of(cases[k].name);
      // The first of six is announced with 5 left and the last with 0.
      EXPECT_EQ(sent.front().left, std::size(cases) - 1 - k);  // the batch counts down
      EXPECT_EQ(count_state<TransferState::Done>(sent), 1u);
      auto done = std::get<TransferState::Done>(rx.of(cases[k].name).back().state.v);
      EXPECT_EQ(done.path, got);
      EXPECT_EQ(rx.of(cases[k].name).back().done, cases[k].size);
      char mark[64];
      // The zone attribute is checked only where the filesystem supports extended attributes;
      // ENOTSUP skips it. 26 is the length of the expected text.
      ssize_t n = ::getxattr(got.c_str(), "user.Zone.Identifier", mark, sizeof mark);
      if (n >= 0 || errno != ENOTSUP) {
        ASSERT_EQ(n, 26);
        EXPECT_EQ(std::string(mark, 26), "[ZoneTransfer]\r\nZoneId=3\r\n");
      }
    }
    // Only the six finished files may remain, so no partial file is left.
    EXPECT_EQ(files_in(inbox_.path()).size(), std::size(cases)) << "no partial file stays behind";
  }
}

// The same path queued twice: the second copy is expected as "a (1).txt", which sorts first
// because a space comes before a dot.
TEST_F(Transfers, SecondCopyOfANameGetsANumber) {
  auto p = make("a.txt", {'1'});
  pair_.host->send_files({p, p});
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 2; }));
  EXPECT_EQ(files_in(inbox_.path()),
            (std::vector<fs::path>{inbox_.path() / "a (1).txt", inbox_.path() / "a.txt"}));
}

// The directories are stripped, and \x01, \x7f and ':' each become '_', leaving "pass_wd__".
TEST_F(Transfers, PeerNamesAreMadeSafe) {
  const Bytes data{'x', 'y'};
  host_writes(msg_json(MsgTag::FileBegin,
                       {{"id", 7}, {"left", 0}, {"name", "../../etc/pass\x01wd\x7f:"}, {"size", 2}}));
  host_writes(chunk_msg(7, data));
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 1; }));
  EXPECT_EQ(files_in(inbox_.path()), std::vector<fs::path>{inbox_.path() / "pass_wd__"});
  EXPECT_EQ(read_file(inbox_.path() / "pass_wd__"), data);
  // A NUL inside the name is replaced like any control character, not where the name ends.
  host_writes(msg_json(MsgTag::FileBegin, {{"id", 8}, {"name", std::string("a\0b.txt", 7)}, {"size", 0}}));
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 2; }));
  EXPECT_TRUE(fs::exists(inbox_.path() / "a_b.txt"));
}

// 600 headers for zero-byte files of one name, with no chunks following.
TEST_F(Transfers, FloodOfOneNameEveryFileSavedUnderItsOwnName) {
  // Zero-byte files of one name as fast as the peer can announce them: each gets a name of its own.
  const int n = 600;
  for (int k = 1; k <= n; ++k) {
    host_writes(msg_json(MsgTag::FileBegin, {{"id", k}, {"left", n - k}, {"name", "same.txt"}, {"size", 0}}));
    // A turn every 50 messages lets the receiver work while writes continue.
    if (k % 50 == 0) pair_.step();
  }
  ASSERT_TRUE(
      pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == n; }, 120s));
  std::set<fs::path> saved;
  for (const auto& t : pair_.op.transfers)
    if (auto* d = std::get_if<TransferState::Done>(&t.state.v)) saved.insert(*d->path);
  EXPECT_EQ(saved.size(), static_cast<size_t>(n));
  EXPECT_EQ(files_in(inbox_.path()).size(), static_cast<size_t>(n));
  EXPECT_TRUE(saved.contains(inbox_.path() / "same.txt"));
  // The first copy keeps the plain name and the last is numbered n − 1, so the numbers run from 1
  // to 599.
  EXPECT_TRUE(saved.contains(inbox_.path() / ("same (" + std::to_string(n - 1) + ").txt")));
}

// Five pushed files against a limit of three: two must be refused.
TEST_F(Transfers, FilesBeyondTheSessionsLimitAreRefused) {
  // Empty files count like any other; files this side asked for do not count.
  pair_.op->inbound.pushed_limit = 3;
  auto p = make("e.txt", {});
  pair_.host->send_files({p, p, p, p, p});
  auto failed_reasons = [](const PairSide& s) {
    std::vector<std::string> out;
    for (const auto& t : s.transfers)
      if (auto* f = std::get_if<TransferState::Failed>(&t.state.v)) out.push_back(f->reason);
    return out;
  };
  ASSERT_TRUE(pair_.run_until([&] {
    // The host ends when each of its five items is either done or failed.
    return count_state<TransferState::Done>(pair_.host.transfers) + failed_reasons(pair_.host).size() == 5 &&
           count_state<TransferState::Done>(pair_.op.transfers) == 3;
  }));
  EXPECT_EQ(failed_reasons(pair_.host),
            std::vector<std::string>(2, "тот компьютер не принял файл: слишком много файлов за одну сессию"));
  // The receiver's user sees the refusal once, not once per file.
  EXPECT_EQ(failed_reasons(pair_.op), std::vector<std::string>{"слишком много файлов за одну сессию"});
  EXPECT_EQ(files_in(inbox_.path()).size(), 3u);
  // A file asked for from the peer's offer still comes.
  pair_.host->offer_files({make("asked.txt", {'x'})});
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  pair_.op->save_offer(out_.path() / "saved");
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Done>("asked.txt"); }));
}

// A receiver that cannot make or fill the file: both sides say why, the receiver naming its folder
// and the sender without it, the receiver's log says it too, the sender never counts the file as
// sent, and no partial file stays.
TEST_F(Transfers, AFileTheReceiverCannotSaveIsNotSent) {
  // Used as the download folder, it is a plain file in the first case and a directory in the
  // second.
  const fs::path folder_file = inbox_.path() / "file";
  struct Case {
    const char* what;
    std::function<void()> prepare;  // makes the receiver's folder what it is
    std::optional<rlim_t> file_limit;
    std::string receiver, sender;
  } cases[] = {
      {"a file where the folder should be", [&] { std::ofstream(folder_file) << "not a folder"; },
       std::nullopt, "не удалось создать файл: часть пути " + folder_file.string() + " — не папка",
       "на том компьютере не удалось создать файл: часть пути — не папка"},
      {"a disk that takes no more", [&] { fs::create_directories(folder_file); }, 3,
       "не удалось записать в папку " + folder_file.string() + ": файл слишком велик для этого диска",
       "на том компьютере не удалось записать файл: файл слишком велик для этого диска"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh pair per case keeps notices and state from the previous case apart.
    PeerPair pair;
    // Overrides the fixture's download folder for this case.
    setenv("TAV_DOWNLOADS", folder_file.c_str(), 1);
    c.prepare();
    const auto p = make("a.bin", random_bytes(50'000, 12));
    std::vector<std::string> lines;
    std::mutex mu;
    // Collects log lines under a lock and is reset to an empty sink before `lines` is read.
    common::set_diag_sink([&](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
    {
      // The file size limit is held only inside this block, around the sending.
      std::optional<FileSizeLimit> limit;
      if (c.file_limit) limit.emplace(*c.file_limit);
      pair.host->send_files({p});
      ASSERT_TRUE(pair.run_until([&] {
        return pair.op.last_is<TransferState::Failed>("a.bin") &&
               pair.host.last_is<TransferState::Failed>("a.bin");
      }));
    }
    common::set_diag_sink({});
    EXPECT_EQ(pair.op.last_reason("a.bin"), c.receiver);
    EXPECT_EQ(pair.host.last_reason("a.bin"), c.sender);
    EXPECT_EQ(count_state<TransferState::Done>(pair.host.transfers), 0u);
    // Each side's line must appear exactly once, not once per chunk or retry.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "файл «a.bin» не сохранён: " + c.receiver), 1)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "передача: «a.bin» не принята: " + c.sender), 1)
        << ::testing::PrintToString(lines);
    // Only the directory case could hold a partial file; its removal comes later, hence the wait.
    if (fs::is_directory(folder_file)) {
      EXPECT_TRUE(pair.run_until([&] { return files_in(folder_file).empty(); }));
    }
    // Clears the path so the next case's prepare starts from nothing.
    fs::remove_all(folder_file);
  }
}

// A receiver that never speaks of saving (an earlier program) has the file once it answered the
// ping behind the last chunk; one that confirms has it only when it says it saved it. A reason is
// the peer's text: what would hide or reorder it goes.
TEST_F(Transfers, TheReceiversWordDecidesWhenAFileIsSent) {
  // Drives `on_clip_pong` and `on_file_result` directly on one finished host item. In the failed
  // case the reason's U+202E, newline and U+2028 are expected to be dropped, leaving plain spaced
  // text.
  struct Case {
    const char* what;
    bool confirmed;
    std::string word;                    // tag 44 after the pong, as a peer may write it; empty: none
    std::optional<std::string> outcome;  // nullopt: still waiting; "": done; else the failure
  } cases[] = {
      {"no word: done on the pong", false, "", ""},
      {"confirmed: waits after the pong", true, "", std::nullopt},
      {"confirmed and saved", true, R"({"id":90,"state":"saved"})", ""},
      {"confirmed and failed", true,
       R"({"id":90,"reason":"на том\u202e компьютере\n не удалось\u2028 записать","state":"failed"})",
       "на том компьютере не удалось записать"},
      {"failed without a reason", true, R"({"id":90,"state":"failed"})", "другая сторона не приняла файл"},
      {"another item's word", true, R"({"id":91,"state":"saved"})", std::nullopt},
      {"an unknown word", true, R"({"id":90,"state":"lost"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto& host = pair_.host;
    host.transfers.clear();
    host->out_finishing.clear();
    // A one-byte item fully sent (sent equals size) and waiting on pong 5, the value passed next.
    host->out_finishing.push_back(ClipFinishing{ClipOut{.name = "x.bin",
                                                        .source = {ClipSource::Bytes{}},
                                                        .size = 1,
                                                        .sent = 1,
                                                        .id = 90,
                                                        .confirmed = c.confirmed},
                                                5});
    host->on_clip_pong(5);
    if (!c.word.empty()) host->on_file_result(as_bytes(c.word));
    // No outcome means the item must still be waiting; an empty one means done; otherwise the text
    // is the expected failure reason.
    if (!c.outcome) {
      EXPECT_TRUE(host.transfers.empty());
      EXPECT_EQ(host->out_finishing.size(), 1u);
    } else if (c.outcome->empty()) {
      EXPECT_TRUE(host.last_is<TransferState::Done>("x.bin"));
    } else {
      EXPECT_EQ(host.last_reason("x.bin"), *c.outcome);
    }
  }
}

// Headers the receiving operator must refuse or accept. The session total cases place the cap at
// 3,221,225,472 + 2,147,483,648 = 5,368,709,120 bytes inclusive: one byte over is refused.
TEST_F(Transfers, RefusedHeaders) {
  // 2^31 bytes.
  const uint64_t GiB2 = 2'147'483'648;
  struct Case {
    const char* name;
    std::function<void(PairSide&)> receiver;  // prepares the receiving operator
    common::Json header;
    std::string reason;  // empty: accepted
  } cases[] = {
      {"files right off",
       [](PairSide& s) { s->allow_files = false; },
       {{"id", 1}, {"name", "a"}, {"size", 1}},
       "передача выключена на этом компьютере"},
      {"operator before the verdict",
       [](PairSide& s) { s->started = false; },
       {{"id", 1}, {"name", "a"}, {"size", 1}},
       "передача выключена на этом компьютере"},
      {"answer to nothing requested",
       {},
       {{"i", 0}, {"id", 1}, {"name", "a"}, {"offer", 9}, {"size", 1}},
       "этот файл не запрашивали"},
      {"over 2 GiB", {}, {{"id", 1}, {"name", "a"}, {"size", GiB2 + 1}}, "слишком большой файл"},
      {"no size", {}, {{"id", 1}, {"name", "a"}}, "слишком большой файл"},
      {"exactly 2 GiB", {}, {{"id", 1}, {"name", "a"}, {"size", GiB2}}, ""},
      {"session total reached",
       [](PairSide& s) { s->received_total = 3'221'225'473; },
       {{"id", 1}, {"name", "a"}, {"size", GiB2}},
       "слишком большой файл"},
      {"session total just fits",
       [](PairSide& s) { s->received_total = 3'221'225'472; },
       {{"id", 1}, {"name", "a"}, {"size", GiB2}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    if (c.receiver) c.receiver(pair.op);
    ASSERT_TRUE(pair.host->write_on(pair.host->clip_channel, msg_json(MsgTag::FileBegin, c.header)));
    // Waits for the receiver's first notice, whether running or failed.
    ASSERT_TRUE(pair.run_until([&] { return !pair.op.transfers.empty(); }));
    if (c.reason.empty()) {
      EXPECT_TRUE(pair.op.last_is<TransferState::Running>("a"));
      // The partial file is made on the disk queue's thread.
      EXPECT_TRUE(
          pair.run_until([&] { return files_in(inbox_.path()) == std::vector{inbox_.path() / "a.part"}; }));
      // Aborted so that the empty-folder check below holds for accepted cases too.
      pair.op->abort_transfers("отменено");
    } else {
      EXPECT_EQ(pair.op.last_reason("a"), c.reason);
    }
    EXPECT_TRUE(files_in(inbox_.path()).empty());
  }
}

// A name that is not UTF-8 text, as raw bytes or as the escaped lone surrogate a browser writes for
// one: the header is refused like any other (this program never sends such a name, another peer
// may), so the sender's item ends instead of waiting for the session's end.
TEST_F(Transfers, NameThatIsNotTextIsRefusedAndTheSenderTold) {
  // A raw 0xFF byte and an escaped lone low surrogate, both in a name meant to be refused.
  const std::string headers[] = {"{\"id\":77,\"name\":\"a\xff.bin\",\"size\":300000}",
                                 R"({"id":77,"name":"a\udcff.bin","size":300000})"};
  for (const auto& header : headers) {
    SCOPED_TRACE(header);
    PeerPair pair;
    // The item as the host announced it; its chunks follow the header.
    auto bytes = std::make_shared<const Bytes>(random_bytes(300'000, 16));
    // Queued as already announced with id 77, so the refusal of header 77 ends this item on the
    // host.
    pair.host->out_queue.push_back(ClipOut{.name = "sent.bin",
                                           .source = {ClipSource::Bytes{bytes}},
                                           .started = std::chrono::steady_clock::now(),
                                           .size = bytes->size(),
                                           .id = 77,
                                           .announced = true});
    ASSERT_TRUE(pair.host->write_on(pair.host->clip_channel, make_msg(MsgTag::FileBegin, as_bytes(header))));
    ASSERT_TRUE(pair.run_until([&] { return pair.host.last_is<TransferState::Failed>("sent.bin"); }));
    EXPECT_EQ(pair.host.last_reason("sent.bin"), "тот компьютер не принял файл: имя не в кодировке UTF-8");
    // The receiver's notice shows the name with U+FFFD in place of the bad byte.
    EXPECT_EQ(pair.op.last_reason("a\uFFFD.bin"), "имя файла не в кодировке UTF-8");
    EXPECT_TRUE(files_in(inbox_.path()).empty());
  }
  // What is not JSON at all is still dropped without an answer.
  EXPECT_FALSE(parse_header(as_bytes("{\"id\":1,\"name\":\"a\xff")));
  // A proper surrogate pair decodes to one character and is not marked as non-text.
  auto paired = parse_header(as_bytes(R"({"id":1,"name":"\ud83d\ude00"})"));
  ASSERT_TRUE(paired);
  EXPECT_FALSE(paired->not_text);
  EXPECT_EQ(paired->name, "\U0001F600");
}

TEST_F(Transfers, RefusalReachesTheSender) {
  for (bool from_host : {true, false}) {
    SCOPED_TRACE(from_host ? "host to operator" : "operator to a host whose files right is off");
    PeerPair pair;
    PairSide& tx = from_host ? pair.host : pair.op;
    PairSide& rx = from_host ? pair.op : pair.host;
    // The receiving side's files right is off, whichever side that is.
    rx->allow_files = false;
    auto p = make("a.bin", random_bytes(20'000, 1));
    tx->send_files({p});
    ASSERT_TRUE(pair.run_until([&] { return tx.last_is<TransferState::Failed>("a.bin"); }));
    EXPECT_EQ(tx.last_reason("a.bin"), "передача файлов выключена на том компьютере");
    EXPECT_EQ(count_state<TransferState::Done>(tx.transfers), 0u);
    // The refused item must also leave the sender's queue.
    EXPECT_TRUE(tx->out_queue.empty());
  }
}

TEST_F(Transfers, SizeLimitsOfTheSender) {
  const fs::path big = out_.path() / "big", bigger = out_.path() / "bigger";
  // Sparse files of exactly 2^31 bytes and one byte more.
  for (auto [p, size] : {std::pair{big, 2'147'483'648ull}, std::pair{bigger, 2'147'483'649ull}}) {
    std::ofstream(p).close();
    fs::resize_file(p, size);  // sparse
  }
  pair_.host->send_files({bigger, big});
  // The oversized file is refused within `send_files`, before any turn.
  EXPECT_EQ(pair_.host.last_reason("bigger"), "больше 2 ГБ");
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Running>("big"); }));
  EXPECT_EQ(pair_.op.of("big").back().total, 2'147'483'648ull);
  // With the larger file refused, the accepted one is the batch's last, 0 left.
  EXPECT_EQ(pair_.host.of("big").front().left, 0u);
  // Cancelled on the sender: the receiver drops its partial file.
  pair_.host->abort_transfers("отменено");
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Failed>("big"); }));
  EXPECT_EQ(pair_.op.last_reason("big"), "отменено на другом компьютере");
  EXPECT_TRUE(pair_.run_until([&] { return files_in(inbox_.path()).empty(); }));
}

TEST_F(Transfers, FilesThatChangeWhileSent) {
  // A growing file is sent as announced; a shrinking one fails instead of sending what is not there.
  const Bytes grow = random_bytes(30'000, 2), shrink = random_bytes(300'000, 3);
  auto g = make("grow.bin", grow);
  auto s = make("shrink.bin", shrink);
  pair_.host->send_files({g, s});
  // Appended after queuing: the received file must still equal the original 30,000 bytes, the size
  // announced.
  std::ofstream(g, std::ios::app) << std::string(10'000, 'z');
  ASSERT_TRUE(pair_.run_until([&] {
    // Waits until the growing file has left the queue and the shrinking one has started sending.
    return !pair_.host->out_queue.empty() && pair_.host->out_queue.front().name == "shrink.bin" &&
           pair_.host->out_queue.front().sent > 0;
  }));
  // Cut to 1,000 bytes while being sent.
  fs::resize_file(s, 1000);
  ASSERT_TRUE(pair_.run_until([&] {
    return pair_.host.last_is<TransferState::Failed>("shrink.bin") &&
           pair_.op.last_is<TransferState::Failed>("shrink.bin");
  }));
  EXPECT_EQ(pair_.host.last_reason("shrink.bin"), "файл изменился во время передачи");
  EXPECT_EQ(pair_.op.last_reason("shrink.bin"), "отменено на другом компьютере");
  ASSERT_TRUE(pair_.run_until([&] { return pair_.host.last_is<TransferState::Done>("grow.bin"); }));
  EXPECT_EQ(read_file(inbox_.path() / "grow.bin"), grow);
  EXPECT_TRUE(
      pair_.run_until([&] { return files_in(inbox_.path()) == std::vector{inbox_.path() / "grow.bin"}; }));
}

TEST_F(Transfers, RightsWithdrawnMidTransfer) {
  for (bool on_receiver : {true, false}) {
    SCOPED_TRACE(on_receiver ? "receiver" : "sender");
    PeerPair pair;
    auto p = make("long.bin", random_bytes(400'000, 4));
    pair.host->send_files({p});
    // Waits until some data has arrived, so the rights are withdrawn in the middle of the file.
    ASSERT_TRUE(pair.run_until([&] { return pair.op->incoming && pair.op->incoming->received > 0; }));
    PairSide& side = on_receiver ? pair.op : pair.host;
    side->allow_files = false;
    side->rights_changed(true, true);
    ASSERT_TRUE(pair.run_until([&] {
      return pair.host.last_is<TransferState::Failed>("long.bin") &&
             pair.op.last_is<TransferState::Failed>("long.bin");
    }));
    EXPECT_EQ(pair.host.last_reason("long.bin"),
              on_receiver ? "передача файлов выключена на том компьютере" : "передача файлов выключена");
    EXPECT_EQ(pair.op.last_reason("long.bin"),
              on_receiver ? "передача файлов выключена" : "отменено на другом компьютере");
    // The partial file goes with the disk queue's next turn, after the failure is reported.
    EXPECT_TRUE(pair.run_until([&] { return files_in(inbox_.path()).empty(); }));
  }
}

TEST_F(Transfers, ChunkBeyondTheAnnouncedSizeEndsTheFile) {
  // Announces 4 bytes, then 3 + 2 = 5 arrive.
  host_writes(msg_json(MsgTag::FileBegin, {{"id", 3}, {"name", "a"}, {"size", 4}}));
  host_writes(chunk_msg(3, {1, 2, 3}));
  host_writes(chunk_msg(3, {4, 5}));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Failed>("a"); }));
  EXPECT_EQ(pair_.op.last_reason("a"), "не удалось записать: больше объявленного размера");
  EXPECT_TRUE(pair_.run_until([&] { return files_in(inbox_.path()).empty(); }));
  // A newer header ends a file in progress without a refusal.
  host_writes(msg_json(MsgTag::FileBegin, {{"id", 4}, {"name", "b"}, {"size", 4}}));
  host_writes(msg_json(MsgTag::FileBegin, {{"id", 5}, {"name", "c"}, {"size", 1}}));
  host_writes(chunk_msg(5, {9}));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Done>("c"); }));
  EXPECT_EQ(pair_.op.last_reason("b"), "прервано");
  EXPECT_TRUE(pair_.run_until([&] { return files_in(inbox_.path()) == std::vector{inbox_.path() / "c"}; }));
}

TEST_F(Transfers, ManyQueuedFilesHoldNoDescriptors) {
  auto open_fds = [] {
    // Counts this process's open descriptors on Linux. The directory iterator holds one of its own
    // while counting, the same each time.
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  };
  std::vector<fs::path> paths;
  for (int i = 0; i < 300; ++i) paths.push_back(make("f" + std::to_string(i), {static_cast<uint8_t>(i)}));
  const auto before = open_fds();
  pair_.host->send_files(paths);
  // Queuing 300 files must add at most one descriptor, so queued files are not all held open.
  EXPECT_LE(open_fds(), before + 1);
  ASSERT_TRUE(pair_.run_until([&] {
    return count_state<TransferState::Done>(pair_.host.transfers) == 300 &&
           count_state<TransferState::Done>(pair_.op.transfers) == 300;
  }));
  EXPECT_EQ(files_in(inbox_.path()).size(), 300u);
}

// ---- offers, lists and pulls -------------------------------------------------------------------------

TEST_F(Transfers, OffersAsTheyAreRead) {
  // Cases fed to `on_offer` directly. Counts above 1000 are capped, including 2^32 + 1, which
  // gives 1000 and not 1, so the cap comes before any narrowing. Any kind other than "image", or
  // none, reads as files, and a count of 0 is ignored.
  struct Case {
    const char* name;
    common::Json offer;
    std::optional<std::string> kind;  // printed kind of the accepted offer; nullopt: ignored
  } cases[] = {
      {"image", {{"id", 1}, {"kind", "image"}}, "Image"},
      {"files", {{"count", 3}, {"id", 2}, {"kind", "files"}}, "Files(3)"},
      {"count capped", {{"count", 5000}, {"id", 3}, {"kind", "files"}}, "Files(1000)"},
      {"count beyond 32 bits capped", {{"count", 1ull << 42}, {"id", 7}, {"kind", "files"}}, "Files(1000)"},
      {"count 2^32 + 1 capped", {{"count", (1ull << 32) + 1}, {"id", 8}}, "Files(1000)"},
      {"other kind is files", {{"count", 2}, {"id", 4}, {"kind", "audio"}}, "Files(2)"},
      {"no kind is files", {{"count", 2}, {"id", 5}}, "Files(2)"},
      {"no files", {{"count", 0}, {"id", 6}, {"kind", "files"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair_.op.offers.clear();
    pair_.op->peer_offer.reset();
    pair_.op->on_offer(as_bytes(common::json_dump(c.offer)));
    if (!c.kind) {
      EXPECT_TRUE(pair_.op.offers.empty());
      continue;
    }
    ASSERT_EQ(pair_.op.offers.size(), 1u);
    const auto& k = pair_.op.offers[0];
    auto* f = std::get_if<OfferKind::Files>(&k.v);
    // Prints the kind in the form used by the table.
    EXPECT_EQ(f ? "Files(" + std::to_string(f->count) + ")" : std::string("Image"), *c.kind);
  }
  // Not taken before the verdict, nor without the right it needs.
  pair_.op.offers.clear();
  // An offer before the verdict and one without the clipboard right must both be ignored.
  pair_.op->started = false;
  pair_.op->on_offer(as_bytes(R"({"id":9,"kind":"image"})"));
  pair_.op->started = true;
  pair_.op->allow_clipboard = false;
  pair_.op->on_offer(as_bytes(R"({"id":9,"kind":"image"})"));
  EXPECT_TRUE(pair_.op.offers.empty());
}

TEST_F(Transfers, ListsAndSavedOffers) {
  const Bytes a = random_bytes(5000, 5), b = random_bytes(12'000, 6);
  // The folder among the paths is left out, so the offer counts 2.
  pair_.host->offer_files({make("a.bin", a), make("b.bin", b), out_.path() /* a folder is left out */});
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  const uint32_t offer = pair_.op->peer_offer->first;
  EXPECT_EQ(std::get<OfferKind::Files>(pair_.op->peer_offer->second.v).count, 2u);
  // Two list requests before the answer: both get the list.
  auto [tx1, rx1] = make_chan<FileList>();
  auto [tx2, rx2] = make_chan<FileList>();
  pair_.op->list_offer(offer, tx1);
  pair_.op->list_offer(offer, tx2);
  std::optional<FileList> l1, l2;
  ASSERT_TRUE(pair_.run_until([&] {
    if (auto v = rx1.try_recv()) l1 = *v;
    if (auto v = rx2.try_recv()) l2 = *v;
    return l1 && l2;
  }));
  const FileList want{{"a.bin", 5000}, {"b.bin", 12'000}};
  EXPECT_EQ(*l1, want);
  EXPECT_EQ(*l2, want);
  // Saved to a folder of the user's choice.
  TempDir chosen;
  pair_.op->save_offer(chosen.path());
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 2; }));
  EXPECT_EQ(read_file(chosen.path() / "a.bin"), a);
  EXPECT_EQ(read_file(chosen.path() / "b.bin"), b);
  // Saving must leave no pull behind.
  EXPECT_TRUE(pair_.op->pulls.empty());
  // A stale offer id gets an empty list; the peer's long lists are cut.
  auto [tx3, rx3] = make_chan<FileList>();
  // An id that is not the current offer's gets an empty list.
  pair_.op->list_offer(offer + 100, tx3);
  std::optional<FileList> l3;
  ASSERT_TRUE(pair_.run_until([&] {
    if (auto v = rx3.try_recv()) l3 = *v;
    return l3.has_value();
  }));
  EXPECT_TRUE(l3->empty());
  auto [tx4, rx4] = make_chan<FileList>();
  // A waiter registered by hand, then 1,500 entries delivered: the list must be cut to 1,000 and
  // "../x" reduced to "x".
  pair_.op->list_waiters.emplace_back(77, tx4);
  common::Json many = common::Json::array();
  for (int i = 0; i < 1500; ++i) many.push_back({{"name", "../x"}, {"size", i}});
  pair_.op->on_list(as_bytes(common::json_dump({{"files", many}, {"offer", 77}})));
  auto l4 = rx4.try_recv();
  ASSERT_TRUE(l4);
  EXPECT_EQ(l4->size(), 1000u);
  EXPECT_EQ(l4->front().first, "x");
}

// A long list is answered in one message the data channel takes: every file listed, in its
// place, names cut as little as needed (extensions kept).
TEST_F(Transfers, LongListIsAnsweredWithinOneMessage) {
  // 1,000 names of 4 + 240 + 4 = 248 bytes give 248,000 bytes of names before any JSON, which must
  // be cut to fit one message.
  std::vector<fs::path> paths;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = std::to_string(1000 + i);
    paths.push_back(make(n + std::string(240, 'x') + ".txt", Bytes(i % 7, 1)));
  }
  pair_.host->offer_files(paths);
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  const uint32_t offer = pair_.op->peer_offer->first;
  auto [tx, rx] = make_chan<FileList>();
  pair_.op->list_offer(offer, tx);
  std::optional<FileList> list;
  ASSERT_TRUE(pair_.run_until([&] {
    if (auto v = rx.try_recv()) list = *v;
    return list.has_value();
  })) << "the list never came";
  ASSERT_EQ(list->size(), 1000u);
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& [name, size] = (*list)[i];
    // The unique 1000 + i prefix must survive the cut, and entries stay in their order.
    ASSERT_EQ(name.substr(0, 4), std::to_string(1000 + i)) << i;
    ASSERT_TRUE(name.ends_with(".txt")) << name;
    ASSERT_EQ(size, i % 7);
  }
  // Each index still names its own file.
  auto [stx, srx] = make_chan<StreamMsg>();
  // Pulls index 999 with token 1. Dropping our sender leaves the session's copy as the only one,
  // and the content must be 999 % 7 = 5 bytes of 1.
  pair_.op->pull_stream(offer, 999, 1, stx);
  stx.reset();
  Bytes got;
  bool ended = false;
  ASSERT_TRUE(pair_.run_until([&] {
    while (auto m = srx.try_recv()) {
      if (auto* d = std::get_if<StreamMsg::Data>(&m->v))
        got.insert(got.end(), d->bytes.begin(), d->bytes.end());
      ended |= std::holds_alternative<StreamMsg::End>(m->v);
    }
    return ended;
  }));
  EXPECT_EQ(got, Bytes(999 % 7, 1));
}

// Tests `list_answer` alone: each payload plus its tag byte must fit `MESSAGE_LIMIT` and parse
// back.
TEST(TransferWire, ListAnswerFitsOneMessage) {
  struct Case {
    const char* name;
    FileList files;
    size_t entries;  // in the answer
    bool names_kept;
  };
  // UINT64_MAX gives each size the most digits.
  auto many = [](size_t n, const std::string& name) { return FileList(n, {name, UINT64_MAX}); };
  const Case cases[] = {
      {"short list as it is", {{"a.txt", 1}, {"б.pdf", 2}}, 2, true},
      {"more entries than an offer holds", many(1500, "f"), 1000, true},
      {"long names", many(1000, std::string(251, 'n') + ".png"), 1000, false},
      {"names that grow sixfold in JSON", many(1000, std::string(255, '\x01')), 1000, false},
      {"long names in Cyrillic", many(1000, "отчёт" + std::string(200, 'x') + "ёёёёёёёёёёёёёёёёёёё"), 1000,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = list_answer(7, c.files);
    // One tag byte plus the JSON payload.
    EXPECT_LE(1 + payload.size(), MESSAGE_LIMIT);
    auto m = parse_offer_msg(as_bytes(payload));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->offer, 7u);
    ASSERT_EQ(m->files.size(), c.entries);
    EXPECT_EQ(m->files.back().second, c.files.back().second);
    auto raw = common::json_parse(payload);
    ASSERT_TRUE(raw);
    for (const auto& e : (*raw)["files"]) {
      const std::string name = e["name"].get<std::string>();
      EXPECT_TRUE(common::valid_utf8(name)) << name;
      const std::string& was = c.files.front().first;
      if (c.names_kept) continue;
      EXPECT_LT(name.size(), was.size());
      // Cut, not emptied: the names still take most of the room.
      EXPECT_GT(name.size() * c.entries * (was[0] == '\x01' ? 6 : 1), MESSAGE_LIMIT / 2);
      if (was.ends_with(".png")) {
        EXPECT_TRUE(name.ends_with(".png")) << name;
      }
    }
  }
}

// A refused message is written to the journal, not lost without a word.
TEST_F(Transfers, RefusedWriteIsLogged) {
  std::vector<std::string> lines;
  std::mutex mu;
  common::set_diag_sink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // A body of `MESSAGE_LIMIT` + 1 bytes; the expected line's 262,146 is that body plus the tag
  // byte.
  const bool taken = pair_.host->send_msg(MsgTag::ClipText, Bytes(MESSAGE_LIMIT + 1, 'a'));
  common::set_diag_sink({});
  EXPECT_FALSE(taken);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("канал «meta»: сообщение 30 (262146 байт) не отправлено: ");
                          }),
            1)
      << ::testing::PrintToString(lines);
}

// The offered picture is saved twice into one folder, the second copy numbered, then taken for the
// clipboard.
TEST_F(Transfers, PictureOfferSavedAndTaken) {
  const Bytes png = random_bytes(30'000, 7);
  pair_.host->offer_image(png);
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  TempDir chosen;
  pair_.op->save_offer(chosen.path());
  pair_.op->save_offer(chosen.path());
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 2; }));
  EXPECT_EQ(read_file(chosen.path() / "Снимок экрана.png"), png);
  EXPECT_EQ(read_file(chosen.path() / "Снимок экрана (1).png"), png);
  // Taken for the clipboard: kept in memory, complete.
  pair_.op->take_image();
  ASSERT_TRUE(pair_.run_until([&] { return count_state<TransferState::Done>(pair_.op.transfers) == 3; }));
  // Taken for the clipboard, the picture has no path in its done notice.
  EXPECT_FALSE(std::get<TransferState::Done>(pair_.op.transfers.back().state.v).path);
  EXPECT_EQ(pair_.op.transfers.back().done, png.size());
}

TEST_F(Transfers, PictureForTheClipboardIsCappedBySize) {
  // A picture offer set by hand, without the host offering one.
  pair_.op->peer_offer = {{40, OfferKind{OfferKind::Image{}}}};
  pair_.op->take_image();
  // 20,971,521 is one byte over 20 × 1,048,576.
  host_writes(msg_json(MsgTag::FileBegin,
                       {{"i", 0}, {"id", 1}, {"name", "p.png"}, {"offer", 40}, {"size", 20'971'521}}));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Failed>("p.png"); }));
  EXPECT_EQ(pair_.op.last_reason("p.png"), "слишком большой файл");
}

// Refusals from the holder of an offer; each case first restores the right and admission, then
// offers the file again.
TEST_F(Transfers, RequestsRefusedByTheHolder) {
  auto f = make("only.bin", {1, 2, 3});
  struct Case {
    const char* name;
    std::function<void()> prepare;  // on the holder, the host
    uint32_t index;
    std::string reason;
  } cases[] = {
      {"index beyond the list", {}, 1, "такого файла нет"},
      {"files right off", [&] { pair_.host->allow_files = false; }, 0,
       "передача файлов выключена на том компьютере"},
      {"offer replaced", [&] { pair_.host->offer_files({f}); }, 0,
       "на том компьютере уже скопировано другое"},
      {"not admitted", [&] { pair_.host->approved = false; }, 0, "подключение ещё не разрешено"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair_.host->allow_files = true;
    pair_.host->approved = true;
    pair_.host->offer_files({f});
    ASSERT_TRUE(pair_.run_until(
        [&] { return pair_.op->peer_offer && pair_.op->peer_offer->first == pair_.host->own_offer->first; }));
    const uint32_t offer = pair_.op->peer_offer->first;
    if (c.prepare) c.prepare();
    pair_.op.transfers.clear();
    auto [tx, rx] = make_chan<StreamMsg>();
    pair_.op->pull_stream(offer, c.index, 1, tx);
    ASSERT_TRUE(pair_.run_until([&] { return !pair_.op.transfers.empty(); }));
    EXPECT_EQ(pair_.op.last_reason("Файл"), c.reason);
    auto m = rx.try_recv();
    ASSERT_TRUE(m);
    // The pull's stream gets a failure message as well as the notice.
    EXPECT_TRUE(std::holds_alternative<StreamMsg::Failed>(m->v));
  }
  // The peer's reason is cleaned as a label: no control characters, at most 80 characters.
  std::string first80, long_reason = "\n";
  for (int i = 0; i < 80; ++i) first80 += "я";
  for (int i = 0; i < 200; ++i) long_reason += "я";
  pair_.op.transfers.clear();
  pair_.op->on_pull_fail(as_bytes(common::json_dump({{"i", 0}, {"offer", 1}, {"reason", long_reason}})));
  EXPECT_EQ(pair_.op.last_reason("Файл"), first80);
}

TEST_F(Transfers, PasteStreamsOfOneFileAreKeptApart) {
  const Bytes content = random_bytes(50'000, 8);
  pair_.host->offer_files({make("shared.bin", content)});
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  const uint32_t offer = pair_.op->peer_offer->first;
  // A stream opened for an offer that is not the current one fails at once.
  auto [stale_tx, stale_rx] = make_chan<StreamMsg>();
  // A stale offer id: the failure is already in the channel, before any turn.
  pair_.op->pull_stream(offer + 1, 0, 9, stale_tx);
  ASSERT_TRUE(std::holds_alternative<StreamMsg::Failed>(stale_rx.try_recv()->v));
  // Three streams of the same file; the second is cancelled before its data comes.
  std::vector<std::pair<Sender<StreamMsg>, Receiver<StreamMsg>>> streams;
  for (uint64_t token = 1; token <= 3; ++token) {
    streams.push_back(make_chan<StreamMsg>());
    pair_.op->pull_stream(offer, 0, token, streams.back().first);
  }
  for (auto& s : streams) s.first.reset();  // the session holds the only senders
  // Stream 2 is cancelled before any data arrives, so it must get neither data nor an end.
  pair_.op->cancel_pull(offer, 0, 2);
  Bytes got[3];
  bool ended[3] = {}, failed[3] = {};
  ASSERT_TRUE(pair_.run_until([&] {
    for (int k = 0; k < 3; ++k) {
      while (auto m = streams[k].second.try_recv()) {
        if (auto* d = std::get_if<StreamMsg::Data>(&m->v))
          got[k].insert(got[k].end(), d->bytes.begin(), d->bytes.end());
        ended[k] |= std::holds_alternative<StreamMsg::End>(m->v);
        failed[k] |= std::holds_alternative<StreamMsg::Failed>(m->v);
      }
    }
    return ended[0] && ended[2];
  }));
  EXPECT_EQ(got[0], content);
  EXPECT_EQ(got[2], content);
  EXPECT_FALSE(ended[1]);
  EXPECT_TRUE(got[1].empty());
  // The cancel must not disturb the other two streams of the same file.
  EXPECT_FALSE(failed[0] || failed[2]);
}

TEST_F(Transfers, StalledPasteStreamIsGivenUp) {
  pair_.op->stream_backlog = 4;  // pieces left unread before the pull is given up
  pair_.host->offer_files({make("big.bin", random_bytes(100'000, 9))});
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  auto [tx, rx] = make_chan<StreamMsg>();
  pair_.op->pull_stream(pair_.op->peer_offer->first, 0, 1, tx);
  ASSERT_TRUE(pair_.run_until([&] { return pair_.host.last_is<TransferState::Failed>("big.bin"); }));
  EXPECT_EQ(pair_.host.last_reason("big.bin"),
            "на том компьютере не удалось записать файл: вставка не забирает данные");
  EXPECT_EQ(pair_.op.last_reason("big.bin"), "не удалось записать: вставка не забирает данные");
  // The limit of 4 allows four unread pieces plus the failure message.
  EXPECT_LE(rx.pending(), 5u);  // four pieces and the failure
}

// A peer chooses the size of its pieces: large ones are bounded by the bytes they hold.
TEST_F(Transfers, PasteStreamBacklogIsBoundedInBytes) {
  // Twenty pieces of 200,000 bytes make the announced 4,000,000; no more than 1,000,000 may be
  // left unread, which is five pieces.
  pair_.op->stream_backlog_bytes = 1'000'000;
  pair_.op->peer_offer = {{40, OfferKind{OfferKind::Files{1}}}};
  auto [tx, rx] = make_chan<StreamMsg>();
  pair_.op->pull_stream(40, 0, 1, tx);
  // Dropping our sender leaves the session's copy as the only one.
  tx.reset();
  host_writes(msg_json(MsgTag::FileBegin,
                       {{"i", 0}, {"id", 1}, {"name", "big.bin"}, {"offer", 40}, {"size", 4'000'000}}));
  const Bytes piece = random_bytes(200'000, 12);
  for (int k = 0; k < 20; ++k) host_writes(chunk_msg(1, piece));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op.last_is<TransferState::Failed>("big.bin"); }));
  EXPECT_EQ(pair_.op.last_reason("big.bin"), "не удалось записать: вставка не забирает данные");
  size_t held = 0;
  while (auto m = rx.try_recv()) {
    if (auto* d = std::get_if<StreamMsg::Data>(&m->v)) held += d->bytes.size();
  }
  EXPECT_LE(held, 1'000'000u);
}

TEST_F(Transfers, LateRefusalOfAFinishedItemIsNoSuccess) {
  // The whole file leaves in one turn, and only then does the receiver refuse it: its paste
  // stream is gone. The sender must not report it as delivered.
  pair_.host->offer_files({make("small.bin", random_bytes(3000, 10))});
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  {
    // The receiver goes out of scope at the end of this block.
    auto [tx, rx] = make_chan<StreamMsg>();
    pair_.op->pull_stream(pair_.op->peer_offer->first, 0, 1, tx);
  }  // the reader is gone
  ASSERT_TRUE(pair_.run_until([&] { return pair_.host.last_is<TransferState::Failed>("small.bin"); }));
  EXPECT_EQ(count_state<TransferState::Done>(pair_.host.of("small.bin")), 0u);
  EXPECT_EQ(pair_.op.last_reason("small.bin"), "не удалось записать: чтение прервано");
}

// A session whose loop ends by an error still ends its transfers and withdraws the peer's offer:
// no partial file stays behind.
TEST_F(Transfers, LoopEndedByAnErrorLeavesNoPartialFileNorOffer) {
  pair_.host->offer_image(random_bytes(100, 13));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  host_writes(msg_json(MsgTag::FileBegin, {{"id", 1}, {"name", "half.bin"}, {"size", 1000}}));
  host_writes(chunk_msg(1, random_bytes(10, 14)));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->incoming && pair_.op->incoming->received == 10; }));
  ASSERT_TRUE(
      pair_.run_until([&] { return files_in(inbox_.path()).size() == 1; }));  // made by the disk queue
  // An answer the stack cannot read is an error of the loop's step.
  pair_.op.tx.send(Ev{Ev::Sig{signal::Sig{signal::Sig::Signal{"s1", {{"sdp", "x"}, {"type", "answer"}}}}}});
  auto decoded = std::make_shared<win::DecodedList>();
  pair_.op->decoded = decoded;
  LoopContext ctx{pair_.op.args,
                  *pair_.op.peer,
                  pair_.op.rx,
                  *pair_.op.socket,
                  std::chrono::steady_clock::now(),
                  std::chrono::steady_clock::now(),
                  {},
                  {},
                  decoded,
                  [] { return uint64_t{0}; }};
  auto r = run_loop(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("answer: ")) << r.error();
  EXPECT_TRUE(files_in(inbox_.path()).empty());
  // The half-received file is failed and its partial file removed.
  EXPECT_TRUE(pair_.op.last_is<TransferState::Failed>("half.bin"));
  EXPECT_FALSE(pair_.op->peer_offer.has_value());
  // The offer is withdrawn exactly once.
  EXPECT_EQ(std::count(pair_.op.events.begin(), pair_.op.events.end(), "OfferGone"), 1);
}

TEST_F(Transfers, RightsOffWithdrawOffers) {
  pair_.host->offer_image(random_bytes(100, 11));
  ASSERT_TRUE(pair_.run_until([&] { return pair_.op->peer_offer.has_value(); }));
  // Files off leaves a picture offer alone; clipboard off withdraws it on both sides.
  pair_.op->allow_files = false;
  pair_.op->rights_changed(true, true);
  EXPECT_TRUE(pair_.op->peer_offer.has_value());
  pair_.op->allow_clipboard = false;
  pair_.op->rights_changed(true, false);
  EXPECT_FALSE(pair_.op->peer_offer.has_value());
  EXPECT_EQ(pair_.op.events.back(), "OfferGone");
  // Clipboard off on the holder withdraws its own offer too.
  pair_.host->allow_clipboard = false;
  pair_.host->rights_changed(true, true);
  EXPECT_FALSE(pair_.host->own_offer.has_value());
}

// Tests `header_json` and `parse_header` on one item and one lenient header.
TEST(TransferWire, HeaderMembersInByteOrderAndReadLeniently) {
  ClipOut item{.name = "a.txt",
               .source = {ClipSource::Bytes{}},
               .size = 5,
               .reply = OfferKey{7, 2},
               .id = 3,
               .left = 1};
  // Keys come out in sorted order; a reply adds "offer" and "i" from the `OfferKey`.
  EXPECT_EQ(header_json(item), R"({"i":2,"id":3,"left":1,"name":"a.txt","offer":7,"size":5})");
  item.reply.reset();
  EXPECT_EQ(header_json(item), R"({"id":3,"left":1,"name":"a.txt","size":5})");
  // Each value has the wrong type or range. The id 2^32 + 1 gives 1, −1 left gives 0, a numeric
  // name gives "", and a string offer gives none. The fractional size gives UINT64_MAX, which the
  // receiver refuses as too large.
  auto h = parse_header(as_bytes(R"({"id":4294967297,"left":-1,"name":5,"offer":"x","size":1.5})"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->id, 1u);  // modulo 2^32
  EXPECT_EQ(h->left, 0u);
  EXPECT_EQ(h->name, "");
  EXPECT_FALSE(h->offer);
  EXPECT_EQ(h->size, UINT64_MAX);
  EXPECT_FALSE(parse_header(as_bytes("{not json")));
  // The reason appears only when it is not empty.
  EXPECT_EQ(file_result_json({FileResult::Kind::Failed, 3, "нет места"}),
            R"({"id":3,"reason":"нет места","state":"failed"})");
  EXPECT_EQ(file_result_json({FileResult::Kind::Accepted, 3, ""}), R"({"id":3,"state":"accepted"})");
}
