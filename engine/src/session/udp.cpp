/*
 * Creates the session's IPv4 UDP socket, finds the local address the system would use toward a
 * remote, and runs a thread that reads datagrams and queues them as events. The receiver reads
 * through a duplicate of the socket's descriptor with a one-second read time-out, so it keeps
 * checking its stop flag between reads. Its destructor sets the flag, shuts the socket down to
 * wake a blocked read, joins the thread and only then closes the duplicate. Sending goes through
 * the socket's own descriptor.
 */
#include "udp.h"

#include "tav_engine/common/diag.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/net/datagrams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tav_engine {

// Binds to port 0 on every local address, so the system picks the port; port() reads it back
// afterwards.
Result<UdpSocket> UdpSocket::bind_any() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(common::sys_text(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::string e = common::sys_text(errno);
    ::close(fd);
    return fail(e);
  }
  // Room for bursts of video packets while the loop is busy.
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return UdpSocket(fd);
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<uint16_t> UdpSocket::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(common::sys_text(errno));
  return ntohs(a.sin_port);
}

bool UdpSocket::send_to(const tav_rtc::Addr& dest, std::span<const uint8_t> bytes) const {
  sockaddr_storage ss;
  socklen_t len = dest.to_sockaddr(ss);
  // IPv6 destinations return false without sending. An interrupted send is retried, and any other
  // error returns false.
  if (dest.v6) return false;  // the socket is IPv4
  for (;;) {
    ssize_t n =
        ::sendto(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// A zero timeval removes the receive time-out, so blocking reads on this socket wait until data
// arrives.
void UdpSocket::clear_timeout() const {
  timeval tv{};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Result<tav_rtc::Addr> local_address_towards(const tav_rtc::Addr& remote) {
  int fd = ::socket(remote.v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(common::sys_text(errno));
  sockaddr_storage ss;
  socklen_t len = remote.to_sockaddr(ss);
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  // Connecting a UDP socket sends nothing: it only picks a route, and getsockname then yields the
  // source address the system would use toward that destination.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    std::string e = common::sys_text(errno);
    ::close(fd);
    return fail(e);
  }
  ::close(fd);
  auto a = tav_rtc::Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!a) return fail("неизвестный вид адреса");
  return *a;
}

Result<std::unique_ptr<UdpReceiver>> UdpReceiver::start(const UdpSocket& socket, EvSender events) {
  int fd = ::fcntl(socket.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(common::sys_text(errno));
  timeval tv{1, 0};
  // Socket options belong to the socket, not the descriptor, so this one-second time-out also
  // holds for reads through the original descriptor.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::unique_ptr<UdpReceiver> r(new UdpReceiver);
  r->fd_ = fd;
  r->thread_ = std::thread([fd, stop = &r->stop_, dropped = &r->dropped_, events = std::move(events)] {
    // Datagrams longer than 2048 bytes are dropped whole: a partial datagram is garbage. Only this
    // thread reads the socket from now on, and it splits runs that arrive coalesced again.
    net::RecvBatch batch(2048, net::receive_coalesced(fd));
    while (!stop->load()) {
      if (!batch.read(fd)) {
        // Time-outs, interruptions and the system's reports of unreachable earlier destinations
        // are no reason to stop reading.
        const int e = batch.last_errno();
        if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNREFUSED || e == EHOSTUNREACH ||
            e == ENETUNREACH)
          continue;
        break;
      }
      if (stop->load()) break;
      for (const auto& d : batch.datagrams()) {
        // At MAX_QUEUED waiting events the datagram is dropped and counted for the destructor's
        // report; Gone means nobody receives events any more, so the thread ends.
        const Sent sent =
            events.send_bounded(Ev{Ev::Udp{Bytes(d.bytes.begin(), d.bytes.end()), d.source}}, MAX_QUEUED);
        if (sent == Sent::Gone) return;
        if (sent == Sent::Full) dropped->fetch_add(1);
      }
    }
  });
  return r;
}

UdpReceiver::~UdpReceiver() {
  // The flag is set before the shutdown so the woken thread stops. The close comes after the join,
  // so the thread never reads a closed or reused descriptor.
  stop_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // wakes a blocked read at once
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (dropped_ > 0)
    common::diagf("входящих пакетов выброшено при переполненной очереди: {}", dropped_.load());
}

}  // namespace tav_engine
