// The three files the identity keeps in the data folder, when the file exists but cannot be read and
// when nothing can be written: each store reports an error and leaves what is there as it was (the
// user's identity is never silently replaced).
#include <functional>

#include "fixture.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/identity/known_hosts.h"
#include "tav_engine/identity/pass.h"

namespace tav_identity_test {
namespace {

using namespace tav_engine::identity;

class Stores : public DataDirTest {};

TEST_F(Stores, UnreadableOrUnwritableFilesAreErrors) {
  const PublicKey some_host = new_key().public_key();
  struct Case {
    const char* file;
    // The store's error, or an empty text when it succeeded.
    std::function<std::string()> use;
  } cases[] = {
      {"host.key",
       [] {
         auto r = host_key();
         return r ? std::string() : r.error();
       }},
      {"known_hosts.json",
       [&] {
         auto r = check_known_host("1", some_host);
         return r ? std::string() : r.error();
       }},
      {"operator-open.key",
       [] {
         auto r = Operator::open();
         return r ? std::string() : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ::setenv("TAV_DATA_DIR", data.c_str(), 1);
    fs::remove_all(data);
    fs::create_directories(data / c.file);  // exists, but reading it fails
    const std::string unreadable = c.use();
    EXPECT_NE(unreadable, "");
    EXPECT_NE(unreadable.find(c.file), std::string::npos) << unreadable;
    EXPECT_TRUE(fs::is_directory(data / c.file));

    ::setenv("TAV_DATA_DIR", kUnwritableDataDir, 1);
    EXPECT_NE(c.use(), "");
  }
}

}  // namespace
}  // namespace tav_identity_test
