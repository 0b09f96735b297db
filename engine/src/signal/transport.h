#pragma once
// A blocking TCP connection, optionally under TLS, with per-call time-outs: the byte stream
// beneath the client's WebSocket.
#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tav_engine/result.h"

namespace tav_engine::signal {

using Clock = std::chrono::steady_clock;

// Keeps SIGPIPE from ending the process when a write meets a closed connection: blocked on this
// thread while the guard lives, and a SIGPIPE raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  bool was_pending_ = false;
  bool was_blocked_ = false;
};

// A wake-up for a thread that waits in `Conn::wait`: an eventfd that `wake` makes readable and
// `clear` empties.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void wake() const;
  void clear() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class Conn {
 public:
  // Opens TCP (the first resolved address that accepts) and, when `tls`, the TLS session with the
  // certificate checked against the system's roots (and `extra_ca_file`) and `host`.
  static Result<Conn> open(const std::string& host, uint16_t port, bool tls, const std::string& extra_ca_file,
                           Clock::time_point deadline);
  Conn() = default;
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&& o) noexcept;
  ~Conn();

  // Limits each read and write call of the socket beneath.
  void set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write);
  // Some bytes (> 0), or 0 when the read time-out passed without data; an error text on a closed
  // or broken connection.
  Result<size_t> read_some(char* buf, size_t cap);
  Result<void> write_all(std::string_view data);

  enum class Ready { Readable, Woken, TimedOut };
  // Waits, without a time slice of its own, until the connection has bytes to read (TLS bytes
  // already decrypted count), `wake_fd` becomes readable, or `timeout` passes.
  Ready wait(int wake_fd, std::chrono::milliseconds timeout);

 private:
  struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  int fd_ = -1;
  std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace tav_engine::signal
