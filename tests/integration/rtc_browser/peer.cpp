// The C++ side of the browser interop test: one Rtc on a UDP socket bound to 127.0.0.1.
//
//   rtc_browser_peer offer    prints "OFFER <base64 sdp>", then reads "ANSWER <base64 sdp>"
//   rtc_browser_peer answer   reads "OFFER <base64 sdp>", then prints "ANSWER <base64 sdp>"
//
// Once a channel opens it sends "tavro:<label>" (text) and a 100,000-byte binary pattern on it, and it
// echoes every message it receives, with its kind. On "DONE" from standard input it prints
// "RESULT ok" when both channels opened and each brought at least two messages, else "RESULT <why>",
// and exits. Diagnostics go to standard error.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "tav_engine/common/base64.h"
#include "tav_rtc/rtc.h"

using namespace tav_rtc;

namespace {

Instant now() {
  return std::chrono::steady_clock::now();
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

std::string b64(std::string_view s) {
  return tav_engine::common::b64_encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

std::optional<std::string> unb64(std::string_view s) {
  auto b = tav_engine::common::b64_decode(s);
  if (!b) return std::nullopt;
  return std::string(b->begin(), b->end());
}

struct Peer {
  Rtc rtc;
  int fd;
  Addr local;
  std::optional<PendingOffer> pending;
  std::map<ChannelId, std::string> labels;
  std::map<std::string, int> received;  // messages per label
  bool connected = false;
  std::string stdin_buf;

  void send(const Transmit& t) {
    sockaddr_storage ss;
    socklen_t len = t.destination.to_sockaddr(ss);
    sendto(fd, t.bytes.data(), t.bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
  }

  // Polls the connection until it asks to be woken; returns the wake-up instant.
  Instant drain() {
    for (;;) {
      auto out = rtc.poll_output();
      if (!out) {
        std::fprintf(stderr, "peer: %s\n", out.error().c_str());
        std::exit(3);
      }
      if (auto* t = std::get_if<Timeout>(&*out)) return t->at;
      if (auto* t = std::get_if<Transmit>(&*out)) {
        send(*t);
        continue;
      }
      on_event(std::get<Event>(*out));
    }
  }

  void on_event(const Event& e) {
    if (std::holds_alternative<Connected>(e)) {
      connected = true;
      std::fprintf(stderr, "peer: connected\n");
    } else if (auto* s = std::get_if<IceState>(&e)) {
      std::fprintf(stderr, "peer: ICE %s\n", std::string(ice_state_name(s->state)).c_str());
    } else if (auto* o = std::get_if<ChannelOpen>(&e)) {
      labels[o->id] = o->label;
      std::fprintf(stderr, "peer: channel %u \"%s\" open\n", o->id, o->label.c_str());
      std::string hello = "tavro:" + o->label;
      auto w1 =
          rtc.channel_write(o->id, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, false);
      auto w2 = rtc.channel_write(o->id, pattern(100000), true);
      if (!w1 || !w2) std::fprintf(stderr, "peer: write refused\n");
    } else if (auto* d = std::get_if<ChannelData>(&e)) {
      auto& label = labels[d->id];
      ++received[label];
      std::fprintf(stderr, "peer: %s message of %zu bytes (%s)\n", label.c_str(), d->data.size(),
                   d->binary ? "binary" : "text");
      if (!rtc.channel_write(d->id, d->data, d->binary)) std::fprintf(stderr, "peer: echo refused\n");
    }
  }

  std::string verdict() const {
    if (!connected) return "not connected";
    for (const char* label : {"meta", "clip"}) {
      auto it = received.find(label);
      if (it == received.end()) return std::string("nothing on ") + label;
      if (it->second < 2) return std::string("too little on ") + label;
    }
    return "ok";
  }
};

// Reads one line from standard input (blocking; used only before the connection runs).
std::string read_line() {
  std::string line;
  if (!std::getline(std::cin, line)) return "";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::string mode = argv[1];
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) return 2;
  sockaddr_storage bound{};
  socklen_t slen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &slen);
  Addr local = *Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&bound));

  auto rtc = Rtc::create({}, now());
  if (!rtc) return 2;
  Peer p{std::move(*rtc), fd, local};
  if (auto c = p.rtc.add_local_candidate({CandidateKind::Host, local, local}); !c) return 2;

  if (mode == "offer") {
    auto offer = p.rtc.create_offer(default_offer_spec());
    if (!offer) return 2;
    std::cout << "OFFER " << b64(offer->sdp) << std::endl;
    std::string line = read_line();
    auto sdp = line.starts_with("ANSWER ") ? unb64(line.substr(7)) : std::nullopt;
    if (!sdp) return 2;
    if (auto r = p.rtc.accept_answer(std::move(offer->pending), *sdp); !r) {
      std::fprintf(stderr, "peer: accept_answer: %s\n", r.error().c_str());
      std::cout << "RESULT accept_answer failed" << std::endl;
      return 1;
    }
  } else {
    std::string line = read_line();
    auto sdp = line.starts_with("OFFER ") ? unb64(line.substr(6)) : std::nullopt;
    if (!sdp) return 2;
    auto answer = p.rtc.accept_offer(*sdp);
    if (!answer) {
      std::fprintf(stderr, "peer: accept_offer: %s\n", answer.error().c_str());
      std::cout << "RESULT accept_offer failed" << std::endl;
      return 1;
    }
    std::cout << "ANSWER " << b64(answer->sdp) << std::endl;
  }

  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> buf(2048);
  for (;;) {
    Instant wake = p.drain();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now()).count();
    pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, 2, static_cast<int>(std::clamp<long long>(wait + 1, 0, 1000)));
    if (fds[1].revents) {
      char c[256];
      ssize_t n = read(0, c, sizeof c);
      if (n <= 0) return 1;  // the driver went away
      p.stdin_buf.append(c, static_cast<size_t>(n));
      if (p.stdin_buf.find("DONE") != std::string::npos) {
        std::cout << "RESULT " << p.verdict() << std::endl;
        return p.verdict() == "ok" ? 0 : 1;
      }
    }
    for (;;) {
      sockaddr_storage from;
      socklen_t flen = sizeof from;
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      auto src = Addr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!src) continue;
      Datagram d{*src, local, {buf.data(), static_cast<size_t>(n)}};
      if (!p.rtc.accepts(d)) continue;
      if (auto r = p.rtc.handle_input(now(), d); !r) {
        std::fprintf(stderr, "peer: %s\n", r.error().c_str());
        return 3;
      }
      p.drain();
    }
    if (now() >= wake) (void)p.rtc.handle_timeout(now());
  }
}
