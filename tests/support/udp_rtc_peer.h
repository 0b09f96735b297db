#pragma once
// The C++ side of the browser tests: one Rtc on a UDP socket bound to 127.0.0.1, its output loop,
// the datagrams that come in, and the offer/answer exchange as lines on standard input and output:
//
//   offer    prints "OFFER <base64 sdp>", then reads "ANSWER <base64 sdp>"
//   answer   reads "OFFER <base64 sdp>", then prints "ANSWER <base64 sdp>"
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "tav_engine/common/base64.h"
#include "tav_rtc/rtc.h"

namespace tav_test {

class UdpRtcPeer {
 public:
  static tav_rtc::Instant now() { return std::chrono::steady_clock::now(); }

  // Binds the socket, makes the connection and gives it the socket's address as its candidate.
  static std::optional<UdpRtcPeer> open(const tav_rtc::Config& config = {}) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    UdpRtcPeer p(fd);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return std::nullopt;
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    auto local = tav_rtc::Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound));
    auto rtc = tav_rtc::Rtc::create(config, now());
    if (!local || !rtc) return std::nullopt;
    p.local = *local;
    p.rtc.emplace(std::move(*rtc));
    if (!p.rtc->add_local_candidate({tav_rtc::CandidateKind::Host, p.local, p.local})) return std::nullopt;
    return p;
  }

  UdpRtcPeer(UdpRtcPeer&& o) noexcept : rtc(std::move(o.rtc)), local(o.local), fd_(o.fd_) { o.fd_ = -1; }
  UdpRtcPeer& operator=(UdpRtcPeer&&) = delete;
  ~UdpRtcPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  int fd() const { return fd_; }

  // The offer/answer exchange of `mode` ("offer" or "answer"). 0 when negotiated; 1 when the
  // connection refused the peer's description ("RESULT <why>" printed); 2 on a broken line.
  int negotiate(const std::string& mode, const tav_rtc::OfferSpec& wanted) {
    std::string line;
    if (mode == "offer") {
      auto offer = rtc->create_offer(wanted);
      if (!offer) return 2;
      std::cout << "OFFER " << b64(offer->sdp) << std::endl;
      std::getline(std::cin, line);
      auto sdp = line.starts_with("ANSWER ") ? unb64(line.substr(7)) : std::nullopt;
      if (!sdp) return 2;
      if (auto r = rtc->accept_answer(std::move(offer->pending), *sdp); !r) {
        std::cout << "RESULT accept_answer: " << r.error() << std::endl;
        return 1;
      }
      return 0;
    }
    std::getline(std::cin, line);
    auto sdp = line.starts_with("OFFER ") ? unb64(line.substr(6)) : std::nullopt;
    if (!sdp) return 2;
    auto answer = rtc->accept_offer(*sdp);
    if (!answer) {
      std::cout << "RESULT accept_offer: " << answer.error() << std::endl;
      return 1;
    }
    std::cout << "ANSWER " << b64(answer->sdp) << std::endl;
    return 0;
  }

  // Sends what the connection has to send and hands its events to `on_event`, until it asks to be
  // woken; returns that instant. An error of the connection ends the process with 3.
  template <class OnEvent>
  tav_rtc::Instant drain(OnEvent&& on_event) {
    for (;;) {
      auto out = rtc->poll_output();
      if (!out) {
        std::fprintf(stderr, "peer: %s\n", out.error().c_str());
        std::exit(3);
      }
      if (auto* t = std::get_if<tav_rtc::Timeout>(&*out)) return t->at;
      if (auto* t = std::get_if<tav_rtc::Transmit>(&*out)) {
        sockaddr_storage ss;
        socklen_t len = t->destination.to_sockaddr(ss);
        sendto(fd_, t->bytes.data(), t->bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
        continue;
      }
      on_event(std::get<tav_rtc::Event>(*out));
    }
  }

  // Feeds every datagram waiting on the socket to the connection, draining after each. An input
  // the connection refuses ends the process with 3.
  template <class OnEvent>
  void receive(OnEvent&& on_event) {
    uint8_t buf[2048];
    for (;;) {
      sockaddr_storage from;
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) return;
      auto src = tav_rtc::Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!src) continue;
      tav_rtc::Datagram d{*src, local, {buf, size_t(n)}};
      if (!rtc->accepts(d)) continue;
      if (auto r = rtc->handle_input(now(), d); !r) {
        std::fprintf(stderr, "peer: %s\n", r.error().c_str());
        std::exit(3);
      }
      drain(on_event);
    }
  }

  std::optional<tav_rtc::Rtc> rtc;
  tav_rtc::Addr local;

 private:
  explicit UdpRtcPeer(int fd) : fd_(fd) {}

  static std::string b64(std::string_view s) {
    return tav_engine::common::b64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }
  static std::optional<std::string> unb64(std::string_view s) {
    auto b = tav_engine::common::b64_decode(s);
    if (!b) return std::nullopt;
    return std::string(b->begin(), b->end());
  }

  int fd_;
};

}  // namespace tav_test
