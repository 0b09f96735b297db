// The C++ side of the browser media test: one Rtc on a UDP socket bound to 127.0.0.1 that sends
// H.264 (our encoder's units) and Opus (a tone), and decodes the H.264 the browser sends.
//
//   rtc_media_peer offer    prints "OFFER <base64 sdp>", then reads "ANSWER <base64 sdp>"
//   rtc_media_peer answer   reads "OFFER <base64 sdp>", then prints "ANSWER <base64 sdp>"
//
// Its video starts with a unit that is not a keyframe, so the browser must ask for one. One second
// after the browser's first keyframe it asks the browser for another with a PLI. It prints "RESULT ok"
// as soon as both channels opened, the browser's video arrived as whole units that our decoder turned
// into pictures, our PLI brought a keyframe, the browser's request for one arrived and a second of the
// browser's Opus decoded to sound, every packet of it; on "DONE" from standard input it prints
// "RESULT <why not>" instead. On "QUIET" it stops sending sound and prints "QUIET <packets sent>", so
// that the browser can account for every one of them.
// Diagnostics go to standard error.
#include <fcntl.h>
#include <opus.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <set>
#include <string>

#include "support/udp_rtc_peer.h"
#include "tav_engine/audio/packetizer.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/win/decoder.h"
#include "tav_rtc/rtc.h"
#include "unit/rtp/h264_units.h"

using namespace tav_rtc;
using namespace std::chrono_literals;

