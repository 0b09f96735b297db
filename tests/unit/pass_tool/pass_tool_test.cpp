// The pass tool's parts: passes it issues are what the program accepts, its secret files are
// private and never replaced, and what goes into a pass is checked.
#include "pass_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/logged.h"
#include "support/process.h"
#include "tav_engine/identity/pass.h"

namespace {

namespace fs = std::filesystem;
using namespace tav_engine::identity;

using tav_test::file_mode;
using tav_test::read_file;

// Fixed "now" handed to the tool, so expiries and validity checks do not depend on the real clock.
constexpr uint64_t kNow = 1'800'000'000;

// Each test gets a fresh temporary folder and a master key pair made in its keys subfolder. master
// is a Result, so each test asserts it first.
class PassTool : public ::testing::Test {
 protected:
  // A request signed with the fixture's master secret, expiring one day (86'400 s) after kNow and
  // written to dir/op; tests change fields on the returned copy.
  tav_pass::IssueRequest request(std::string name = "Анна Смирнова") {
    return {master->secret_file, std::move(name), kNow + 86'400, std::nullopt, dir.path() / "op", kNow};
  }
  // dir must be declared before master: members are initialised in declaration order, and
  // make_master writes into dir.
  tav_test::TempDir dir;
  tav_engine::Result<tav_pass::Master> master = tav_pass::make_master(dir.path() / "keys");
};

TEST_F(PassTool, IssuedPassIsAcceptedWithItsMasterKeyOnly) {
  ASSERT_TRUE(master) << master.error();
  // 0600: only the owner can read or write the master secret.
  EXPECT_EQ(file_mode(master->secret_file), 0600u);
  // The public file holds the same base64 text as public_b64, followed by a newline.
  EXPECT_EQ(read_file(master->public_file), master->public_b64 + "\n");
  auto issued = tav_pass::issue(request());
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(file_mode(issued->key_file), 0600u);
  EXPECT_EQ(file_mode(issued->cert_file), 0644u);
  // The pass gets a serial of 16 characters when the request gives none.
  EXPECT_EQ(issued->serial.size(), 16u);

  // The program's own loader: the pass checks out and the operator key belongs to it.
  auto op = Operator::load(PassSource{master->public_b64, {dir.path() / "op"}});
  // Operator::load takes the built-in public key and the folder with the issued files.
  ASSERT_TRUE(op) << op.error();
  EXPECT_EQ(op->cert.name, "Анна Смирнова");
  EXPECT_EQ(op->cert.serial, issued->serial);
  EXPECT_EQ(op->cert.exp, kNow + 86'400);
  const auto pub = public_from_b64(master->public_b64).value();
  // The expiry is exclusive: with exp = kNow + 86'400 the pass verifies at kNow + 86'399 and is
  // refused, with an exact message, at kNow + 86'400.
  EXPECT_TRUE(Certificate::verify(read_file(issued->cert_file), pub, kNow + 86'399));
  EXPECT_EQ(Certificate::verify(read_file(issued->cert_file), pub, kNow + 86'400).error(),
            "срок пропуска «Анна Смирнова» истёк");
  // Another project's master key refuses it.
  EXPECT_EQ(Certificate::verify(read_file(issued->cert_file), new_key().public_key(), kNow).error(),
            "пропуск подписан не главным ключом проекта");
  // The master's secret never went into what the operator gets.
  const std::string master_seed = read_file(master->secret_file);
  // A plain substring search shows that the master seed does not appear anywhere in the
  // certificate text.
  EXPECT_EQ(read_file(issued->cert_file).find(master_seed), std::string::npos);
}

TEST_F(PassTool, ExistingFilesAreNeverReplaced) {
  ASSERT_TRUE(master) << master.error();
  const std::string seed = read_file(master->secret_file);
  // A second make_master into a folder that already holds a pair must fail, and the first secret
  // must stay byte for byte.
  auto again = tav_pass::make_master(dir.path() / "keys");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("уже есть"), std::string::npos) << again.error();
  EXPECT_EQ(read_file(master->secret_file), seed);

  ASSERT_TRUE(tav_pass::issue(request()));
  const std::string op_key = read_file(dir.path() / "op" / "operator.key");
  // Issuing a second pass into the same output folder must fail and leave the first operator key
  // untouched.
  auto second = tav_pass::issue(request("Другой"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("уже есть"), std::string::npos) << second.error();
  EXPECT_EQ(read_file(dir.path() / "op" / "operator.key"), op_key);
  // The certificate from the first issue is still there, checked only by its containing a '.'.
  EXPECT_NE(read_file(dir.path() / "op" / "operator.cert").find('.'), std::string::npos);
  // No temporary files left beside them.
  size_t files = 0;
  // Exactly two entries, operator.key and operator.cert: the refused second issue left no
  // temporary file behind.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path() / "op")) ++files;
  EXPECT_EQ(files, 2u);
}

// A master secret readable by the group (0640) is refused before anything is written, and the
// message tells the user to run chmod 600.
TEST_F(PassTool, RefusesAMasterKeyOthersCanRead) {
  ASSERT_TRUE(master) << master.error();
  ::chmod(master->secret_file.c_str(), 0640);
  auto issued = tav_pass::issue(request());
  ASSERT_FALSE(issued);
  EXPECT_NE(issued.error().find("chmod 600"), std::string::npos) << issued.error();
  EXPECT_FALSE(fs::exists(dir.path() / "op" / "operator.key"));

  ::chmod(master->secret_file.c_str(), 0600);
  // With the mode restored, the content itself is checked next: a file that is not a key is
  // refused.
  std::ofstream(master->secret_file, std::ios::trunc) << "not a key";
  issued = tav_pass::issue(request());
  ASSERT_FALSE(issued);
  EXPECT_NE(issued.error().find("не главный ключ"), std::string::npos) << issued.error();
}

// Anything but the secret half of the project's master key is refused before a pass is signed:
// a pass signed by another key would be refused by every host.
TEST_F(PassTool, RefusesWhatIsNotTheMasterSecretKey) {
  ASSERT_TRUE(master) << master.error();
  // A second, independent master pair, kept in a separate temporary folder.
  tav_test::TempDir other_dir;
  auto other = tav_pass::make_master(other_dir.path() / "keys");
  ASSERT_TRUE(other) << other.error();
  const fs::path lone = dir.path() / "lone";  // a folder without master.pub
  fs::create_directory(lone);
  // A copy of the public key in a folder without master.pub, so the tool has no neighbouring
  // public key to compare against.
  fs::copy_file(master->public_file, lone / "pub-copy");
  fs::copy_file(other->secret_file, lone / "other.key");
  // The same foreign secret placed in this master's keys folder, beside its master.pub, which the
  // tool compares it with.
  fs::copy_file(other->secret_file, dir.path() / "keys" / "other.key");

  // expected stands for the master key built into the tool; std::nullopt means no built-in key.
  // With no way to compare, any real secret is accepted, as the last case shows.
  struct Case {
    const char* what;
    fs::path file;
    mode_t mode;
    std::optional<std::string> expected;  // the master key the tool was built with
    std::string error;                    // a part of the error text; empty: issued
  } cases[] = {
      {"master.pub given for master.key", master->public_file, 0600, std::nullopt, "открытый главный ключ"},
      {"master.pub as it was made (readable by all)", master->public_file, 0644, std::nullopt,
       "открытый главный ключ"},
      {"a copy of the built-in public key", lone / "pub-copy", 0600, master->public_b64,
       "открытый главный ключ"},
      {"another pair's secret beside this master.pub", dir.path() / "keys" / "other.key", 0600, std::nullopt,
       "не главный ключ проекта"},
      {"another pair's secret against the built-in key", lone / "other.key", 0600, master->public_b64,
       "не главный ключ проекта: он не из одной пары с главным ключом, с которым собрана эта программа"},
      {"the secret of the built-in key", master->secret_file, 0600, master->public_b64, ""},
      {"a secret with nothing to compare it with", lone / "other.key", 0600, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::chmod(c.file.c_str(), c.mode);
    auto req = request();
    req.master_file = c.file;
    req.expected_master = c.expected;
    // Clears what an earlier accepted case wrote; otherwise the tool's refusal to replace existing
    // files would fail the next case.
    fs::remove_all(req.out);
    auto issued = tav_pass::issue(req);
    if (c.error.empty()) {
      EXPECT_TRUE(issued) << issued.error();
      continue;
    }
    ASSERT_FALSE(issued);
    EXPECT_NE(issued.error().find(c.error), std::string::npos) << issued.error();
    // A refused key must leave neither output file behind.
    EXPECT_FALSE(fs::exists(req.out / "operator.cert"));
    EXPECT_FALSE(fs::exists(req.out / "operator.key"));
  }
}

// Only the output folder itself may be created: if its parent is missing, issue fails without
// creating the parent, and make_master behaves the same.
TEST_F(PassTool, OnlyTheLastFolderIsMade) {
  ASSERT_TRUE(master) << master.error();
  auto req = request();
  req.out = dir.path() / "typo" / "op";
  auto issued = tav_pass::issue(req);
  ASSERT_FALSE(issued);
  EXPECT_NE(issued.error().find("не удалось создать папку"), std::string::npos) << issued.error();
  EXPECT_FALSE(fs::exists(dir.path() / "typo"));
  EXPECT_FALSE(tav_pass::make_master(dir.path() / "typo" / "keys"));
  EXPECT_FALSE(fs::exists(dir.path() / "typo"));

  req.out = dir.path() / "op";  // its parent exists
  EXPECT_TRUE(tav_pass::issue(req));
  // The created output folder is private to its owner (0700).
  EXPECT_EQ(file_mode(req.out), 0700u);
}

// The tool says the day the user gave, not the midnight after it.
TEST_F(PassTool, TheToolNamesTheLastDayGiven) {
  ASSERT_TRUE(master) << master.error();
  tav_test::LoggedRun run;
  // Runs the built tool, whose path comes from the TAV_PASS macro, with a calendar date for
  // --until.
  run.proc =
      tav_test::Process::start({TAV_PASS, "issue", "--master", master->secret_file.string(), "--name", "Анна",
                                "--until", "2099-12-31", "--out", (dir.path() / "op").string()},
                               {}, run.out);
  ASSERT_TRUE(run.proc);
  // Waits up to 30 s and expects the process to have exited with status 0.
  ASSERT_EQ(run.proc->wait(std::chrono::seconds(30)), std::optional<int>(0)) << run.output();
  EXPECT_TRUE(run.has("действует по 2099-12-31 включительно")) << run.output();
  // The following midnight, which is the actual expiry, must not be what the user is shown.
  EXPECT_FALSE(run.has("2100-01-01")) << run.output();
}

TEST(PassToolInput, NamesSerialsAndExpiries) {
  struct NameCase {
    std::string name;
    bool ok;
  };
  // 80 single-byte characters are accepted and 81 refused. Empty names, a newline, DEL, the C1
  // control U+0085 (bytes c2 85) and the invalid UTF-8 byte 0xff are all refused.
  const NameCase names[] = {
      {"Иван", true},
      {std::string(80, 'x'), true},
      {std::string(81, 'x'), false},
      {"", false},
      {"a\nb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},
      {"\xff", false},
      {"Служба поддержки · ООО «Ромашка»", true},
  };
  for (const auto& c : names) EXPECT_EQ(tav_pass::check_name(c.name).has_value(), c.ok) << c.name;
  // Serials must be non-empty, contain no space and be at most 64 characters, as 65 is refused.
  EXPECT_TRUE(tav_pass::check_serial("2027-001"));
  EXPECT_FALSE(tav_pass::check_serial(""));
  EXPECT_FALSE(tav_pass::check_serial("a b"));
  EXPECT_FALSE(tav_pass::check_serial(std::string(65, 'a')));

  // 30 days after 1000 is 1000 + 30 × 86'400 = 2'593'000.
  EXPECT_EQ(tav_pass::expiry_after_days("30", 1000).value(), 1000 + 30 * 86'400u);
  // Refused: zero, negatives, empty text, fractions, a unit suffix, and the too-large 36501.
  for (const char* bad : {"0", "-1", "", "1.5", "36501", "7d"})
    EXPECT_FALSE(tav_pass::expiry_after_days(bad, 1000)) << bad;
  // Through the given day: the pass ends at the next midnight, UTC.
  EXPECT_EQ(tav_pass::expiry_through_date("2027-12-31").value(), 1830297600u);
  // utc_text of the expiry reads as the midnight that starts 2028-01-01, just after the given
  // 2027-12-31.
  EXPECT_EQ(tav_pass::utc_text(1830297600), "2028-01-01 00:00:00 UTC");
  // Refused: impossible days and months, two-digit years, other separators, trailing spaces and
  // dates before 1970.
  for (const char* bad : {"2027-02-30", "2027-13-01", "27-12-31", "2027/12/31", "2027-12-31 ", "1969-12-31"})
    EXPECT_FALSE(tav_pass::expiry_through_date(bad)) << bad;

  tav_test::TempDir dir;
  // make_master can also write straight into a folder that already exists.
  auto master = tav_pass::make_master(dir.path());
  ASSERT_TRUE(master);
  // An expiry equal to "now" counts as already passed.
  auto expired = tav_pass::issue({master->secret_file, "Иван", kNow, std::nullopt, dir.path() / "op", kNow});
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), "срок пропуска уже прошёл");
}

}  // namespace
