#pragma once
// A loopback HTTPS update site for the tests (site.py) with a certificate of a CA made for the
// test, and the signing key of its publisher.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/signal_server.h"
#include "tav_engine/common/bytes.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/update/manifest.h"
#include "tav_engine/update/update.h"

namespace tav_update_test {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string sha256_of(const fs::path& p) {
  return tav_engine::update::file_sha256(p).value_or("?");
}

class TestSite {
 public:
  // Starts the site with a certificate for `names` (or, `plain`, over plain HTTP); null when it
  // does not come up within 60 s (a loaded machine starts Python slowly).
  static std::unique_ptr<TestSite> start(const std::vector<std::string>& names = {"DNS:localhost",
                                                                                  "IP:127.0.0.1"},
                                         bool plain = false) {
    auto s = std::unique_ptr<TestSite>(new TestSite);
    auto ca = tav_test::make_test_ca(s->dir_.path(), names);
    if (!ca) return nullptr;
    s->ca_ = ca->ca_cert;
    s->plain_ = plain;
    fs::create_directories(s->root());
    std::vector<std::string> argv{"python3",
                                  TAV_UPDATE_SITE_PY,
                                  s->root().string(),
                                  ca->server_cert.string(),
                                  ca->server_key.string(),
                                  s->request_log().string()};
    if (plain) argv.push_back("plain");
    auto proc = tav_test::Process::start(argv, {}, s->dir_.path() / "log");
    if (!proc) return nullptr;
    s->proc_ = std::move(*proc);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      std::string log = slurp(s->dir_.path() / "log");
      if (auto at = log.find("port "); at != std::string::npos && log.find('\n', at) != std::string::npos) {
        s->port_ = std::stoi(log.substr(at + 5));
        return s;
      }
      if (!s->proc_.running()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }

  fs::path root() const { return dir_.path() / "root"; }
  fs::path request_log() const { return dir_.path() / "requests"; }
  std::string requests() const { return slurp(request_log()); }
  const fs::path& ca_file() const { return ca_; }
  std::string origin() const {
    return (plain_ ? "http" : "https") + std::string("://127.0.0.1:") + std::to_string(port_) + "/";
  }
  int port() const { return port_; }
  const tav_engine::identity::SigningKey& key() const { return key_; }

  // The site of a check: this site's base, its key, its CA trusted, short time-outs.
  tav_engine::update::Site site(const std::string& path = "") const {
    tav_engine::update::Site s;
    s.base = origin() + path;
    s.key = key_.public_key().b64();
    s.http.ca_file = ca_;
    s.http.connect_timeout = std::chrono::seconds(10);
    s.http.read_timeout = std::chrono::seconds(2);
    return s;
  }

  // Publishes `manifest` with its signature (or the given signature text) under `dir`.
  void publish(const std::string& manifest, std::optional<std::string> signature = std::nullopt,
               const std::string& dir = "") const {
    put(root() / dir / "latest.json", manifest);
    if (!signature)
      signature = tav_engine::identity::sig_b64(
                      key_, tav_engine::as_bytes(tav_engine::update::signed_message(manifest))) +
                  "\n";
    put(root() / dir / "latest.json.sig", *signature);
  }

 private:
  TestSite() : key_(tav_engine::identity::new_key()) {}
  tav_test::TempDir dir_;
  fs::path ca_;
  tav_test::Process proc_;
  int port_ = 0;
  bool plain_ = false;
  tav_engine::identity::SigningKey key_;
};

// A manifest offering `version` with one build entry per (platform, name, size, sha256).
struct Entry {
  std::string platform, name;
  uint64_t size;
  std::string sha256;
};
inline std::string manifest(const std::string& version, const std::vector<Entry>& entries,
                            const std::string& notes = "Что нового") {
  std::string files;
  for (const auto& e : entries) {
    if (!files.empty()) files += ",";
    files += "\"" + e.platform + "\":{\"name\":\"" + e.name + "\",\"size\":" + std::to_string(e.size) +
             ",\"sha256\":\"" + e.sha256 + "\"}";
  }
  return "{\"version\":\"" + version + "\",\"notes\":\"" + notes + "\",\"files\":{" + files + "}}";
}

}  // namespace tav_update_test
