/*
 * Accepts loopback connections on a port the kernel picks and serves them one at a time on a
 * background thread. For each connection it reads the HTTP head, asks the test's Answer what to
 * reply for the request target, and then stays silent until the client hangs up, writes that raw
 * reply, or completes the WebSocket upgrade and hands the Link to the Script. Link wraps the
 * socket and an optional TLS session; read_some is its one blocking input, which read and
 * closed_by_peer drive.
 */
#include "script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tav_test {

void Link::raw(std::string_view bytes) {
  if (ssl_) {
    size_t n = 0;
    // An empty write is not handed to SSL_write_ex; the plain path sends it as is.
    if (!bytes.empty()) SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
  } else {
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
}

size_t Link::read_some(char* buf, size_t cap, std::chrono::milliseconds timeout) {
  // Decrypted bytes already buffered inside OpenSSL leave nothing on the socket, so polling would
  // wait in vain; poll only when none are pending.
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns 0 without setting eof_, so callers tell "nothing yet" from "ended" only
    // through eof_.
    if (poll(&p, 1, int(timeout.count())) <= 0) return 0;
  }
  if (ssl_) {
    size_t n = 0;
    // Any failed TLS read, a close from the peer included, counts as the end.
    if (SSL_read_ex(ssl_, buf, cap, &n) != 1) eof_ = true;
    return n;
  }
  ssize_t n = ::recv(fd_, buf, cap, 0);
  if (n <= 0) eof_ = true;
  return n > 0 ? size_t(n) : 0;
}

std::optional<ws::Message> Link::read(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    // An empty outer value ends the read with nullopt; an empty inner one means the reader needs
    // more bytes.
    auto m = reader_.next();
    if (!m) return std::nullopt;
    if (*m) return std::move(**m);
    // The time left is recomputed each turn so the whole call keeps one deadline: with 10 s given
    // and 4 s spent, poll gets 6 s.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof_) return std::nullopt;
    size_t n = read_some(buf, sizeof buf, left);
    reader_.feed(std::string_view(buf, n));
  }
}

bool Link::closed_by_peer(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  // Incoming bytes are read and dropped until the peer ends the connection.
  while (!eof_) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    read_some(buf, sizeof buf, left);
  }
  return true;
}

ScriptServer::ScriptServer(Answer answer, Script script, const std::filesystem::path& cert,
                           const std::filesystem::path& key)
    : answer_(std::move(answer)), script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is zero from the value-initialised address, so the kernel picks a free port;
  // getsockname reads it back for port() and url().
  bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // A certificate makes every connection TLS and turns url() to "wss".
  if (!cert.empty()) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
  }
  // The thread starts last, once every field serve() reads is set.
  thread_ = std::thread([this] { serve(); });
}

ScriptServer::~ScriptServer() {
  stop_ = true;
  // serve() notices stop_ within one 20 ms poll when idle; join also waits for a running script to
  // return.
  thread_.join();
  ::close(listen_fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::string ScriptServer::url(const std::string& host, const std::string& path) const {
  return fmt::format("{}://{}:{}{}", ctx_ ? "wss" : "ws", host, port_, path);
}

void ScriptServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Link link;
    link.fd_ = fd;
    bool ok = true;
    if (ctx_) {
      link.ssl_ = SSL_new(ctx_);
      SSL_set_fd(link.ssl_, fd);
      // A failed handshake leaves ok false, so the head is never read and the socket is closed.
      ok = SSL_accept(link.ssl_) == 1;  // a client refusing the certificate ends here
    }
    std::string head;
    char buf[4096];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The head is gathered in 100 ms reads for at most 10 s, or until the client ends the
    // connection.
    while (ok && !ws::head_end(head) && !link.eof_ && std::chrono::steady_clock::now() < until) {
      size_t n = link.read_some(buf, sizeof buf, std::chrono::milliseconds(100));
      head.append(buf, n);
    }
    auto end = ws::head_end(head);
    if (ok && end) {
      auto h = ws::parse_head(std::string_view(head).substr(0, *end));
      // The target lies between a four-character method prefix and the last space: "GET /ws
      // HTTP/1.1" gives "/ws"; an unparsable head gives "".
      std::string target = h ? h->start.substr(4, h->start.rfind(' ') - 4) : "";
      std::string answer = answer_(target);
      if (answer == "silent") {
        // The connection is held without a reply until the client closes it or the server stops.
        while (!stop_ && !link.closed_by_peer(std::chrono::milliseconds(50))) {
        }
      } else if (!answer.empty()) {
        link.raw(answer);
      } else {
        // A request without Sec-WebSocket-Key is still upgraded, with the accept value computed
        // from "".
        auto key = h ? h->header("Sec-WebSocket-Key") : std::nullopt;
        link.raw(
            fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Accept: {}\r\n\r\n",
                        ws::accept_key(key.value_or(""))));
        // Bytes read past the head already belong to frames; feeding them first keeps a frame sent
        // right after the handshake.
        link.reader_.feed(std::string_view(head).substr(*end));
        script_(link);
      }
    }
    // TLS is shut down and freed before the socket is closed.
    if (link.ssl_) {
      SSL_shutdown(link.ssl_);
      SSL_free(link.ssl_);
    }
    ::close(fd);
  }
}

}  // namespace tav_test
