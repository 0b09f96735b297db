#pragma once
// A TCP proxy on loopback that holds every byte for a fixed time in each direction: a client
// behind it is that far away from the server (the server sees the proxy's 127.0.0.1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <utility>

namespace tav_test {

class DelayProxy {
 public:
  using Clock = std::chrono::steady_clock;

  // What the server sends, as it reaches the proxy (before it is held); called on a pump's thread.
  using Watch = std::function<void(std::string_view)>;

  // Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:`target`, `one_way` late, from
  // the local address `from` (an IPv4 address of loopback; the system's choice when empty).
  DelayProxy(uint16_t target, Clock::duration one_way, Watch watch = {}, std::string from = {})
      : target_(target), delay_(one_way), watch_(std::move(watch)), from_(std::move(from)) {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listen_, 64) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~DelayProxy() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
  }
  DelayProxy(const DelayProxy&) = delete;
  DelayProxy& operator=(const DelayProxy&) = delete;

  uint16_t port() const { return port_; }
  // While held, what clients send waits on the way (an operator farther away than the delay says,
  // for as long as a test needs); released, it goes on as it came.
  void hold(bool on) { hold_ = on; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(target_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sockaddr_in local{};
      local.sin_family = AF_INET;
      if (!from_.empty() && (inet_pton(AF_INET, from_.c_str(), &local.sin_addr) != 1 ||
                             bind(server, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
        ::close(client);
        ::close(server);
        continue;
      }
      if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      pumps_.emplace_back([this, client, server] { pump(client, server); });
    }
  }

  // Both directions of one connection; it ends when either side closes, or with the proxy.
  void pump(int a, int b) {
    struct Side {
      int from, to;
      std::deque<std::pair<Clock::time_point, std::string>> held;
      bool eof = false;
    } sides[2] = {{a, b, {}, false}, {b, a, {}, false}};
    char buf[65536];
    while (!stop_) {
      const auto now = Clock::now();
      bool over = false;
      for (auto& s : sides) {
        while (!s.held.empty() && s.held.front().first <= now && !(&s == &sides[0] && hold_)) {
          const std::string& bytes = s.held.front().second;
          if (::send(s.to, bytes.data(), bytes.size(), MSG_NOSIGNAL) != ssize_t(bytes.size())) over = true;
          s.held.pop_front();
        }
        if (s.eof && s.held.empty()) over = true;
      }
      if (over) break;
      pollfd p[2] = {{a, short(sides[0].eof ? 0 : POLLIN), 0}, {b, short(sides[1].eof ? 0 : POLLIN), 0}};
      poll(p, 2, 5);
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(sides[i].from, buf, sizeof buf, 0);
        if (n <= 0) {
          sides[i].eof = true;
          continue;
        }
        if (i == 1 && watch_) watch_(std::string_view(buf, size_t(n)));
        sides[i].held.emplace_back(Clock::now() + delay_, std::string(buf, size_t(n)));
      }
    }
    ::close(a);
    ::close(b);
  }

  uint16_t target_;
  Clock::duration delay_;
  Watch watch_;
  std::string from_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, hold_{false};
  std::thread acceptor_;
  std::list<std::thread> pumps_;  // touched by the acceptor only, joined after it
};

}  // namespace tav_test
