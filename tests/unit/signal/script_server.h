#pragma once
// A WebSocket server for client tests, scripted by each test: it answers the opening handshake as
// told (accept, redirect, refuse, stay silent) and then runs the test's script on the connection.
// Connections are served one after another on the server's own thread.
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "tav_engine/signal/websocket.h"

namespace tav_test {

namespace ws = tav_engine::signal::ws;

// The server's end of one accepted connection.
class Link {
 public:
  void send(ws::Op op, std::string_view payload) { raw(ws::encode_frame(op, payload, false)); }
  void raw(std::string_view bytes);
  // The next frame from the client (control frames included), nullopt on time-out or end.
  std::optional<ws::Message> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the client ends the connection (EOF) within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  friend class ScriptServer;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  ws::Reader reader_{true};
  size_t read_some(char* buf, size_t cap, std::chrono::milliseconds timeout);  // 0: nothing
  bool eof_ = false;
};

class ScriptServer {
 public:
  // The raw HTTP answer for a request target; empty: accept the upgrade. "silent": never answer.
  using Answer = std::function<std::string(const std::string& target)>;
  using Script = std::function<void(Link&)>;

  // `cert`/`key` given: TLS.
  ScriptServer(Answer answer, Script script, const std::filesystem::path& cert = {},
               const std::filesystem::path& key = {});
  ~ScriptServer();

  uint16_t port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/ws") const;

 private:
  void serve();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  Answer answer_;
  Script script_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tav_test
