#pragma once
// One thread driving a crowd of plain WebSocket clients of the signalling server, each from a
// local address of its own (127.x.y.z) with at most one connection and one timer at a time: what
// thousands of strangers do at once, at the cost of one thread and their sockets. Connections are
// made without blocking, so a slow server holds up only the members that wait for it.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/websocket.h"

namespace tav_test {

namespace crowd_detail {
namespace sig = tav_engine::signal;
namespace ws = tav_engine::signal::ws;
using Clock = std::chrono::steady_clock;

class CrowdLoop;

// One member of a crowd. Every call, in either direction, happens on its loop's thread.
class CrowdMember {
 public:
  explicit CrowdMember(std::string ip) : ip_(std::move(ip)) {}
  virtual ~CrowdMember() { drop(); }
  CrowdMember(const CrowdMember&) = delete;
  CrowdMember& operator=(const CrowdMember&) = delete;

  const std::string& ip() const { return ip_; }

 protected:
  // What the loop tells it: once when the loop starts; when the time set with `wake_at` came; when
  // its connection is upgraded; each message of the server; when the connection ended by itself
  // (`opened`: after the upgrade; otherwise it never came up); when the descriptor it watches can
  // be read.
  virtual void on_start() = 0;
  virtual void on_timer() = 0;
  virtual void on_open() {}
  virtual void on_message(const sig::Sig&) {}
  virtual void on_end(bool /*opened*/) {}
  virtual void on_readable() {}

  // What it asks of the loop. `open` ends the connection it had (without `on_end`), as does
  // `close`; `wake_at` replaces its timer (Clock::time_point::max() for none); `watch` has the loop
  // tell it when `fd` (a descriptor it owns; -1 for none) can be read.
  void open();
  void close() { drop(); }
  void send(const tav_engine::common::Json& msg);
  void wake_at(Clock::time_point t);
  void watch(int fd);

 private:
  friend class CrowdLoop;
  enum class Phase { Connecting, Upgrading, Open };

  void drop();
  void fail();
  void want_out(bool on);
  void flush();
  void readable();
  void writable();
  void ended(bool opened);
  uint64_t tag(bool extra) const { return uint64_t(index_) << 32 | (conn_ & 0x7fffffffu) << 1 | extra; }

