// Update checks against a real HTTPS site on loopback (site.py, a CA made by the test).
#include <gtest/gtest.h>

#include <set>

#include "site.h"
#include "tav_engine/common/random.h"

namespace {

using namespace tav_update_test;
namespace update = tav_engine::update;

// Collects the names directly inside dir, without recursing; a missing folder or an iteration
// error stops the loop and returns what was gathered so far, so a missing folder gives an empty
// set.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename());
  return out;
}

// Each byte depends only on its index, so kBuild and its digest are the same on every run; byte 0
// is 0.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// One TestSite serves every UpdateFetch test; it is started once, and each case publishes under
// its own folder.
class UpdateFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Ownership leaves the returned pointer here and ends with the delete in TearDownTestSuite.
    site_ = TestSite::start().release();
    ASSERT_NE(site_, nullptr) << "the test site did not start";
  }
  static void TearDownTestSuite() { delete site_; }
  static TestSite* site_;
};
TestSite* UpdateFetch::site_ = nullptr;

// A build of several 64 KiB pieces.
const std::string kBuild = random_bytes(300'000);

TEST_F(UpdateFetch, ChecksAgainstTheSite) {
  // The digest is taken from a file holding kBuild, with the same sha256_of the manifests are
  // built with.
  const std::string kSha = [] {
    tav_test::TempDir t;
    put(t.path() / "b", kBuild);
    return sha256_of(t.path() / "b");
  }();
  const std::string kName = "tav-2.0.0";
  const Entry good{"linux-x86_64", kName, kBuild.size(), kSha};
  // untouched is exactly the folder as seeded before each case; downloaded has the older build and
  // the partial file gone; emptied keeps only the sub-folder.
  const std::set<std::string> untouched = {"tav-1.9.0", "tav-2.0.part", "sub"};
  const std::set<std::string> downloaded = {kName, "sub"};
  const std::set<std::string> emptied = {"sub"};  // a sub-folder is never removed

  struct Case {
    const char* what;
    std::function<void(const std::string& dir)> publish;
    std::string error;  // empty: no error; else the error text, or a part of it with `part`
    bool part = false;
    bool ready = true;  // without an error: a build (true) or nothing (false)
    std::set<std::string> left;
    std::string via = "";  // path before the case's folder on the site
    std::function<void(update::Site&)> adjust = {};
    std::function<bool()> busy = {};
  };
  // publish puts only a manifest under the case folder; with_build also writes the build's bytes
  // under the site root at that folder and name.
  auto publish = [&](std::string m) {
    return [m](const std::string& dir) { site_->publish(m, std::nullopt, dir); };
  };
  auto with_build = [&](std::string m, std::string bytes, std::string name) {
    return [=](const std::string& dir) {
      site_->publish(m, std::nullopt, dir);
      put(site_->root() / dir / name, bytes);
    };
  };
  // Besides this system's build, newer lists a Windows entry, so entries for other platforms are
  // present but not fetched.
  const std::string newer = manifest("2.0.0", {good, {"windows-x86_64", "tav-2.0.0.exe", 9, "00"}});
  std::string padded = manifest("2.0.0", {good});
  // Spaces pad the manifest to exactly 65,536 bytes; the 65,537-byte case appends one more space.
  // This needs the manifest to be shorter than 65,536 bytes.
  padded += std::string(65'536 - padded.size(), ' ');
  // With ++busy_calls > 2, the first two calls say not busy and the third and later say busy, so
  // that case is stopped during the download.
  int busy_calls = 0;

  // Fields follow Case order: what, publish, error, part, ready, left, then via, adjust and busy
  // where a case needs them.
  const Case cases[] = {
      {"a newer build is downloaded", with_build(newer, kBuild, kName), "", false, true, downloaded},
      {"through five redirects", with_build(newer, kBuild, kName), "", false, true, downloaded, "hop/5/"},
      {"a manifest of exactly 65,536 bytes", with_build(padded, kBuild, kName), "", false, true, downloaded},
      {"the same version", publish(manifest("1.1.0", {good})), "", false, false, untouched},
      {"an older version", publish(manifest("1.0.9", {good})), "", false, false, untouched},
      {"a version that is not numbers", publish(manifest("2.0-beta", {good})), "", false, false, untouched},
      {"no build for this system", publish(manifest("2.0.0", {{"windows-x86_64", "t.exe", 9, "00"}})), "",
       false, false, untouched},
      {"six redirects", publish(newer), "redirect", true, false, untouched, "hop/6/"},
      {"no manifest on the site", [](const std::string&) {}, "404", true, false, untouched},
      {"signed by another key",
       [&](const std::string& dir) {
         // The signature comes from a freshly made key, not the site's, so it cannot match the
         // update key.
         site_->publish(newer,
                        tav_engine::identity::sig_b64(tav_engine::identity::new_key(),
                                                      tav_engine::as_bytes(update::signed_message(newer))),
                        dir);
       },
       "подпись обновления не сходится", false, false, untouched},
      {"a manifest of 65,537 bytes", publish(padded + " "), "latest.json слишком большой", false, false,
       untouched},
      {"a signature of 65,537 bytes",
       [&](const std::string& dir) { site_->publish(newer, std::string(65'537, ' '), dir); },
       "latest.json слишком большой", false, false, untouched},
      {"a name against the rule on another platform",
       publish(manifest("2.0.0", {good, {"windows-x86_64", "..\\\\tav.exe", 9, "00"}})),
       "недопустимое имя файла в latest.json", false, false, untouched},
      {"a build above the largest size",
       publish(manifest("2.0.0", {{"linux-x86_64", kName, 209'715'201, kSha}})),
       "файл обновления слишком большой", false, false, untouched},
      // The largest size itself is accepted: the download runs and finds the length wrong.
      {"a build of the largest size",
       with_build(manifest("2.0.0", {{"linux-x86_64", kName, 209'715'200, kSha}}), kBuild, kName),
       "скачанный файл не совпал с подписанным", false, false, emptied},
      {"a wrong digest",
       with_build(manifest("2.0.0", {{"linux-x86_64", kName, kBuild.size(), std::string(64, 'a')}}), kBuild,
                  kName),
       "скачанный файл не совпал с подписанным", false, false, emptied},
      {"one byte more than signed", with_build(newer, kBuild + "x", kName),
       "скачанный файл не совпал с подписанным", false, false, emptied},
      {"one byte less than signed", with_build(newer, kBuild.substr(1), kName),
       "скачанный файл не совпал с подписанным", false, false, emptied},
      {"the build missing on the site", publish(newer), "404", true, false, emptied},
      {"a download that stalls past the read time-out",
       with_build(manifest("2.0.0", {{"linux-x86_64", "stall-2.0.0", kBuild.size(), kSha}}), kBuild,
                  "stall-2.0.0"),
       "too slow", true, false, emptied},
      {"a session starting during the download",
       with_build(newer, kBuild, kName),
       "загрузка отложена: идёт сеанс",
       false,
       false,
       emptied,
       "",
       {},
       [&] { return ++busy_calls > 2; }},
      {"a site whose certificate is not trusted", publish(newer), "certificate", true, false, untouched, "",
       [](update::Site& s) { s.http.ca_file.clear(); }},
      {"an update key that is not a key", publish(newer), "ключ — не base64", false, false, untouched, "",
       [](update::Site& s) { s.key = "не ключ"; }},
  };
  // The running index gives each case its own folder (c0/, c1/, …), so no case sees another's
  // files on the shared site.
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = "c" + std::to_string(index++) + "/";
    c.publish(dir);
    tav_test::TempDir local;
    // Every case starts from the same seeded folder: an older build, a partial file and a
    // sub-folder; left then shows what fetch removed.
    const fs::path updates = local.path() / "update";
    put(updates / "tav-1.9.0", "old build");
    put(updates / "tav-2.0.part", "partial of an earlier check");
    fs::create_directories(updates / "sub");

    // via is put before the case's folder, for example "hop/5/" + "c1/".
    update::Site s = site_->site(c.via + dir);
    if (c.adjust) c.adjust(s);
    // The installed version is "1.1.0"; "1.1.0" itself and "1.0.9" count as not newer, and fetch
    // succeeds without a build.
    auto r = update::fetch(
        s, "1.1.0", updates, c.busy ? c.busy : [] { return false; });
    // r holds either an error or an optional build; the inner optional tells a found build from
    // nothing to install.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_EQ(r->has_value(), c.ready);
      if (c.ready) {
        EXPECT_EQ((*r)->version, "2.0.0");
        EXPECT_EQ((*r)->notes, "Что нового");
        EXPECT_EQ((*r)->path, updates / kName);
        EXPECT_EQ((*r)->sha256, kSha);
        EXPECT_EQ(slurp(updates / kName), kBuild);
      }
    } else {
      ASSERT_FALSE(r.has_value());
      // With part set, only a fragment must appear, for errors whose full text comes from the HTTP
      // or TLS layer.
      if (c.part)
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      else
        EXPECT_EQ(r.error(), c.error);
    }
    // Checked in every case, success or failure, so leftovers and over-eager removals are both
    // caught.
    EXPECT_EQ(names_in(updates), c.left);
  }
}

// A verified build already in the folder is used again without asking the site for it; a newer
// one replaces it; the partial file is named like the build with the extension "part".
TEST_F(UpdateFetch, ReusesAVerifiedBuildAndReplacesItWithANewerOne) {
  tav_test::TempDir local;
  const fs::path updates = local.path() / "update";
  put(local.path() / "b", kBuild);
  const std::string sha = sha256_of(local.path() / "b");
  // second differs from kBuild in both content and length (200,006 bytes), so its digest differs
  // too.
  const std::string second = kBuild.substr(0, 200'000) + "second";
  put(local.path() / "b2", second);
  const std::string sha2 = sha256_of(local.path() / "b2");

  site_->publish(manifest("2.0.0", {{"linux-x86_64", "tavro.bin", kBuild.size(), sha}}), std::nullopt,
                 "reuse/");
  put(site_->root() / "reuse" / "tavro.bin", kBuild);
  bool partial_seen = false;
  // Passed as the busy callback, watch never reports busy; it only notes whether "tavro.part"
  // existed during the download.
  auto watch = [&] {
    partial_seen = partial_seen || fs::exists(updates / "tavro.part");
    return false;
  };
  auto first = update::fetch(site_->site("reuse/"), "1.1.0", updates, watch);
  ASSERT_TRUE(first && *first) << (first ? "nothing" : first.error());
  EXPECT_TRUE(partial_seen);
  // The site's request log shows that the first fetch really downloaded the build.
  EXPECT_NE(site_->requests().find("/reuse/tavro.bin"), std::string::npos);

  // With the build gone from the site, this fetch can succeed only by reusing the verified file in
  // the folder.
  fs::remove(site_->root() / "reuse" / "tavro.bin");  // a request for it would now fail
  auto again = update::fetch(site_->site("reuse/"), "1.1.0", updates, [] { return false; });
  ASSERT_TRUE(again && *again) << (again ? "nothing" : again.error());
  EXPECT_EQ((*again)->path, updates / "tavro.bin");

  // A newer version with another file name; the set check below shows that tavro.bin was removed,
  // not kept beside it.
  site_->publish(manifest("2.1.0", {{"linux-x86_64", "tavro-2.1", second.size(), sha2}}), std::nullopt,
                 "reuse/");
  put(site_->root() / "reuse" / "tavro-2.1", second);
  auto newer = update::fetch(site_->site("reuse/"), "1.1.0", updates, [] { return false; });
  ASSERT_TRUE(newer && *newer) << (newer ? "nothing" : newer.error());
  EXPECT_EQ((*newer)->version, "2.1.0");
  EXPECT_EQ(names_in(updates), std::set<std::string>{"tavro-2.1"});
  EXPECT_EQ(slurp(updates / "tavro-2.1"), second);
}

// The site's certificate must name the host it is reached at, even when its CA is trusted.
// The signature protects the build, but the site is reached over HTTPS only: a plain HTTP base and
// a redirect to plain HTTP are both refused before any request reaches the plain site.
TEST(UpdateFetchHttpsOnly, PlainHttpIsRefusedForTheSiteAndItsRedirects) {
  auto tls = TestSite::start();
  ASSERT_TRUE(tls) << "the test site did not start";
  auto plain = TestSite::start({"IP:127.0.0.1"}, true);
  ASSERT_TRUE(plain) << "the plain site did not start";
  // Nothing for this system: over HTTP the check would succeed and find nothing to install.
  plain->publish(manifest("2.0.0", {{"windows-x86_64", "t.exe", 9, "00"}}));
  // Both Sites get the plain site's key, so the signature would verify and only the refusal of
  // plain HTTP can make the check fail.
  const std::string key = plain->key().public_key().b64();

  update::Site direct = plain->site();
  update::Site redirected = tls->site("away/" + std::to_string(plain->port()) + "/");
  // The first Site points straight at the plain site; the second goes through the TLS site's
  // "away/<port>/" path.
  for (update::Site* s : {&direct, &redirected}) {
    SCOPED_TRACE(s->base);
    s->key = key;
    tav_test::TempDir local;
    auto r = update::fetch(*s, "1.1.0", local.path() / "update", [] { return false; });
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("http"), std::string::npos) << r.error();
  }
  // The plain site saw no request at all, and the TLS site only the single latest.json request,
  // whose redirect was not followed.
  EXPECT_EQ(plain->requests(), "");
  EXPECT_EQ(tls->requests(), "/away/" + std::to_string(plain->port()) + "/latest.json\n");
}

TEST(UpdateFetchHost, RefusesACertificateForAnotherHost) {
  // The certificate names only updates.tavro.test, so it does not match the host the site is
  // reached at.
  auto site = TestSite::start({"DNS:updates.tavro.test"});
  ASSERT_TRUE(site) << "the test site did not start";
  // An empty build list is enough here: the check must fail during TLS, before the manifest
  // matters.
  site->publish(manifest("2.0.0", {}));
  tav_test::TempDir local;
  auto r = update::fetch(site->site(), "1.1.0", local.path() / "update", [] { return false; });
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("host name"), std::string::npos) << r.error();
  // A failed check does not create the update folder.
  EXPECT_FALSE(fs::exists(local.path() / "update"));
}

}  // namespace
