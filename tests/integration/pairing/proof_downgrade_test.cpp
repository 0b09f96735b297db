// The real operator (session_driver) against a server of the test's own that plays the host's
// part of the proof of the code and then pairs it with or without the host's confirmation. An
// operator whose proof ran, or who reached this host with a proof before, goes no further without
// a valid confirmation: it offers no connection (so the code never leaves it) and pins nothing.
// Hosts that never took a proof are still reached.
#include <gtest/gtest.h>

#include <mutex>

#include "script_server.h"
#include "support/logged.h"
#include "support/process.h"
#include "tav_engine/common/base64.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/signal/messages.h"

using namespace tav_test;
using namespace std::chrono_literals;
namespace sig = tav_engine::signal;
namespace id = tav_engine::identity;
using tav_engine::common::b64_decode;
using tav_engine::common::b64_encode;

namespace {

constexpr const char* kId = "482913657";
constexpr const char* kCode = "317529";
constexpr const char* kStop = "компьютер не подтвердил код — подключение остановлено";
constexpr const char* kPinnedKey = "ZmFrZSBob3N0IGtleSBmb3IgdGhlIHRlc3Qgb25seSE=";

enum class Confirm { None, Wrong, Right };

// Every text the operator sent to the fake server.
struct Heard {
  std::mutex mu;
  std::vector<std::string> texts;
  void add(std::string t) {
    std::lock_guard lock(mu);
    texts.push_back(std::move(t));
  }
  bool any(const std::string& part) {
    std::lock_guard lock(mu);
    for (const auto& t : texts)
      if (t.find(part) != std::string::npos) return true;
    return false;
  }
};

std::optional<std::string> next_text(Link& l, Heard& heard) {
  while (auto m = l.read(20s)) {
    if (m->op != sig::ws::Op::Text) continue;
    heard.add(m->payload);
    return m->payload;
  }
  return std::nullopt;
}

void send(Link& l, const sig::Sig& s) {
  l.send(sig::ws::Op::Text, sig::wire_text(sig::sig_json(s)));
}

// The fake server: a challenge, the host's share when `proof` (with the right code), then the
// session with the confirmation asked for; then it listens until the operator leaves.
void play(Link& l, Heard& heard, bool proof, Confirm confirm) {
  send(l, sig::Sig{sig::Sig::Challenge{"nonce-1"}});
  auto connect = next_text(l, heard);
  if (!connect) return;
  auto j = tav_engine::common::json_parse(*connect);
  const std::string share = j && j->contains("share") ? (*j)["share"].get<std::string>() : "";
  std::optional<id::CodeProof> host;
  if (proof) {
    host = *id::CodeProof::start(id::CodeProof::Role::Host, kCode, kId, "nonce-1");
    auto theirs = b64_decode(share);
    if (!theirs || !host->finish(*theirs, "try-1")) return;
    send(l, sig::Sig{sig::Sig::KnockShare{"try-1", b64_encode(host->share())}});
    if (!next_text(l, heard)) return;  // the operator's MAC
  }
  sig::Sig::Session s{
      "try-1", "operator", kId, {sig::IceServer{{"turn:127.0.0.1:3478?transport=udp"}, "u", "p"}}};
  if (confirm == Confirm::Right) s.confirm = b64_encode(host->mac());
  if (confirm == Confirm::Wrong) s.confirm = b64_encode(std::vector<uint8_t>(32, 7));
  send(l, sig::Sig{s});
  // The offer shows the operator went on; after it there is nothing more to learn.
  while (auto t = next_text(l, heard))
    if (t->find("\"t\":\"signal\"") != std::string::npos) return;
}

}  // namespace

TEST(ProofDowngrade, NoPairingWithoutTheHostsConfirmationOnceAProofRanOrRanBefore) {
  const std::string pinned = std::string("{\n  \"") + kId + "\": \"" + kPinnedKey + "\"\n}";
  const std::string marked = std::string("{\"") + kId + "\":\"" + kPinnedKey + "\",\"proved\":{\"" + kId +
                             "\":\"" + kPinnedKey + "\"}}";
  struct Case {
    const char* what;
    bool proof;
    Confirm confirm;
    std::optional<std::string> pins;  // known_hosts.json before
    bool goes_on;
  } cases[] = {
      {"proof ran, confirmed", true, Confirm::Right, std::nullopt, true},
      {"proof ran, no confirmation", true, Confirm::None, std::nullopt, false},
      {"proof ran, a confirmation that does not check out", true, Confirm::Wrong, std::nullopt, false},
      {"host that takes no proof, pinned by an older program", false, Confirm::None, pinned, true},
      {"host pinned as one that proved the code, paired without a proof", false, Confirm::None, marked,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Heard heard;
    ScriptServer server([](const std::string&) { return std::string(); },
                        [&](Link& l) { play(l, heard, c.proof, c.confirm); });
    LoggedRun op;
    const auto pins = op.data->path() / "known_hosts.json";
    if (c.pins) {
      std::ofstream(pins) << *c.pins;
    }
    op.proc = Process::start(
        {SESSION_DRIVER, "operator", kId, "--code", kCode, "--close-after-ms", "0"},
        {{"TAV_SERVER", server.url()}, {"TAV_NO_TURN", "1"}, {"TAV_DATA_DIR", op.data->path().string()}},
        op.out);
    ASSERT_TRUE(op.proc);
    ASSERT_TRUE(op.proc->wait(120s).has_value()) << op.output();
    EXPECT_EQ(heard.any("\"t\":\"signal\""), c.goes_on) << op.output();
    EXPECT_FALSE(heard.any(kCode));
    if (!c.goes_on) {
      EXPECT_TRUE(op.has(std::string("RESULT error ") + kStop)) << op.output();
      EXPECT_EQ(read_file(pins), c.pins.value_or(""));
    }
  }
}