namespace {

using tav_test::UdpRtcPeer;
Instant now() {
  return UdpRtcPeer::now();
}

struct Peer {
  explicit Peer(UdpRtcPeer n) : net(std::move(n)) {}
  UdpRtcPeer net;
  Rtc& rtc = *net.rtc;
  std::vector<tav_test::H264Unit> units = tav_test::encode_units(320, 240, 60, 30, 600'000);
  std::unique_ptr<tav_engine::audio::BlockEncoder> opus;
  std::shared_ptr<tav_engine::win::DecodedList> decoded = std::make_shared<tav_engine::win::DecodedList>();
  tav_engine::win::Decoder decoder{decoded};
  std::optional<Mid> video_mid, audio_mid;
  std::set<std::string> open_channels;
  bool connected = false;
  // Our stream starts with a unit that is not a keyframe: the browser cannot decode it and asks for a
  // keyframe, which must reach us as a KeyframeRequest.
  size_t next_unit = 1, units_received = 0, keyframes_received = 0, keyframe_requests = 0;
  size_t keyframes_before_pli = 0;
  uint32_t video_time = 0, audio_time = 0;
  Instant next_video{}, next_audio{};
  std::optional<Instant> pli_at;
  bool pli_sent = false;
  double phase = 0;
  // The browser's sound, decoded here: samples per channel and their summed square.
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> opus_in{nullptr, opus_decoder_destroy};
  size_t audio_samples = 0, audio_packets = 0, audio_undecoded = 0, audio_sent = 0;
  bool quiet = false;
  double audio_energy = 0;

  auto handler() {
    return [this](Event& e) { on_event(e); };
  }

  void on_event(Event& e) {
    if (std::holds_alternative<Connected>(e)) {
      connected = true;
      next_video = next_audio = now();
      std::fprintf(stderr, "peer: connected\n");
    } else if (auto* m = std::get_if<MediaAdded>(&e)) {
      (m->kind == MediaKind::Video ? video_mid : audio_mid) = m->mid;
      std::fprintf(stderr, "peer: media %s %s direction %d\n", m->mid.c_str(),
                   m->kind == MediaKind::Video ? "video" : "audio", int(m->direction));
    } else if (auto* o = std::get_if<ChannelOpen>(&e)) {
      open_channels.insert(o->label);
    } else if (auto* d = std::get_if<MediaData>(&e)) {
      if (d->mid == audio_mid) return decode_audio(d->data);
      if (d->mid != video_mid) return;
      ++units_received;
      keyframes_received += d->keyframe;
      if (d->keyframe && !pli_at) pli_at = now() + 1s;
      if (!d->contiguous || (d->keyframe == false && keyframes_received == 0))
        (void)rtc.request_keyframe(d->mid, KeyframeKind::Pli);
      decoder.decode(d->data, d->rtp_time, tav_engine::common::now_us());
    } else if (std::holds_alternative<KeyframeRequest>(e)) {
      ++keyframe_requests;
      next_unit = next_unit < 30 ? 30 : 0;  // on to the next keyframe of the loop
    } else if (auto* s = std::get_if<MediaIngressStats>(&e)) {
      std::fprintf(stderr, "peer: stats %s rtt %.1f ms loss %.3f nacks %llu plis %llu\n", s->mid.c_str(),
                   s->rtt_ms.value_or(-1), s->loss.value_or(-1), (unsigned long long)s->nacks,
                   (unsigned long long)s->plis);
    }
  }

  void decode_audio(std::span<const uint8_t> packet) {
    if (!opus_in) {
      int err = 0;
      opus_in.reset(opus_decoder_create(48000, 2, &err));
      if (err != OPUS_OK) return;
    }
    std::vector<float> pcm(2 * 5760);
    const int n = opus_decode_float(opus_in.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                    pcm.data(), 5760, 0);
    ++audio_packets;
    if (n <= 0) {
      ++audio_undecoded;
      return;
    }
    audio_samples += static_cast<size_t>(n);
    for (int i = 0; i < 2 * n; ++i) audio_energy += double(pcm[size_t(i)]) * pcm[size_t(i)];
  }

  // Writes the media that is due.
  void pace() {
    if (!connected) return;
    Instant t = now();
    if (pli_at && !pli_sent && t >= *pli_at && video_mid) {
      pli_sent = true;
      keyframes_before_pli = keyframes_received;
      if (auto r = rtc.request_keyframe(*video_mid, KeyframeKind::Pli); !r)
        std::fprintf(stderr, "peer: keyframe request: %s\n", r.error().c_str());
    }
    if (video_mid && t >= next_video) {
      if (auto pt = rtc.payload_type(*video_mid, "H264")) {
        if (auto r = rtc.write_media(*video_mid, *pt, t, video_time, units[next_unit].data); !r)
          std::fprintf(stderr, "peer: video write: %s\n", r.error().c_str());
        next_unit = (next_unit + 1) % units.size();
      }
      video_time += 3000;
      next_video += 33ms;
    }
    if (audio_mid && !quiet && t >= next_audio) {
      if (auto pt = rtc.payload_type(*audio_mid, "opus")) {
        std::vector<float> block(1920);
        for (size_t i = 0; i < 960; ++i, phase += 2 * M_PI * 440 / 48000)
          block[2 * i] = block[2 * i + 1] = float(0.3 * std::sin(phase));
        std::vector<uint8_t> packet(1500);
        if (auto n = opus->encode(block, packet)) {
          packet.resize(*n);
          if (auto r = rtc.write_media(*audio_mid, *pt, t, audio_time, packet); !r)
            std::fprintf(stderr, "peer: audio write: %s\n", r.error().c_str());
          else
            ++audio_sent;
        }
      }
      audio_time += 960;
      next_audio += 20ms;
    }
  }

  std::string verdict() const {
    if (!connected) return "not connected";
    if (open_channels.size() < 2) return "channels did not open";
    if (units_received < 10) return "too few video units from the browser: " + std::to_string(units_received);
    if (keyframes_received == 0) return "no keyframe from the browser";
    if (!pli_sent || keyframes_received <= keyframes_before_pli) return "no keyframe after our PLI";
    if (keyframe_requests == 0) return "the browser's keyframe request did not arrive";
    size_t pictures = 0;
    {
      std::lock_guard lock(decoded->mu);
      pictures = decoded->items.size();
    }
    if (pictures < 5) return "too few decoded pictures: " + std::to_string(pictures);
    if (audio_samples < 48000)
      return "less than a second of the browser's sound decoded: " + std::to_string(audio_samples);
    if (!(audio_energy > 0)) return "the browser's sound decoded to silence";
    if (audio_undecoded > 0)
      return std::to_string(audio_undecoded) + " of " + std::to_string(audio_packets) +
             " Opus packets from the browser did not decode";
    return "ok";
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Config config;
  config.video_reorder_depth = 12;
  auto net = UdpRtcPeer::open(config);
  auto opus = tav_engine::audio::make_opus_encoder();
  if (!net || !opus) return 2;
  Peer p(std::move(*net));
  p.opus = std::move(*opus);
  OfferSpec wanted = default_offer_spec();
  for (auto& m : wanted.media) m.direction = Direction::SendRecv;
  if (int r = p.net.negotiate(argv[1], wanted); r != 0) return r;

  fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
  std::string input;
  bool reported = false;
  for (;;) {
    if (!reported && p.verdict() == "ok") {
      reported = true;
      std::cout << "RESULT ok" << std::endl;
    }
    p.pace();
    Instant wake = std::min({p.net.drain(p.handler()), p.next_video, p.quiet ? p.next_video : p.next_audio});
    if (!p.connected) wake = std::min(wake, now() + 20ms);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now()).count();
    pollfd fds[2] = {{p.net.fd(), POLLIN, 0}, {0, POLLIN, 0}};
    poll(fds, 2, int(std::clamp<long long>(wait + 1, 0, 100)));
    if (fds[1].revents) {
      char c[256];
      ssize_t n = read(0, c, sizeof c);
      if (n <= 0) return 1;
      input.append(c, size_t(n));
      if (!p.quiet && input.find("QUIET") != std::string::npos) {
        p.quiet = true;
        std::cout << "QUIET " << p.audio_sent << std::endl;
      }
      if (input.find("DONE") != std::string::npos) {
        std::fprintf(
            stderr,
            "peer: %zu units from the browser, %zu keyframes, %zu keyframe requests, %zu audio samples\n",
            p.units_received, p.keyframes_received, p.keyframe_requests, p.audio_samples);
        if (!reported) std::cout << "RESULT " << p.verdict() << std::endl;
        return p.verdict() == "ok" ? 0 : 1;
      }
    }
    p.net.receive(p.handler());
    if (now() >= wake) (void)p.rtc.handle_timeout(now());
  }
}
