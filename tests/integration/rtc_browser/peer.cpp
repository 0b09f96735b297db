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
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "support/udp_rtc_peer.h"

using namespace tav_rtc;

namespace {

using tav_test::UdpRtcPeer;
Instant now() {
  return UdpRtcPeer::now();
}

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

struct Peer {
  explicit Peer(UdpRtcPeer n) : net(std::move(n)) {}
  UdpRtcPeer net;
  Rtc& rtc = *net.rtc;
  std::map<ChannelId, std::string> labels;
  std::map<std::string, int> received;  // messages per label
  bool connected = false;
  std::string stdin_buf;

  auto handler() {
    return [this](const Event& e) { on_event(e); };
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto net = UdpRtcPeer::open();
  if (!net) return 2;
  Peer p(std::move(*net));
  if (int r = p.net.negotiate(argv[1], default_offer_spec()); r != 0) return r;

  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  for (;;) {
    Instant wake = p.net.drain(p.handler());
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now()).count();
    pollfd fds[2] = {{p.net.fd(), POLLIN, 0}, {0, POLLIN, 0}};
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
    p.net.receive(p.handler());
    if (now() >= wake) (void)p.rtc.handle_timeout(now());
  }
}
