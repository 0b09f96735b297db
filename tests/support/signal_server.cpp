/*
 * Builds test fixtures for the signalling server. make_test_ca() shells out to openssl to create a
 * CA and a server certificate. SignalServer::start() turns Options into a tav-signal command line,
 * runs it in a fresh temporary folder with its output captured to a log file, and then polls that
 * log until the listening URL of each requested scheme appears. log() rereads that same file on
 * each call.
 */
#include "support/signal_server.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace tav_test {
namespace fs = std::filesystem;

namespace {

// Runs through the shell with all output discarded; true only when the command exits with status
// 0.
bool sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened yields an empty string, so polling before the server writes its log
// is harmless.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The URL printed after "слушаю " for the given scheme, if the log holds it yet.
std::string find_url(const std::string& log, const std::string& scheme) {
  std::string mark = "слушаю " + scheme + "://";
  size_t at = log.find(mark);
  if (at == std::string::npos) return {};
  size_t start = at + std::string("слушаю ").size();
  size_t end = log.find('\n', start);
  // A line without its newline may still be being written, so it is not returned yet.
  if (end == std::string::npos) return {};
  return log.substr(start, end - start);
}

}  // namespace

std::optional<TestCa> make_test_ca(const fs::path& dir, const std::vector<std::string>& names, int days) {
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  fs::path ca_key = dir / "ca.key", csr = dir / "server.csr", ext = dir / "server.ext";
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(ext) << "subjectAltName=" << san
                     << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
  // P-256 keys written without a passphrase (-nodes), so the server can load its key unattended.
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!sh("openssl req -x509 " + ec + " -keyout " + ca_key.string() + " -out " + ca.ca_cert.string() +
          " -days 2 -subj '/CN=Tavro test CA' -addext basicConstraints=critical,CA:TRUE"
          " -addext keyUsage=critical,keyCertSign,cRLSign"))
    return std::nullopt;
  if (!sh("openssl req " + ec + " -keyout " + ca.server_key.string() + " -out " + csr.string() +
          " -subj '/CN=tavro-test-server'"))
    return std::nullopt;
  // Only this signing step uses `days`; the CA itself is always valid for 2 days.
  if (!sh("openssl x509 -req -in " + csr.string() + " -CA " + ca.ca_cert.string() + " -CAkey " +
          ca_key.string() + " -CAcreateserial -days " + std::to_string(days) + " -out " +
          ca.server_cert.string() + " -extfile " + ext.string()))
    return std::nullopt;
  return ca;
}

fs::path SignalServer::binary() {
  const char* bin = std::getenv("TAV_BINARY_DIR");
  // Falls back to the current directory when TAV_BINARY_DIR is unset.
  return fs::path(bin ? bin : ".") / "apps" / "tav-signal" / "tav-signal";
}

std::string SignalServer::log() const {
  return read_all(dir_->path() / "log");
}

std::optional<SignalServer> SignalServer::start(const Options& o) {
  SignalServer s;
  s.dir_ = std::make_unique<TempDir>();
  std::vector<std::string> argv = {(o.program.empty() ? binary() : o.program).string(), "--turn", o.turn};
  argv.push_back("--listen");
  // With plain off, the server is still passed "--listen off" explicitly.
  argv.push_back(o.plain ? o.ip + ":0" : "off");
  if (o.tls) {
    // The certificate also names the listening address, so a client connecting by IP can verify
    // it.
    auto ca = make_test_ca(s.dir_->path(), {"DNS:localhost", "IP:" + o.ip});
    if (!ca) return std::nullopt;
    s.ca_ = *ca;
    argv.insert(argv.end(), {"--tls-listen", o.ip + ":0", "--cert", ca->server_cert.string(), "--key",
                             ca->server_key.string()});
  }
  if (!o.turn_secret.empty()) {
    fs::path secret = s.dir_->path() / "turn-secret";
    std::ofstream(secret) << o.turn_secret << "\n";
    argv.insert(argv.end(), {"--turn-secret-file", secret.string()});
  }
  argv.insert(argv.end(), o.args.begin(), o.args.end());
  // The server's own file lives with this run, unless the test names one or none.
  const bool store_named = std::find_if(o.args.begin(), o.args.end(), [](const std::string& a) {
                             return a == "--no-bindings" || a.starts_with("--bindings");
                           }) != o.args.end();
  if (!store_named && o.own_file)
    argv.insert(argv.end(), {"--bindings", (s.dir_->path() / "bindings").string()});
  // Prepended last, so the wrapper runs the whole command: {"prlimit", "--nofile=64"} gives
  // "prlimit --nofile=64 tav-signal ...".
  argv.insert(argv.begin(), o.wrapper.begin(), o.wrapper.end());
  auto proc = Process::start(argv, o.env, s.dir_->path() / "log");
  if (!proc) return std::nullopt;
  s.proc_ = std::move(*proc);
  // A bound for a hang only: a busy machine (a flood of a test's own beside it) starts it slowly.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::string log = s.log();
    s.ws_url_ = find_url(log, "ws");
    s.wss_url_ = find_url(log, "wss");
    // Returns as soon as each requested scheme has its URL; a scheme that was not requested is not
    // waited for.
    if ((!o.plain || !s.ws_url_.empty()) && (!o.tls || !s.wss_url_.empty())) return s;
    // Checked after the log has been read, so a server that printed its URLs before it stopped is
    // still detected.
    if (!s.proc_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Why not, for the test's output.
  std::cerr << "tav-signal did not come up " << (s.proc_.running() ? "within 60 s" : "(it ended)") << ":\n"
            << s.log() << "\n";
  return std::nullopt;
}

}  // namespace tav_test
