#pragma once
// A TCP relay on loopback between a program and tav-signal, as the network between them would be:
// it connects to the server from a chosen address (127.0.0.x), can hold what the program sends for
// a while (a server far away), and can make the program's "connect" one without a proof of the
// code (an older program, or a plain page, asking the old way).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tav_engine/common/json.h"
#include "tav_engine/signal/websocket.h"

namespace tav_test {

class Relay {
 public:
  struct Options {
    uint16_t to_port = 0;
    std::string from_ip = "127.0.0.1";   // the address the server sees
    std::chrono::milliseconds delay{0};  // what the program sends reaches the server this much later
    bool drop_share = false;             // "connect" without the share of a proof
  };

  explicit Relay(Options o) : o_(std::move(o)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_fd_, 64) == 0) {
      socklen_t len = sizeof a;
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~Relay() {
    stop_ = true;
    accepter_.join();
    ::close(listen_fd_);
    std::lock_guard lock(mu_);
    for (auto& l : links_) l->stop();
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

 private:
  using Clock = std::chrono::steady_clock;

  // One program's connection and its own to the server: a thread per direction.
  class Link {
   public:
    Link(int client, int server, const Options& o) : client_(client), server_(server), o_(o) {
      up_reader_ = std::thread([this] { read_up(); });
      up_writer_ = std::thread([this] { write_up(); });
      down_ = std::thread([this] { pump(server_, client_); });
    }
    void stop() {
      ::shutdown(client_, SHUT_RDWR);
      ::shutdown(server_, SHUT_RDWR);
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      cv_.notify_all();
      up_reader_.join();
      up_writer_.join();
      down_.join();
      ::close(client_);
      ::close(server_);
    }

   private:
    static bool send_all(int fd, std::string_view bytes) {
      while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(size_t(n));
      }
      return true;
    }
    static void pump(int from, int to) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(to, {buf, size_t(n)})) break;
      }
      ::shutdown(to, SHUT_WR);
    }
    // The program's bytes as the server is to see them.
    std::string rewrite(std::string_view in) {
      if (!o_.drop_share) return std::string(in);
      std::string out;
      if (head_.find("\r\n\r\n") == std::string::npos) {
        head_.append(in);
        size_t end = head_.find("\r\n\r\n");
        if (end == std::string::npos) return {};
        out = head_.substr(0, end + 4);
        in = std::string_view(head_).substr(end + 4);
      }
      reader_.feed(in);
      for (;;) {
        auto m = reader_.next();
        if (!m || !*m) break;
        auto& msg = **m;
        if (msg.op == tav_engine::signal::ws::Op::Text) {
          if (auto j = tav_engine::common::json_parse(msg.payload);
              j && j->is_object() && j->value("t", "") == "connect") {
            j->erase("share");
            msg.payload = tav_engine::common::json_dump(*j);
          }
        }
        out += tav_engine::signal::ws::encode_frame(msg.op, msg.payload, true);
      }
      return out;
    }
    void read_up() {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(client_, buf, sizeof buf, 0);
        std::lock_guard lock(mu_);
        if (n <= 0) {
          done_ = true;
        } else {
          queue_.emplace_back(Clock::now() + o_.delay, rewrite({buf, size_t(n)}));
        }
        cv_.notify_all();
        if (n <= 0) return;
      }
    }
    void write_up() {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return done_ || !queue_.empty(); });
        if (queue_.empty()) break;
        auto [at, bytes] = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(at);
        const bool sent = send_all(server_, bytes);
        lock.lock();
        if (!sent) break;
      }
      ::shutdown(server_, SHUT_WR);
    }

    int client_, server_;
    const Options& o_;
    std::string head_;
    tav_engine::signal::ws::Reader reader_{true};
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
    std::deque<std::pair<Clock::time_point, std::string>> queue_;
    std::thread up_reader_, up_writer_, down_;
  };

  int connect_server() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, o_.from_ip.c_str(), &local.sin_addr);
    server.sin_port = htons(o_.to_port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int server = connect_server();
      if (server < 0) {
        ::close(client);  // the server is away: the program learns it at once, as it would
        continue;
      }
      std::lock_guard lock(mu_);
      links_.push_back(std::make_unique<Link>(client, server, o_));
    }
  }

  Options o_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread accepter_;
};

}  // namespace tav_test
