// The media a peer sends once SRTP stands: RTP for a video (H.264) and an audio (Opus) track and
// RTCP, in any order and at any pace, into a receiving and sending session. Each step of the input
// is one packet: either a header built from its bytes (so that the input reaches the depacketizers)
// or raw bytes as the packet; both are protected with the peer's SRTP keys first, since anything
// else is dropped before it is read. Every access unit handed on is whole Annex B.
//
// The peer's side is the harness's own SRTP sender (made once, its stream state per input): a
// libsrtp context per input cost more than the rest of the work. The replay protects every packet
// with the program's Srtp as well and requires the same bytes.
#include <cstdlib>

#include "input.h"
#include "srtp_sender.h"
#include "tav_rtc/rtp/packet.h"
#include "tav_rtc/rtp/session.h"
#include "tav_rtc/rtp/srtp.h"

using namespace tav_rtc::rtp;
using namespace std::chrono_literals;

namespace {

SrtpKeys keys(bool peer) {
  std::vector<uint8_t> k1(16, 1), s1(14, 2), k2(16, 3), s2(14, 4);
  return peer ? SrtpKeys{SrtpProfile::Aes128CmSha1_80, k1, s1, k2, s2}
              : SrtpKeys{SrtpProfile::Aes128CmSha1_80, k2, s2, k1, s1};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_rtc::Instant now{std::chrono::seconds(50)};
  SessionConfig config;
  config.tracks = {{"0", tav_rtc::MediaKind::Video, true, true, 1111, {102}, {}, true},
                   {"1", tav_rtc::MediaKind::Audio, true, true, 2222, {111}, {}, false}};
  config.mid_extension = 4;
  config.cname = "us";
  config.video_reorder_depth = 4;
  // libsrtp's crypto back end (NSS) loads its module with the first context and unloads it with the
  // last: one context kept for the whole run makes every later one cheap.
  static const auto resident = Srtp::create(keys(true));
  static tav_fuzz::SrtpSender sender(keys(true).local_key, keys(true).local_salt);
  tav_fuzz::SrtpSender::Streams sent;
  auto session = Session::create(config, keys(false), now);
  if (!session) std::abort();
#ifndef TAV_FUZZING
  auto peer = Srtp::create(keys(true));
  if (!peer) std::abort();
#endif
  const auto protect = [&](std::vector<uint8_t>& packet, bool rtcp) {
#ifndef TAV_FUZZING
    std::vector<uint8_t> theirs = packet;
    const bool ok = rtcp ? peer->protect_rtcp(theirs).has_value() : peer->protect_rtp(theirs).has_value();
#endif
    const bool done = rtcp ? sender.protect_rtcp(sent, packet) : sender.protect_rtp(sent, packet);
#ifndef TAV_FUZZING
    if (done != ok || (done && packet != theirs)) std::abort();
#endif
    return done;
  };
  tav_fuzz::Input in(data, size);
  uint16_t seq[2] = {100, 200};
  uint32_t ts[2] = {9000, 48000};
  while (!in.empty()) {
    const uint8_t step = in.byte();
    now += std::chrono::milliseconds(step >> 3);
    std::vector<uint8_t> packet;
    bool rtcp = false;
    if (step & 1) {  // raw bytes
      auto raw = in.chunk();
      packet.assign(raw.begin(), raw.end());
      rtcp = packet.size() > 1 && packet[1] >= 192 && packet[1] <= 223;
    } else {
      const int audio = (step >> 1) & 1;
      Header h;
      h.payload_type = audio ? 111 : 102;
      h.marker = (step >> 2) & 1;
      seq[audio] = static_cast<uint16_t>(seq[audio] + 1 + (in.byte() & 3));
      ts[audio] += audio ? 960 : (in.byte() & 1) * 3000;
      h.sequence = seq[audio];
      h.timestamp = ts[audio];
      h.ssrc = audio ? 0xA0D10 : 0x51DE0;
      h.extensions.push_back({4, {static_cast<uint8_t>(audio ? '1' : '0')}});
      packet = write(h, in.chunk());
    }
    if (packet.size() < 12) continue;
    if (!protect(packet, rtcp)) continue;
    if (rtcp)
      session->handle_rtcp(now, packet);
    else
      session->handle_rtp(now, packet);
    if (auto t = session->poll_timeout(); t && *t <= now) session->handle_timeout(now);
    while (session->poll_transmit()) {
    }
    while (auto e = session->poll_event()) {
      if (auto* r = std::get_if<Received>(&*e); r && r->mid == "0" && !r->data.empty()) {
        if (r->data.size() < 5 || r->data[0] != 0 || r->data[1] != 0 || r->data[2] != 0 || r->data[3] != 1)
          std::abort();
      }
    }
  }
  return 0;
}
