// The proof of the access code: both sides with the same code agree and accept each other's MAC;
// a different code, a share or MAC changed on the way, or a share that is no group element or is
// the identity, never lets a side accept.
#include <gtest/gtest.h>

#include <string>

#include "tav_engine/identity/code_proof.h"

using tav_engine::identity::CodeProof;

namespace {

struct Pair {
  CodeProof op, host;
};

// One exchange as the server passes it: the operator starts, the host answers, both finish with
// the pairing's session ID.
Pair exchange(const std::string& op_code, const std::string& host_code, const std::string& op_sid = "sid-1",
              const std::string& host_sid = "sid-1", const std::string& host_id = "123456789") {
  auto op = CodeProof::start(CodeProof::Role::Operator, op_code, host_id, "nonce-1");
  auto host = CodeProof::start(CodeProof::Role::Host, host_code, host_id, "nonce-1");
  EXPECT_TRUE(op && host);
  EXPECT_TRUE(host->finish(op->share(), host_sid));
  EXPECT_TRUE(op->finish(host->share(), op_sid));
  return {std::move(*op), std::move(*host)};
}

}  // namespace

TEST(CodeProof, TheSameCodeIsAcceptedBothWays) {
  Pair p = exchange("042042", "042042");
  EXPECT_TRUE(p.host.check(p.op.mac()));
  EXPECT_TRUE(p.op.check(p.host.mac()));
  // Each side's MAC is its own: a MAC sent back to its maker is refused.
  EXPECT_FALSE(p.op.check(p.op.mac()));
  EXPECT_FALSE(p.host.check(p.host.mac()));
  // Fresh scalars every time: two runs with the same code share nothing an observer could match.
  Pair q = exchange("042042", "042042");
  EXPECT_NE(p.op.share(), q.op.share());
  EXPECT_NE(p.op.mac(), q.op.mac());
}

TEST(CodeProof, AnythingThatDiffersIsRefused) {
  struct Case {
    const char* what;
    std::string op_code, host_code, op_sid, host_sid;
  } cases[] = {
      {"another code", "042042", "042043", "s", "s"},
      {"the code with a blank", "042042", "042042 ", "s", "s"},
      {"another pairing", "042042", "042042", "s", "t"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = exchange(c.op_code, c.host_code, c.op_sid, c.host_sid);
    EXPECT_FALSE(p.host.check(p.op.mac()));
    EXPECT_FALSE(p.op.check(p.host.mac()));
  }
  // The channel: a proof made for one host ID, or for one server nonce, is no proof for another.
  auto op = CodeProof::start(CodeProof::Role::Operator, "042042", "111111111", "n");
  auto host = CodeProof::start(CodeProof::Role::Host, "042042", "222222222", "n");
  ASSERT_TRUE(host->finish(op->share(), "s") && op->finish(host->share(), "s"));
  EXPECT_FALSE(host->check(op->mac()));
  op = CodeProof::start(CodeProof::Role::Operator, "042042", "111111111", "n1");
  host = CodeProof::start(CodeProof::Role::Host, "042042", "111111111", "n2");
  ASSERT_TRUE(host->finish(op->share(), "s") && op->finish(host->share(), "s"));
  EXPECT_FALSE(host->check(op->mac()));
}

TEST(CodeProof, TamperedSharesAndMacsAreRefused) {
  // A share changed on the way: still a valid point (another random share), or one flipped bit.
  auto op = CodeProof::start(CodeProof::Role::Operator, "111111", "1", "n");
  auto host = CodeProof::start(CodeProof::Role::Host, "111111", "1", "n");
  auto stranger = CodeProof::start(CodeProof::Role::Operator, "222222", "1", "n");
  ASSERT_TRUE(host->finish(stranger->share(), "s"));
  ASSERT_TRUE(op->finish(host->share(), "s"));
  EXPECT_FALSE(host->check(op->mac()));

  auto p = exchange("111111", "111111");
  for (size_t i : {size_t(0), size_t(15), size_t(31)}) {
    auto mac = p.op.mac();
    mac[i] ^= 0x01;
    EXPECT_FALSE(p.host.check(mac)) << i;
  }
  auto mac = p.op.mac();
  EXPECT_FALSE(p.host.check(std::span(mac).first(31)));
  EXPECT_TRUE(p.host.check(mac));
}

TEST(CodeProof, SharesThatAreNoValidElementAreRefused) {
  CodeProof::Share identity{};  // the encoding of the identity element: all zero
  CodeProof::Share not_canonical{};
  not_canonical.fill(0xff);
  CodeProof::Share flipped{};
  {
    auto other = CodeProof::start(CodeProof::Role::Operator, "1", "1", "n");
    flipped = other->share();
    flipped[0] ^= 0x01;  // an odd encoding is never canonical in ristretto255
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> share;
  } cases[] = {
      {"the identity", {identity.begin(), identity.end()}},
      {"not canonical", {not_canonical.begin(), not_canonical.end()}},
      {"a flipped low bit", {flipped.begin(), flipped.end()}},
      {"too short", std::vector<uint8_t>(31, 7)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto host = CodeProof::start(CodeProof::Role::Host, "123456", "1", "n");
    EXPECT_FALSE(host->finish(c.share, "s"));
    EXPECT_FALSE(host->finished());
    // A side that refused the share accepts no MAC at all.
    EXPECT_FALSE(host->check(CodeProof::Mac{}));
  }
}

// A side finishes once: a second share cannot change the key it proved.
TEST(CodeProof, FinishesOnce) {
  Pair p = exchange("5", "5");
  auto other = CodeProof::start(CodeProof::Role::Operator, "5", "123456789", "nonce-1");
  EXPECT_FALSE(p.host.finish(other->share(), "sid-1"));
  EXPECT_TRUE(p.host.check(p.op.mac()));
}
