#pragma once
// A plain WebSocket client of the signalling server from a chosen local address (127.0.0.x), as a
// stranger or a browser page would be: blocking, with reads bounded by a deadline.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"

namespace tav_test {

namespace plain_ws_detail {
namespace sig = tav_engine::signal;
namespace ws = tav_engine::signal::ws;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class PlainClient {
 public:
  // From `from_ip` to the server at `server_ip` (both IPv4, or both IPv6 as "2001:db8::1").
  static std::optional<PlainClient> open(uint16_t port, const std::string& from_ip,
                                         const std::string& server_ip = "127.0.0.1") {
    PlainClient c;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *local = nullptr, *server = nullptr;
    if (getaddrinfo(from_ip.c_str(), "0", &hints, &local) != 0) return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> local_guard(local, freeaddrinfo);
    if (getaddrinfo(server_ip.c_str(), std::to_string(port).c_str(), &hints, &server) != 0)
      return std::nullopt;
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> server_guard(server, freeaddrinfo);
    c.fd_ = socket(local->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c.fd_ < 0) return std::nullopt;
    if (bind(c.fd_, local->ai_addr, local->ai_addrlen) != 0 ||
        connect(c.fd_, server->ai_addr, server->ai_addrlen) != 0)
      return std::nullopt;
    const std::string upgrade =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: " +
        ws::new_client_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!c.write(upgrade)) return std::nullopt;
    std::string head;
    const auto until = Clock::now() + 20s;
    while (!ws::head_end(head)) {
      char ch;
      if (!c.read_some(&ch, 1, until)) return std::nullopt;
      head.push_back(ch);
    }
    if (head.find(" 101 ") == std::string::npos) return std::nullopt;
    c.reader_.feed(head.substr(*ws::head_end(head)));
    return c;
  }
  PlainClient(PlainClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), reader_(std::move(o.reader_)) {}
  ~PlainClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool send(const tav_engine::common::Json& msg) {
    return write(ws::encode_frame(ws::Op::Text, sig::wire_text(msg), true));
  }
  // The next message of the server; `Closed` when the connection ended, nullopt at the deadline.
  std::optional<sig::Sig> next(Clock::time_point until) {
    for (;;) {
      auto m = reader_.next();
      if (!m) return sig::Sig{sig::Sig::Closed{}};
      if (*m) {
        if ((*m)->op == ws::Op::Close) return sig::Sig{sig::Sig::Closed{}};
        if ((*m)->op != ws::Op::Text) continue;
        auto s = sig::read_sig((*m)->payload);
        if (s) return std::move(*s);
        continue;
      }
      char buf[4096];
      ssize_t n = read_some(buf, sizeof buf, until);
      if (n < 0) return std::nullopt;
      if (n == 0) return sig::Sig{sig::Sig::Closed{}};
      reader_.feed({buf, size_t(n)});
    }
  }

 private:
  PlainClient() = default;
  bool write(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Bytes read; 0 at the end of the stream (or an error); -1 at the deadline.
  ssize_t read_some(char* buf, size_t size, Clock::time_point until) {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left <= 0ms) return -1;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, int(std::min(left, 100ms).count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) continue;
      ssize_t n = ::recv(fd_, buf, size, 0);
      return n < 0 ? 0 : n;
    }
  }

  int fd_ = -1;
  ws::Reader reader_{false};
};

}  // namespace plain_ws_detail

using plain_ws_detail::PlainClient;

}  // namespace tav_test
