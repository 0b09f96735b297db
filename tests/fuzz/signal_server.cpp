// What clients send the signalling server: a few connections open, each input chunk is one text
// message from one of them (or that connection closing), in any order.
#include <string>

#include "hub.h"
#include "input.h"

namespace {

struct Io final : tav_signal::HubIo {
  size_t sent = 0;
  void send_text(tav_signal::ConnId, std::string text) override { sent += text.size(); }
  void close(tav_signal::ConnId) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tav_signal::Settings settings = [] {
    tav_signal::Settings s;
    s.turn_secret = "fuzz";
    return s;
  }();
  tav_fuzz::Input in(data, size);
  Io io;
  tav_signal::Hub hub(settings, io);
  bool open[4] = {};
  while (!in.empty()) {
    const uint8_t pick = in.byte();
    const tav_signal::ConnId c = pick & 3;
    if (!open[c]) {
      hub.opened(c, c & 1 ? "192.0.2.1" : "2001:db8::/64");
      open[c] = true;
    }
    if (pick & 0x80) {
      hub.closed(c);
      open[c] = false;
    } else {
      hub.message(c, tav_fuzz::text(in.chunk()));
    }
  }
  for (tav_signal::ConnId c = 0; c < 4; ++c)
    if (open[c]) hub.closed(c);
  return 0;
}