  std::string ip_;
  sockaddr_storage local_{};
  socklen_t local_len_ = 0;
  CrowdLoop* loop_ = nullptr;
  uint32_t index_ = 0;
  int fd_ = -1;
  uint32_t conn_ = 0;  // which connection epoll's events are about
  Phase phase_ = Phase::Connecting;
  bool out_on_ = false, failing_ = false;
  std::string head_, out_;
  ws::Reader reader_{false};
  uint64_t timer_ = 0;  // which timer of the loop's queue is this member's
  int watched_ = -1;
};

// Runs its members on a thread of its own until it is destroyed.
class CrowdLoop {
 public:
  // Every member connects to `server_ip`:`port`.
  CrowdLoop(uint16_t port, std::vector<std::unique_ptr<CrowdMember>> members,
            const std::string& server_ip = "127.0.0.1")
      : members_(std::move(members)) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* server = nullptr;
    if (getaddrinfo(server_ip.c_str(), std::to_string(port).c_str(), &hints, &server) == 0) {
      std::memcpy(&server_, server->ai_addr, server->ai_addrlen);
      server_len_ = server->ai_addrlen;
      freeaddrinfo(server);
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = ~uint64_t(0);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    for (size_t i = 0; i < members_.size(); ++i) {
      auto& m = *members_[i];
      m.loop_ = this;
      m.index_ = uint32_t(i);
      addrinfo* local = nullptr;
      if (getaddrinfo(m.ip_.c_str(), "0", &hints, &local) == 0) {
        std::memcpy(&m.local_, local->ai_addr, local->ai_addrlen);
        m.local_len_ = local->ai_addrlen;
        freeaddrinfo(local);
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~CrowdLoop() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t told = ::write(stop_, &one, sizeof one);
    thread_.join();
    members_.clear();
    ::close(stop_);
    ::close(epoll_);
  }
  CrowdLoop(const CrowdLoop&) = delete;
  CrowdLoop& operator=(const CrowdLoop&) = delete;

 private:
  friend class CrowdMember;
  struct Due {
    Clock::time_point at;
    uint32_t member;
    uint64_t timer;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void run() {
    for (auto& m : members_) m->on_start();
    std::vector<epoll_event> events(1024);
    for (;;) {
      // Members whose connection could not even be started hear of it first.
      while (!failed_.empty()) {
        auto [member, conn] = failed_.front();
        failed_.pop_front();
        auto& m = *members_[member];
        if (m.conn_ == conn && m.failing_) m.ended(false);
      }
      int timeout = -1;
      const auto now = Clock::now();
      while (!timers_.empty()) {
        const Due d = timers_.top();
        auto& m = *members_[d.member];
        if (m.timer_ != d.timer) {
          timers_.pop();
          continue;
        }
        if (d.at > now) {
          timeout = int(std::chrono::ceil<std::chrono::milliseconds>(d.at - now).count());
          break;
        }
        timers_.pop();
        m.timer_ = 0;
        m.on_timer();
      }
      if (!failed_.empty()) continue;
      const int n = epoll_wait(epoll_, events.data(), int(events.size()), timeout);
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == ~uint64_t(0)) return;
        auto& m = *members_[tag >> 32];
        if (tag & 1) {
          if (m.watched_ >= 0) m.on_readable();
          continue;
        }
        if (m.fd_ < 0 || m.tag(false) != tag) continue;  // a connection since ended
        if (events[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) m.writable();
        if (m.fd_ >= 0 && m.tag(false) == tag && (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)))
          m.readable();
      }
    }
  }

  std::vector<std::unique_ptr<CrowdMember>> members_;
  sockaddr_storage server_{};
  socklen_t server_len_ = 0;
  int epoll_ = -1, stop_ = -1;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> timers_;
  uint64_t next_timer_ = 1;
  std::deque<std::pair<uint32_t, uint32_t>> failed_;
  std::thread thread_;
};

inline void CrowdMember::open() {
  drop();
  ++conn_;
  phase_ = Phase::Connecting;
  head_.clear();
  out_.clear();
  reader_ = ws::Reader(false);
  const auto& server = loop_->server_;
  fd_ = socket(server.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return fail();
  // The port is chosen at connect, by the whole address pair: thousands of sources never run out
  // of ports.
  const int on = 1;
  setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
  bool ok = local_len_ > 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&local_), local_len_) == 0;
  if (ok)
    ok = connect(fd_, reinterpret_cast<const sockaddr*>(&server), loop_->server_len_) == 0 ||
         errno == EINPROGRESS;
  out_ =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: " +
      ws::new_client_key() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT;
  ev.data.u64 = tag(false);
  out_on_ = true;
  if (!ok || epoll_ctl(loop_->epoll_, EPOLL_CTL_ADD, fd_, &ev) != 0) fail();
}

// Reported as a connection that never came up, once the member's call has returned.
inline void CrowdMember::fail() {
  failing_ = true;
  loop_->failed_.emplace_back(index_, conn_);
}

inline void CrowdMember::drop() {
  if (fd_ >= 0) ::close(fd_);  // closing also takes it out of the loop's epoll
  fd_ = -1;
  out_.clear();
  out_on_ = false;
  failing_ = false;
}

inline void CrowdMember::send(const tav_engine::common::Json& msg) {
  if (fd_ < 0) return;
  out_ += ws::encode_frame(ws::Op::Text, sig::wire_text(msg), true);
  if (phase_ != Phase::Connecting) flush();
}

inline void CrowdMember::wake_at(Clock::time_point t) {
  if (t == Clock::time_point::max()) {
    timer_ = 0;
    return;
  }
  timer_ = loop_->next_timer_++;
  loop_->timers_.push({t, index_, timer_});
}

inline void CrowdMember::watch(int fd) {
  if (watched_ >= 0) epoll_ctl(loop_->epoll_, EPOLL_CTL_DEL, watched_, nullptr);
  watched_ = fd;
  if (fd < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = tag(true);
  epoll_ctl(loop_->epoll_, EPOLL_CTL_ADD, fd, &ev);
}

inline void CrowdMember::want_out(bool on) {
  if (on == out_on_) return;
  out_on_ = on;
  epoll_event ev{};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.u64 = tag(false);
  epoll_ctl(loop_->epoll_, EPOLL_CTL_MOD, fd_, &ev);
}

// Sends what it can of what waits; what the socket does not take now goes when it can.
inline void CrowdMember::flush() {
  while (!out_.empty()) {
    const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // A broken connection shows as its end when it is read.
      if (errno != EAGAIN && errno != EWOULDBLOCK) out_.clear();
      break;
    }
    out_.erase(0, size_t(n));
  }
  want_out(!out_.empty());
}

inline void CrowdMember::writable() {
  if (phase_ == Phase::Connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ended(false);
    phase_ = Phase::Upgrading;
  }
  flush();
}

inline void CrowdMember::readable() {
  const uint32_t conn = conn_;
  auto still = [&] { return fd_ >= 0 && conn_ == conn; };
  bool eof = false;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      eof = true;
      break;
    }
    std::string_view bytes(buf, size_t(n));
    if (phase_ != Phase::Open) {
      // The server's answer to the upgrade, then frames.
      head_.append(bytes);
      auto end = ws::head_end(head_);
      if (!end) {
        if (head_.size() > 65536) return ended(false);
        continue;
      }
      if (head_.find(" 101 ") == std::string::npos || head_.find(" 101 ") > head_.find("\r\n"))
        return ended(false);
      phase_ = Phase::Open;
      bytes = std::string_view(head_).substr(*end);
      reader_.feed(bytes);
      head_.clear();
      on_open();
      if (!still()) return;
    } else {
      reader_.feed(bytes);
    }
    for (;;) {
      auto m = reader_.next();
      if (!m) return ended(true);
      if (!*m) break;
      if ((*m)->op == ws::Op::Close) return ended(true);
      if ((*m)->op != ws::Op::Text) continue;
      if (auto s = sig::read_sig((*m)->payload)) on_message(*s);
      if (!still()) return;
    }
  }
  if (eof) ended(phase_ == Phase::Open);
}

inline void CrowdMember::ended(bool opened) {
  drop();
  on_end(opened);
}

}  // namespace crowd_detail

using crowd_detail::CrowdLoop;
using crowd_detail::CrowdMember;

}  // namespace tav_test
