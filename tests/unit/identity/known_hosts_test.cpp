#include "tav_engine/identity/known_hosts.h"

#include "fixture.h"

namespace tav_identity_test {
namespace {

using namespace tav_engine::identity;

class KnownHosts : public DataDirTest {
 protected:
  fs::path file = data / "known_hosts.json";
  PublicKey a = new_key().public_key();
  PublicKey b = new_key().public_key();
};

TEST_F(KnownHosts, Table) {
  const std::string A = a.b64(), B = b.b64();
  const std::string changed(kHostKeyChanged);
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string id;
    const PublicKey& key;
    std::string result;                  // "true", "false" or the error text
    std::optional<std::string> after;    // nullopt: unchanged
    std::optional<std::string> damaged;  // the file kept aside, if any
  };
  const Case cases[] = {
      {"first sight, no file",
       std::nullopt,
       "123456789",
       a,
       "true",
       "{\n  \"123456789\": \"" + A + "\"\n}",
       {}},
      {"known", "{\"1\":\"" + A + "\"}", "1", a, "false", std::nullopt, {}},
      {"changed", "{\"1\":\"" + A + "\"}", "1", b, changed, std::nullopt, {}},
      {"other spelling", "{\"1\":\" " + A + "\"}", "1", a, changed, std::nullopt, {}},
      {"pin not a text", "{\"1\":5}", "1", a, changed, std::nullopt, {}},
      {"sorted by bytes",
       "{\"b\":\"" + A + "\",\"Z\":\"" + A + "\"}",
       "a",
       b,
       "true",
       "{\n  \"Z\": \"" + A + "\",\n  \"a\": \"" + B + "\",\n  \"b\": \"" + A + "\"\n}",
       {}},
      {"unreadable entry kept",
       "{\"7\":5,\"8\":\"" + A + "\"}",
       "9",
       b,
       "true",
       "{\n  \"7\": 5,\n  \"8\": \"" + A + "\",\n  \"9\": \"" + B + "\"\n}",
       {}},
      {"array", "[\"" + A + "\"]", "1", b, "true", "{\n  \"1\": \"" + B + "\"\n}", "[\"" + A + "\"]"},
      {"not UTF-8", "{\"1\":\"\xff\"}", "1", b, "true", "{\n  \"1\": \"" + B + "\"\n}", "{\"1\":\"\xff\"}"},
      {"duplicate member", "{\"1\":\"" + A + "\",\"1\":\"" + B + "\"}", "1", b, "true",
       "{\n  \"1\": \"" + B + "\"\n}", "{\"1\":\"" + A + "\",\"1\":\"" + B + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    if (c.before) put(file, *c.before);
    auto r = check_known_host(c.id, c.key);
    EXPECT_EQ(r ? (*r ? "true" : "false") : r.error(), c.result);
    EXPECT_EQ(slurp(file), c.after ? c.after : c.before);
    EXPECT_EQ(slurp(set_aside(data, "known_hosts.json")), c.damaged);
    if (fs::exists(data)) {
      for (const auto& e : fs::directory_iterator(data))  // no temporary file left over
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos);
    }
  }
}

TEST_F(KnownHosts, SecondSightIsKnown) {
  ASSERT_EQ(check_known_host("42", a), true);
  EXPECT_EQ(check_known_host("42", a), false);
  EXPECT_EQ(check_known_host("42", b).error(), kHostKeyChanged);
  EXPECT_EQ(check_known_host("43", b), true);
}

}  // namespace
}  // namespace tav_identity_test

namespace tav_identity_test {
namespace {

// A host that proved the code is marked beside its pin; the pins stay as an older program reads
// them, and a mark counts only for the key pinned now.
TEST_F(KnownHosts, AHostThatProvedTheCodeIsMarkedForItsPinnedKey) {
  const std::string A = a.b64(), B = b.b64();
  EXPECT_FALSE(proved_before("1"));
  ASSERT_EQ(check_known_host("1", a), true);
  EXPECT_FALSE(proved_before("1"));
  ASSERT_EQ(check_known_host("1", a, true), false);  // known already; marked now
  EXPECT_TRUE(proved_before("1"));
  EXPECT_EQ(slurp(file), "{\n  \"1\": \"" + A + "\",\n  \"proved\": {\"1\":\"" + A + "\"}\n}");
  ASSERT_EQ(check_known_host("2", b, true), true);  // first sight and proof in one write
  EXPECT_TRUE(proved_before("2"));
  EXPECT_EQ(check_known_host("1", b, true).error(), kHostKeyChanged);  // no mark for another key

  struct Case {
    const char* what;
    std::string file;
    bool proved;
  } cases[] = {
      {"older file without marks", "{\"1\":\"" + A + "\"}", false},
      {"mark of the pinned key", "{\"1\":\"" + A + "\",\"proved\":{\"1\":\"" + A + "\"}}", true},
      // The user deleted the pin of a reinstalled host; the next connection pinned its new key.
      {"mark of a key pinned before", "{\"1\":\"" + B + "\",\"proved\":{\"1\":\"" + A + "\"}}", false},
      {"mark without a pin", "{\"proved\":{\"1\":\"" + A + "\"}}", false},
      {"marks not an object", "{\"1\":\"" + A + "\",\"proved\":[\"1\"]}", false},
      {"damaged file", "{\"1\":", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(file, c.file);
    EXPECT_EQ(proved_before("1"), c.proved);
    EXPECT_EQ(slurp(file), c.file);  // looking never writes
  }
  put(file, "{\"1\":\"" + A + "\",\"proved\":[\"1\"]}");
  ASSERT_EQ(check_known_host("1", a, true), false);
  EXPECT_TRUE(proved_before("1"));
}

}  // namespace
}  // namespace tav_identity_test
