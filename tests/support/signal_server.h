#pragma once
// Test support for signalling: a throw-away certificate authority with a server certificate, and
// a `tav-signal` started on loopback (free ports chosen by the server itself) and stopped at the end.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace tav_test {

// A CA made for one test, and a server certificate it signed for `names` (each "DNS:..." or
// "IP:..."), valid for `days` from now (-1: expired a day ago), all PEM files in `dir`.
struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path server_cert;
  std::filesystem::path server_key;
};
std::optional<TestCa> make_test_ca(const std::filesystem::path& dir,
                                   const std::vector<std::string>& names = {"DNS:localhost", "IP:127.0.0.1"},
                                   int days = 2);

class SignalServer {
 public:
  struct Options {
    bool plain = true;                          // serve "ws"
    bool tls = false;                           // serve "wss" with a certificate of a test CA
    std::string turn_secret = "tav-test-turn";  // empty: none configured
    std::string turn = "127.0.0.1:3478";
    std::vector<std::string> args;     // further command-line options
    std::vector<std::string> wrapper;  // a command that runs the server, e.g. prlimit with its limits
    std::filesystem::path program;     // another copy of the server's program (empty: the build's)
    std::map<std::string, std::string> env;
    // Where it listens; another address than loopback only inside a network namespace of the
    // test's own.
    std::string ip = "127.0.0.1";
    // The server's file of bindings and pauses in this run's folder; false: where the server keeps
    // it by default (HOME and the state folders from `env`).
    bool own_file = true;
  };
  static std::optional<SignalServer> start(const Options& options);
  static std::optional<SignalServer> start() { return start(Options{}); }

  const std::string& ws_url() const { return ws_url_; }    // "ws://IP:PORT/ws"
  const std::string& wss_url() const { return wss_url_; }  // "wss://IP:PORT/ws"
  const std::filesystem::path& ca_file() const { return ca_.ca_cert; }
  const std::filesystem::path& server_cert() const { return ca_.server_cert; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  std::string log() const;
  bool running() { return proc_.running(); }
  pid_t pid() const { return proc_.pid(); }

  // The server's program in the build tree.
  static std::filesystem::path binary();

 private:
  std::unique_ptr<TempDir> dir_;
  Process proc_;
  TestCa ca_;
  std::string ws_url_, wss_url_;
};

}  // namespace tav_test
