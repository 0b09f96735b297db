/*
 * Opens the signalling connection and moves bytes over it. tcp_connect resolves the host and tries
 * each address under one deadline, then Conn::open adds TLS with certificate and host checks.
 * read_some, write_all and wait serve the pump thread through blocking calls bounded by socket
 * time-outs. Wake wraps an eventfd that wait polls next to the socket, so another thread can rouse
 * a sleeping pump. SigpipeGuard keeps a write to a closed peer from raising SIGPIPE in the calling
 * thread and restores the mask afterwards.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tav_engine/common/sys_error.h"

namespace tav_engine::signal {
namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so a later call never reports stale
// entries. With an empty queue it falls back to a generic text.
std::string ssl_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "ошибка TLS";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Why the server's certificate was refused: the common reasons in the user's words, the library's
// own text for the rest.
std::string certificate_refusal(long verify) {
  switch (verify) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "он выдан для другого имени сервера";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "он выдан для другого адреса сервера";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "срок его действия истёк";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "срок его действия ещё не начался (проверьте часы компьютера)";
    // These three verify codes all mean the chain could not be completed, so they share one
    // message.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "его выдал неизвестный удостоверяющий центр";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "он самоподписанный";
    default:
      return X509_verify_cert_error_string(verify);
  }
}

// A zero SO_RCVTIMEO or SO_SNDTIMEO means wait forever, so anything below 1 ms, including a
// deadline already past, becomes 1 ms. For example, 1500 ms gives 1 s and 500000 µs.
timeval to_timeval(std::chrono::milliseconds ms) {
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  return timeval{static_cast<time_t>(ms.count() / 1000),
                 static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Goes negative once the deadline has passed, and callers test count() <= 0.
std::chrono::milliseconds left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Decides between IP-address checking and SNI with host-name checking in Conn::open.
bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Tries the resolved addresses in order, each with a non-blocking connect that poll bounds by the
// shared deadline. The first to connect is returned in blocking mode with Nagle off. A failed
// address is closed and its error kept for the final message.
Result<int> tcp_connect(const std::string& host, uint16_t port, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return fail(fmt::format("имя {} не найдено: {}", host, common::resolver_text(rc)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
  std::string last = "нет адресов";
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = common::sys_text(errno);
      continue;
    }
    int err = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        auto ms = left(deadline).count();
        int n = ms > 0 ? poll(&p, 1, int(ms)) : 0;
        // A time-out ends the whole attempt: later addresses share the expired deadline and are
        // not tried.
        if (n == 0) {
          ::close(fd);
          return fail("время подключения истекло");
        }
        // The outcome of a finished connect is read from SO_ERROR; if poll itself failed, poll's
        // errno is used instead.
        socklen_t len = sizeof err;
        if (n < 0)
          err = errno;
        else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
          err = errno;
      }
    }
    if (err == 0) {
      int flags = fcntl(fd, F_GETFL);
      // Blocking mode is restored because later reads and writes are bounded by the time-outs that
      // set_timeouts puts on the socket.
      fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    last = common::sys_text(err);
    ::close(fd);
  }
  return fail("не удалось подключиться: " + last);
}

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

// Blocks SIGPIPE for this thread only and records whether it was already blocked or pending, so
// the destructor undoes only what this guard caused.
SigpipeGuard::SigpipeGuard() {
  sigset_t pipe, old, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pending);
  was_pending_ = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &old);
  was_blocked_ = sigismember(&old, SIGPIPE);
}

SigpipeGuard::~SigpipeGuard() {
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // A SIGPIPE raised while the guard held the mask is consumed with a zero-wait sigtimedwait, so
  // unblocking does not deliver it. One that was pending before the guard is left alone.
  if (!was_pending_) {
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&pipe, nullptr, &zero);
    }
  }
  if (!was_blocked_) pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

Result<Conn> Conn::open(const std::string& host, uint16_t port, bool tls, const std::string& extra_ca_file,
                        Clock::time_point deadline) {
  auto fd = tcp_connect(host, port, deadline);
  if (!fd) return fail(fd.error());
  Conn c;
  c.fd_ = *fd;
  if (!tls) return c;

  // Clears older errors so that ssl_error_text reports what this setup caused.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return fail("TLS: " + ssl_error_text());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The system's trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured as usual).
  SSL_CTX_set_default_verify_paths(ctx.get());
  if (!extra_ca_file.empty() && SSL_CTX_load_verify_locations(ctx.get(), extra_ca_file.c_str(), nullptr) != 1)
    return fail("TLS: не удалось прочитать сертификаты " + extra_ca_file + ": " + ssl_error_text());
  c.ssl_.reset(SSL_new(ctx.get()));
  if (!c.ssl_) return fail("TLS: " + ssl_error_text());
  SSL* ssl = c.ssl_.get();
  SSL_set_fd(ssl, c.fd_);
  // An IP literal is checked against the certificate's address entries and gets no SNI. A name is
  // sent as SNI and checked as the host name.
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  for (;;) {
    auto remaining = left(deadline);
    if (remaining.count() <= 0) return fail("TLS: время ожидания истекло");
    c.set_timeouts(remaining, remaining);
    int r = SSL_connect(ssl);
    if (r == 1) break;
    int e = SSL_get_error(ssl, r);
    // The socket blocks, so WANT_READ or WANT_WRITE together with EAGAIN means a socket time-out
    // ran out. The loop sets the time-outs to what is left and tries again.
    if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && (errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    // A failed certificate check is reported ahead of the generic errors.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return fail("сертификат сервера не принят: " + certificate_refusal(verify));
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return fail("TLS: соединение прервано" + (errno ? ": " + common::sys_text(errno) : std::string()));
    return fail("TLS: " + ssl_error_text());
  }
  return c;
}

// Moves take the descriptor and the SSL object and leave -1 behind, so only one Conn closes them.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), ssl_(std::move(o.ssl_)) {
  o.fd_ = -1;
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    // The SSL object is freed before its descriptor is closed, both here and in the destructor.
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    ssl_ = std::move(o.ssl_);
    o.fd_ = -1;
  }
  return *this;
}

Conn::~Conn() {
  ssl_.reset();
  if (fd_ >= 0) ::close(fd_);
}

// These time-outs are set on the raw socket, so they also bound each recv and send that OpenSSL
// makes.
void Conn::set_timeouts(std::chrono::milliseconds read, std::chrono::milliseconds write) {
  timeval r = to_timeval(read), w = to_timeval(write);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// TLS bytes already buffered count as readable, since poll cannot see them. Otherwise the socket,
// plus the eventfd when wake_fd is valid, is polled with the time-out clamped to 0 through 24
// hours.
Conn::Ready Conn::wait(int wake_fd, std::chrono::milliseconds timeout) {
  if (ssl_ && SSL_pending(ssl_.get()) > 0) return Ready::Readable;
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  int ms = int(std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 24 * 3600 * 1000));
  int n = ::poll(p, wake_fd >= 0 ? 2 : 1, ms);
  if (n <= 0) return Ready::TimedOut;  // EINTR counts as a time-out: the caller looks again
  // A readable (or closed, or broken) socket goes first: the read reports what happened.
  if (p[0].revents) return Ready::Readable;
  return Ready::Woken;
}

// Returns 0 for "nothing yet": a time-out, an interruption, or an incomplete TLS record. A
// positive count means data, and an error means the peer closed or the connection broke. Callers
// must treat 0 as "look again", never as end of stream.
Result<size_t> Conn::read_some(char* buf, size_t cap) {
  if (!ssl_) {
    ssize_t n = ::recv(fd_, buf, cap, 0);
    if (n > 0) return size_t(n);
    if (n == 0) return fail("соединение закрыто без кадра закрытия");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t(0);
    return fail(common::sys_text(errno));
  }
  ERR_clear_error();
  errno = 0;
  // SSL_read takes an int, so each request is capped at 2^30 bytes.
  int n = SSL_read(ssl_.get(), buf, int(std::min<size_t>(cap, 1 << 30)));
  if (n > 0) return size_t(n);
  int e = SSL_get_error(ssl_.get(), n);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return size_t(0);
  if (e == SSL_ERROR_ZERO_RETURN) return fail("соединение закрыто без кадра закрытия");
  if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return size_t(0);
    return fail(errno ? common::sys_text(errno) : "соединение закрыто без кадра закрытия");
  }
  return fail("TLS: " + ssl_error_text());
}

// Loops until every byte is out. A send time-out is reported as no progress instead of being
// retried, so a stuck peer ends the write. Plain sends use MSG_NOSIGNAL.
Result<void> Conn::write_all(std::string_view data) {
  while (!data.empty()) {
    if (!ssl_) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("запись не продвигается");
        return fail(common::sys_text(errno));
      }
      data.remove_prefix(size_t(n));
      continue;
    }
    ERR_clear_error();
    errno = 0;
    size_t written = 0;
    // A partial write only drops the bytes that went out, and the loop goes on with the rest.
    int r = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
    if (r == 1) {
      data.remove_prefix(written);
      continue;
    }
    int e = SSL_get_error(ssl_.get(), r);
    if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) return fail("запись не продвигается");
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
      return fail(errno ? common::sys_text(errno) : "соединение закрыто");
    return fail("TLS: " + ssl_error_text());
  }
  return {};
}

// If the eventfd cannot be made, fd_ stays negative and wake and clear do nothing. The pump then
// caps its waits at its read slice.
Wake::Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds one to the eventfd counter, which makes it readable. Several wakes before a clear merge
// into one.
void Wake::wake() const {
  uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

// One read resets the counter to zero. With nothing pending, the read returns at once because the
// descriptor is non-blocking.
void Wake::clear() const {
  uint64_t n;
  if (fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
}

}  // namespace tav_engine::signal
