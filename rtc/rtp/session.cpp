/*
 * Runs RTP and RTCP for a set of tracks without doing any I/O itself. The caller feeds it
 * datagrams, time and media through handle_rtp, handle_rtcp, handle_timeout and write. It then
 * drains protected datagrams with poll_transmit and events with poll_event, and asks poll_timeout
 * when handle_timeout is next due. Session::Impl holds all state: per-track counters, one send
 * stream per sending track, receive streams keyed by remote SSRC, the round-trip estimate, and the
 * two output queues. Received RTP is unprotected, bound to a track and counted for loss and
 * jitter; audio is then delivered at once, while video goes to a reassembly buffer that asks for
 * holes with NACKs. Incoming RTCP updates loss and round trip and triggers resends from the send
 * history, and timed work emits reports, stats and an egress estimate.
 */
#include "tav_rtc/rtp/session.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>

#include "tav_base/random.h"
#include "tav_rtc/rtp/h264.h"
#include "tav_rtc/rtp/packet.h"
#include "tav_rtc/rtp/rtcp.h"
#include "tav_rtc/rtp/video_buffer.h"

namespace tav_rtc::rtp {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::microseconds;
using tav_base::fail;

constexpr auto kReportInterval = 500ms;
constexpr auto kFirstNackAfter = 10ms;  // a hole not yet filled by reordering after this is asked for
constexpr auto kMissingKept = 1000ms;   // older holes are no longer asked for
constexpr int kMaxNackTries = 10;
// The most holes tracked per receive stream.
constexpr size_t kMaxMissing = 512;
// SSRCs arriving beyond this many known streams are dropped and never bound.
constexpr size_t kMaxRemoteStreams = 16;
constexpr size_t kMaxPendingRrtr = 16;
// Floor of the egress estimate, in bits per second.
constexpr uint64_t kMinEgress = 100'000;
// Largest audio unit accepted by write, in bytes.
constexpr size_t kMaxAudioPacket = 1500;

uint64_t to_ntp(Instant t) {
  // An NTP-shaped time from the caller's clock: only differences of it are ever used.
  int64_t us = duration_cast<microseconds>(t.time_since_epoch()).count();
  // A clock before its epoch is clamped to zero.
  if (us < 0) us = 0;
  uint64_t secs = uint64_t(us) / 1'000'000 + 2'208'988'800ull;
  // The microseconds within the second are scaled to 2^32 per second, so 500000 us gives
  // 0x80000000.
  uint64_t frac = ((uint64_t(us) % 1'000'000) << 32) / 1'000'000;
  return secs << 32 | frac;
}

uint32_t ntp_mid_of(Instant t) {
  return rtcp::ntp_middle(to_ntp(t));
}

uint32_t to_mid_units(std::chrono::steady_clock::duration d) {
  auto us = duration_cast<microseconds>(d).count();
  if (us < 0) return 0;
  // Converts to 1/65536 s units: 500 ms gives 32768. Negative durations give 0, and very long ones
  // saturate.
  return uint32_t(std::min<uint64_t>(uint64_t(us) * 65536 / 1'000'000, UINT32_MAX));
}

// Round trip from a reflected middle-NTP value and the peer's holding delay, both in 1/65536 s.
std::optional<double> round_trip(Instant now, uint32_t reflected, uint32_t held) {
  // Zero means the peer had no SR or RRTR of ours to reflect.
  if (reflected == 0) return std::nullopt;
  // For example, now 100000, reflected 90000 and held 6554 give 3446 units, about 52.6 ms.
  uint32_t v = ntp_mid_of(now) - reflected - held;
  // A negative result wraps to a huge unsigned value, so the 60-second bound also catches it.
  if (v > 65536u * 60) return std::nullopt;  // negative or absurd
  return v * 1000.0 / 65536.0;
}

uint32_t clock_rate(MediaKind k) {
  // Video uses a 90 kHz clock, and every other kind uses 48 kHz.
  return k == MediaKind::Video ? 90000 : 48000;
}

uint32_t random_ssrc() {
  uint32_t v = 0;
  while (v == 0) tav_base::random_fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

struct SendStream {
  size_t track = 0;
  uint32_t ssrc = 0;
  uint16_t seq = 0;
  // Wrap as 32-bit counters, matching the SR fields they fill.
  uint32_t packets = 0, octets = 0;
  std::optional<std::pair<Instant, uint32_t>> last;  // instant and media time of the last write
  struct Sent {
    uint16_t seq;
    std::vector<uint8_t> packet;  // protected
    Instant resent{};             // when it was last sent again
  };
  // Bounded by config.history_packets. The sequence numbers are consecutive, which lets
  // handle_rtcp find a packet by its offset from the front.
  std::deque<Sent> history;  // oldest first
  // Reset by send_stats at every stats interval.
  uint64_t interval_packets = 0, interval_bytes = 0, interval_nacked = 0;
  std::optional<float> reported_loss;
  // The last packet of a unit is sent once more after a quiet spell: a receiver cannot see the loss
  // of a unit's tail until a later packet arrives, and a still screen sends none.
  std::optional<Instant> tail_probe_at;
};

struct Missing {
  Instant detected;
  // Later packets that have arrived, compared with video_reorder_depth before the first request.
  uint32_t after = 0;  // packets received since
  int tries = 0;
  Instant last_sent{};
};

struct RecvStream {
  size_t track = 0;
  uint32_t ssrc = 0;
  Unwrapper16 seqs;
  Unwrapper32 times;
  // Unwrapped sequence of the first packet and the highest one seen.
  std::optional<uint64_t> base, max;
  // received counts each distinct packet once; first_arrivals leaves out packets that came only
  // after being NACKed.
  uint64_t received = 0, first_arrivals = 0;
  // Snapshots taken at the last report or stats, so each of those measures only its own interval.
  uint64_t rr_expected_prior = 0, rr_received_prior = 0;
  uint64_t stats_expected_prior = 0, stats_first_prior = 0;
  // Smoothed interarrival jitter in media clock units.
  double jitter = 0;
  std::optional<int64_t> last_transit;
  // Middle 32 bits of the peer's last SR NTP time and when that SR arrived, echoed back in report
  // blocks.
  std::optional<std::pair<uint32_t, Instant>> last_sr;
  // Keyed by unwrapped sequence, so erasing begin() drops the oldest hole.
  std::map<uint64_t, Missing> missing;
  std::optional<VideoBuffer> video;
  std::optional<uint64_t> last_audio_seq;
  // Counts from the first packet to the highest: base 65540 and max 65549 give 10.
  uint64_t expected() const { return max ? *max - *base + 1 : 0; }
};

struct TrackState {
  std::optional<size_t> send;         // index into sends
  std::optional<uint32_t> receiving;  // SSRC of the latest stream received
  // plis_sent is also raised for FIRs.
  uint64_t nacks_sent = 0, plis_sent = 0;
  MediaCount received;
  uint8_t fir_seq = 0;
  // Set after the first write on the track; the audio marker bit goes only on packets before it is
  // set.
  bool sent_audio = false;
};

}  // namespace

struct Session::Impl {
  SessionConfig config;
  Srtp srtp;
  std::vector<TrackState> tracks;
  std::vector<SendStream> sends;
  std::map<uint32_t, RecvStream> recvs;
  // Replaced by the first send stream's SSRC in the constructor when any track sends, so reports
  // share that SSRC.
  uint32_t rtcp_ssrc = random_ssrc();
  std::optional<double> rtt_ms;
  // Holds at most kMaxPendingRrtr peers and is emptied by each report.
  std::map<uint32_t, std::pair<uint32_t, Instant>> pending_rrtr;  // peer SSRC -> (its NTP, arrival)
  Instant next_report, next_stats;
  double egress_bps = 0;
  // Protected datagrams waiting for poll_transmit.
  std::deque<std::vector<uint8_t>> out;
  std::deque<SessionEvent> events;

  Impl(SessionConfig c, Srtp s, Instant now) : config(std::move(c)), srtp(std::move(s)) {
    tracks.resize(config.tracks.size());
    for (size_t i = 0; i < config.tracks.size(); ++i) {
      auto& t = config.tracks[i];
      if (!t.send) continue;
      // A zero local SSRC is replaced with a random one and written back into config.
      if (t.local_ssrc == 0) t.local_ssrc = random_ssrc();
      SendStream s;
      s.track = i;
      s.ssrc = t.local_ssrc;
      uint16_t seq = 0;
      tav_base::random_fill({reinterpret_cast<uint8_t*>(&seq), sizeof seq});
      s.seq = seq & 0x7FFF;  // room before the first wrap, as is customary
      tracks[i].send = sends.size();
      sends.push_back(std::move(s));
    }
    if (!sends.empty()) rtcp_ssrc = sends.front().ssrc;
    // A period of zero would wake the caller without end.
    config.stats_interval = std::max(config.stats_interval, std::chrono::milliseconds(100));
    // The first report goes out after 100 ms and later ones every 500 ms.
    next_report = now + kReportInterval / 5;
    next_stats = now + config.stats_interval;
    // Stays zero without egress_start_bps; in that case send_stats never estimates.
    egress_bps = double(config.egress_start_bps.value_or(0));
  }

  void send_rtcp(std::vector<uint8_t> plain) {
    // If protection fails, the packet is dropped without error.
    if (srtp.protect_rtcp(plain)) out.push_back(std::move(plain));
  }

  std::chrono::milliseconds give_up_delay() const {
    double rtt = rtt_ms.value_or(100);
    // Three round trips plus 100 ms, kept within 200..1000 ms: an rtt of 50 gives 250 ms, and no
    // rtt gives 400 ms.
    return std::chrono::milliseconds(std::clamp<int64_t>(int64_t(rtt * 3) + 100, 200, 1000));
  }

  std::chrono::milliseconds tail_probe_delay() const {
    // With no rtt measured yet this is 150 ms, and it is never below 50 ms.
    return std::chrono::milliseconds(std::max<int64_t>(50, int64_t(rtt_ms.value_or(100) * 1.5)));
  }

  std::chrono::milliseconds resend_spacing() const {
    // Half a round trip, at least 10 ms; with no rtt this is 10 ms.
    return std::chrono::milliseconds(std::max<int64_t>(10, int64_t(rtt_ms.value_or(20) / 2)));
  }

  std::chrono::milliseconds nack_retry() const {
    // One round trip plus 10 ms, at least 20 ms; with no rtt this is 110 ms.
    return std::chrono::milliseconds(std::max<int64_t>(20, int64_t(rtt_ms.value_or(100)) + 10));
  }

  // ---- receiving ------------------------------------------------------------------------------

  RecvStream* stream_for(const Header& h) {
    if (auto it = recvs.find(h.ssrc); it != recvs.end()) return &it->second;
    // Once the cap is reached, packets from new SSRCs are dropped.
    if (recvs.size() >= kMaxRemoteStreams) return nullptr;
    std::optional<size_t> track;
    // Binding tries the MID extension first, then configured remote SSRCs, then the payload type.
    // In the first two loops a later matching track overwrites an earlier one.
    if (config.mid_extension)
      if (auto mid = extension_text(h, config.mid_extension))
        for (size_t i = 0; i < config.tracks.size(); ++i)
          if (config.tracks[i].receive && config.tracks[i].mid == *mid) track = i;
    if (!track)
      for (size_t i = 0; i < config.tracks.size(); ++i) {
        auto& r = config.tracks[i].remote_ssrcs;
        if (config.tracks[i].receive && std::find(r.begin(), r.end(), h.ssrc) != r.end()) track = i;
      }
    if (!track) {
      std::vector<size_t> by_type;
      for (size_t i = 0; i < config.tracks.size(); ++i) {
        auto& pts = config.tracks[i].payload_types;
        if (config.tracks[i].receive && std::find(pts.begin(), pts.end(), h.payload_type) != pts.end())
          by_type.push_back(i);
      }
      // A payload type claimed by several receiving tracks binds nothing.
      if (by_type.size() == 1) track = by_type.front();
    }
    if (!track) return nullptr;
    RecvStream r;
    r.track = *track;
    r.ssrc = h.ssrc;
    if (config.tracks[*track].kind == MediaKind::Video) r.video.emplace();
    // The track follows the newest stream, and send_stats reports on that one.
    tracks[*track].receiving = h.ssrc;
    return &recvs.emplace(h.ssrc, std::move(r)).first->second;
  }

  void note_sequence(RecvStream& r, uint64_t seq, Instant now) {
    if (!r.max) {
      r.base = r.max = seq;
      ++r.first_arrivals;
    } else if (seq > *r.max) {
      // Every open hole ages by one packet, which feeds the reorder-depth test in send_nacks.
      for (auto& [s, m] : r.missing) ++m.after;
      uint64_t gap = seq - *r.max - 1;
      // For example, max 100 and seq 700 give a gap of 599; that is over 512, so no holes are
      // recorded.
      if (gap > kMaxMissing) {
        r.missing.clear();  // too much at once to ask for: the receive buffer gives the gap up
      } else {
        for (uint64_t s = *r.max + 1; s < seq; ++s) r.missing.emplace(s, Missing{now});
        while (r.missing.size() > kMaxMissing) r.missing.erase(r.missing.begin());
      }
      r.max = seq;
      ++r.first_arrivals;
    } else if (seq >= *r.base) {
      // A packet between base and max counts only if it fills a known hole.
      if (auto it = r.missing.find(seq); it != r.missing.end()) {
        // tries == 0 means it arrived before any NACK, so it counts as reordered, not lost.
        if (it->second.tries == 0) ++r.first_arrivals;  // only reordered, not repaired
        r.missing.erase(it);
      } else {
        return;  // a duplicate, or too late to tell
      }
    } else {
      return;
    }
    ++r.received;
  }

  void note_jitter(RecvStream& r, Instant now, uint32_t timestamp) {
    const uint32_t rate = clock_rate(config.tracks[r.track].kind);
    // Arrival time is expressed in media clock units so it can be compared with the RTP timestamp.
    int64_t arrival = duration_cast<microseconds>(now.time_since_epoch()).count() * rate / 1'000'000;
    int64_t transit = arrival - int64_t(timestamp);
    if (r.last_transit) {
      double d = double(std::llabs(transit - *r.last_transit));
      // A change of ten seconds of clock or more is left out of the average, but it still becomes
      // the new reference transit.
      if (d < double(rate) * 10) r.jitter += (d - r.jitter) / 16;
    }
    r.last_transit = transit;
  }

  void handle_rtp(Instant now, std::span<const uint8_t> datagram) {
    // Copied because unprotecting works on the buffer in place.
    std::vector<uint8_t> plain(datagram.begin(), datagram.end());
    if (!srtp.unprotect_rtp(plain)) return;
    auto p = parse(plain);
    if (!p) return;
    RecvStream* r = stream_for(p->header);
    if (!r) return;
    const Track& track = config.tracks[r->track];
    auto& pts = track.payload_types;
    // A payload type the track does not list drops the packet, though the stream stays bound.
    if (std::find(pts.begin(), pts.end(), p->header.payload_type) == pts.end()) return;
    auto& count = tracks[r->track].received;
    ++count.packets;
    count.bytes += p->payload.size();
    // Unwrapped before note_sequence, which works on 64-bit values.
    const uint64_t seq = r->seqs.unwrap(p->header.sequence);
    const uint64_t ts = r->times.unwrap(p->header.timestamp);
    note_sequence(*r, seq, now);
    note_jitter(*r, now, p->header.timestamp);
    if (r->video) {
      r->video->insert(seq, ts, p->header.marker, p->header.payload_type, p->payload, now);
      drain_video(*r, now);
      // NACKs are checked after each video packet, so a newly found hole can be asked for without
      // waiting for a timeout.
      send_nacks(now);
      return;
    }
    // Audio is not buffered: anything at or before the last delivered sequence is dropped, and a
    // gap shows only as contiguous = false.
    if (r->last_audio_seq && seq <= *r->last_audio_seq) return;  // late or repeated
    // An empty payload still counts in the statistics above but produces no event.
    if (p->payload.empty()) return;
    Received u;
    u.mid = track.mid;
    u.payload_type = p->header.payload_type;
    u.rtp_time = ts;
    u.contiguous = !r->last_audio_seq || seq == *r->last_audio_seq + 1;
    u.arrival = now;
    u.data.assign(p->payload.begin(), p->payload.end());
    r->last_audio_seq = seq;
    events.push_back(std::move(u));
  }

  void drain_video(RecvStream& r, Instant now) {
    // Passed to the video buffer's pop together with now.
    const Instant give_up_before = now - give_up_delay();
    while (auto unit = r.video->pop(now, give_up_before)) {
      Received u;
      u.mid = config.tracks[r.track].mid;
      u.payload_type = unit->payload_type;
      u.rtp_time = unit->rtp_time;
      u.contiguous = unit->contiguous;
      u.keyframe = unit->keyframe;
      u.arrival = unit->arrival;
      u.data = std::move(unit->annexb);
      events.push_back(std::move(u));
    }
  }

  // Asks again for the holes that reordering has not filled; forgets hopeless ones.
  void send_nacks(Instant now) {
    const auto retry = nack_retry();
    for (auto& [ssrc, r] : recvs) {
      if (r.missing.empty()) continue;
      const Track& track = config.tracks[r.track];
      auto next = r.video ? r.video->next_sequence() : std::nullopt;
      // Prunes holes asked for 10 times, older than 1 s, or behind the video buffer's next
      // sequence. Audio holes are pruned here too, but only video tracks with nack enabled send
      // requests.
      std::erase_if(r.missing, [&](const auto& e) {
        return e.second.tries >= kMaxNackTries || now - e.second.detected > kMissingKept ||
               (next && e.first < *next);
      });
      if (!track.nack || !r.video) continue;
      rtcp::Nack nack{rtcp_ssrc, ssrc, {}};
      for (auto& [s, m] : r.missing) {
        // The first request waits for video_reorder_depth later packets or 10 ms; after that each
        // hole is asked for again every nack_retry.
        bool due = m.tries == 0
                       ? (m.after >= config.video_reorder_depth || now - m.detected >= kFirstNackAfter)
                       : now - m.last_sent >= retry;
        if (!due) continue;
        ++m.tries;
        m.last_sent = now;
        // The unwrapped sequence is cut to 16 bits for the wire.
        nack.sequences.push_back(uint16_t(s));
      }
      if (nack.sequences.empty()) continue;
      std::vector<uint8_t> c;
      // The NACK follows an empty RR so the compound packet begins with a report.
      rtcp::write(c, rtcp::ReceiverReport{rtcp_ssrc, {}});
      rtcp::write(c, nack);
      send_rtcp(std::move(c));
      ++tracks[r.track].nacks_sent;
    }
  }

  std::optional<Instant> nack_due() const {
    std::optional<Instant> at;
    const auto retry = nack_retry();
    for (auto& [ssrc, r] : recvs) {
      if (!config.tracks[r.track].nack || !r.video) continue;
      for (auto& [s, m] : r.missing) {
        // The result may lie in the past, which makes timeout() ask for an immediate call.
        Instant t = m.tries == 0 ? m.detected + kFirstNackAfter : m.last_sent + retry;
        if (!at || t < *at) at = t;
      }
    }
    return at;
  }

  // ---- RTCP in ------------------------------------------------------------------------------------

  SendStream* send_by_ssrc(uint32_t ssrc) {
    for (auto& s : sends)
      if (s.ssrc == ssrc) return &s;
    return nullptr;
  }

  void on_blocks(Instant now, const std::vector<rtcp::ReportBlock>& blocks) {
    for (auto& b : blocks) {
      SendStream* s = send_by_ssrc(b.ssrc);
      if (!s) continue;
      // fraction_lost is a fraction of 256, so 64 becomes 0.25.
      s->reported_loss = b.fraction_lost / 256.0f;
      // The round trip is updated only when the block reflects one of our SRs.
      if (auto rtt = round_trip(now, b.last_sr, b.delay_since_last_sr)) rtt_ms = rtt;
    }
  }

  void handle_rtcp(Instant now, std::span<const uint8_t> datagram) {
    std::vector<uint8_t> plain(datagram.begin(), datagram.end());
    if (!srtp.unprotect_rtcp(plain)) return;
    for (auto& item : rtcp::parse(plain)) {
      if (auto* sr = std::get_if<rtcp::SenderReport>(&item)) {
        if (auto it = recvs.find(sr->ssrc); it != recvs.end())
          it->second.last_sr = {rtcp::ntp_middle(sr->ntp), now};
        on_blocks(now, sr->reports);
      } else if (auto* rr = std::get_if<rtcp::ReceiverReport>(&item)) {
        on_blocks(now, rr->reports);
      } else if (auto* nack = std::get_if<rtcp::Nack>(&item)) {
        SendStream* s = send_by_ssrc(nack->media_ssrc);
        if (!s || s->history.empty()) continue;
        for (uint16_t seq : nack->sequences) {
          // The history's sequences are consecutive. With front 1000, a NACK for 1003 gives index
          // 3, while 999 gives 65535 and is skipped.
          size_t at = uint16_t(seq - s->history.front().seq);
          if (at >= s->history.size() || s->history[at].seq != seq) continue;
          // A packet asked for again within half a round trip was already on its way: repeated
          // or duplicated requests do not multiply the traffic.
          auto& sent = s->history[at];
          if (sent.resent != Instant{} && now - sent.resent < resend_spacing()) continue;
          sent.resent = now;
          // The stored packet is already protected, so it is queued without being protected again.
          out.push_back(sent.packet);  // the protected original, sent again as it was
          ++s->interval_nacked;
        }
      } else if (auto* pli = std::get_if<rtcp::Pli>(&item)) {
        if (SendStream* s = send_by_ssrc(pli->media_ssrc))
          events.push_back(KeyframeWanted{config.tracks[s->track].mid, KeyframeKind::Pli});
      } else if (auto* fir = std::get_if<rtcp::Fir>(&item)) {
        for (auto& [ssrc, seq] : fir->entries)
          if (SendStream* s = send_by_ssrc(ssrc))
            events.push_back(KeyframeWanted{config.tracks[s->track].mid, KeyframeKind::Fir});
      } else if (auto* rrtr = std::get_if<rtcp::Rrtr>(&item)) {
        // New peers are refused once 16 are pending, but a known peer always updates its entry.
        if (pending_rrtr.size() < kMaxPendingRrtr || pending_rrtr.contains(rrtr->ssrc))
          pending_rrtr[rrtr->ssrc] = {rtcp::ntp_middle(rrtr->ntp), now};
      } else if (auto* dlrr = std::get_if<rtcp::Dlrr>(&item)) {
        // Only a DLRR answering our own RRTR yields a round trip.
        if (dlrr->ssrc == rtcp_ssrc)
          if (auto rtt = round_trip(now, dlrr->last_rr, dlrr->delay)) rtt_ms = rtt;
      }
    }
  }

  // ---- RTCP out -----------------------------------------------------------------------------------

  rtcp::ReportBlock block_for(RecvStream& r, Instant now) {
    rtcp::ReportBlock b;
    b.ssrc = r.ssrc;
    uint64_t expected = r.expected();
    // Counts since the previous report: expected 110 (prior 100) and received 108 (prior 99) give
    // 10 and 9, so a fraction of 25/256.
    uint64_t exp_i = expected - r.rr_expected_prior, rec_i = r.received - r.rr_received_prior;
    r.rr_expected_prior = expected;
    r.rr_received_prior = r.received;
    // When duplicates push the received count past expected, the fraction stays at its default.
    if (exp_i > rec_i) b.fraction_lost = uint8_t(std::min<uint64_t>(255, (exp_i - rec_i) * 256 / exp_i));
    b.cumulative_lost =
        int32_t(std::clamp<int64_t>(int64_t(expected) - int64_t(r.received), -0x800000, 0x7FFFFF));
    // The unwrapper starts one cycle up (room for packets that precede the first); the report counts
    // cycles from the first packet.
    b.highest_sequence = uint32_t(r.max.value_or(65536) - 65536);
    b.jitter = uint32_t(r.jitter);
    if (r.last_sr) {
      b.last_sr = r.last_sr->first;
      // Holding time since the SR, in 1/65536 s units.
      b.delay_since_last_sr = to_mid_units(now - r.last_sr->second);
    }
    return b;
  }

  void send_report(Instant now) {
    std::vector<rtcp::ReportBlock> blocks;
    // Blocks are built for every receive stream, which also advances their report snapshots.
    for (auto& [ssrc, r] : recvs) blocks.push_back(block_for(r, now));
    std::vector<uint8_t> c;
    bool first = true;
    for (auto& s : sends) {
      if (!s.last) continue;
      const uint32_t rate = clock_rate(config.tracks[s.track].kind);
      auto since = duration_cast<microseconds>(now - s.last->first).count();
      // Extrapolates media time from the last write: 20 ms after it, video adds 1800.
      uint32_t rtp_now = s.last->second + uint32_t(std::max<int64_t>(since, 0) * rate / 1'000'000);
      rtcp::write(c, rtcp::SenderReport{s.ssrc, to_ntp(now), rtp_now, s.packets, s.octets,
                                        first ? blocks : std::vector<rtcp::ReportBlock>{}});
      if (first) blocks.clear();
      first = false;
    }
    // Uses an RR when no stream has written yet.
    if (first) rtcp::write(c, rtcp::ReceiverReport{rtcp_ssrc, blocks});
    rtcp::write(c, rtcp::Sdes{rtcp_ssrc, config.cname});
    // The RRTR lets the peer return a DLRR, which gives a round trip even when we only receive.
    if (!recvs.empty()) rtcp::write(c, rtcp::Rrtr{rtcp_ssrc, to_ntp(now)});
    for (auto& [ssrc, rrtr] : pending_rrtr)
      rtcp::write(c, rtcp::Dlrr{rtcp_ssrc, ssrc, rrtr.first, to_mid_units(now - rrtr.second)});
    pending_rrtr.clear();
    send_rtcp(std::move(c));
  }

  void send_stats() {
    for (size_t i = 0; i < config.tracks.size(); ++i) {
      auto& ts = tracks[i];
      if (!config.tracks[i].receive || !ts.receiving) continue;
      auto it = recvs.find(*ts.receiving);
      if (it == recvs.end()) continue;
      RecvStream& r = it->second;
      ReceiveStats st;
      st.mid = config.tracks[i].mid;
      st.rtt_ms = rtt_ms;
      // Loss is measured from first arrivals, so NACK-repaired packets count as lost. Expected 100
      // and first 95 give 0.05.
      uint64_t expected = r.expected() - r.stats_expected_prior;
      uint64_t first = r.first_arrivals - r.stats_first_prior;
      r.stats_expected_prior = r.expected();
      r.stats_first_prior = r.first_arrivals;
      // When no packets are expected in the interval, loss is left unset.
      if (expected > 0) st.loss = expected > first ? float(expected - first) / float(expected) : 0.0f;
      st.nacks = ts.nacks_sent;
      st.plis = ts.plis_sent;
      events.push_back(std::move(st));
    }
    if (!config.egress_start_bps) return;
    // Egress estimate: loss-based, from what the peer reports and what it asks to have resent.
    // Cut in proportion to loss above 10 %, grow 8 % per interval below 2 %, never far above what is
    // actually sent.
    double loss = 0, sent_bps = 0;
    const double seconds = std::chrono::duration<double>(config.stats_interval).count();
    for (auto& s : sends) {
      // Takes the worst value across streams, from either the share of packets NACKed or the
      // peer's reported loss.
      if (s.interval_packets) loss = std::max(loss, double(s.interval_nacked) / double(s.interval_packets));
      if (s.reported_loss) loss = std::max(loss, double(*s.reported_loss));
      sent_bps += seconds > 0 ? double(s.interval_bytes) * 8 / seconds : 0;
      s.interval_packets = s.interval_bytes = s.interval_nacked = 0;
      s.reported_loss.reset();
    }
    loss = std::min(loss, 1.0);
    if (loss > 0.10) {
      // Loss 0.2 scales the estimate by 0.9.
      egress_bps *= 1 - 0.5 * loss;
    } else if (loss < 0.02) {
      double ceiling = std::max(double(*config.egress_start_bps), 2 * sent_bps);
      // Growth never lowers the estimate, and it is capped at twice what was actually sent or the
      // start value.
      egress_bps = std::max(egress_bps, std::min(egress_bps * 1.08, ceiling));
    }
    egress_bps = std::max(egress_bps, double(kMinEgress));
    events.push_back(EgressEstimate{uint64_t(egress_bps)});
  }

  void handle_timeout(Instant now) {
    for (auto& [ssrc, r] : recvs)
      if (r.video) drain_video(r, now);
    send_nacks(now);
    for (auto& s : sends)
      if (s.tail_probe_at && now >= *s.tail_probe_at) {
        s.tail_probe_at.reset();
        // Resends the newest packet of the history; the probe fires once per video write.
        if (!s.history.empty()) out.push_back(s.history.back().packet);
      }
    if (now >= next_report) {
      send_report(now);
      // The next deadline counts from now, so a late call does not cause a burst of reports.
      next_report = now + kReportInterval;
    }
    if (now >= next_stats) {
      send_stats();
      next_stats = now + config.stats_interval;
    }
  }

  // ---- sending ------------------------------------------------------------------------------------

  tav_base::Result<void> write(Instant now, const std::string& mid, uint8_t pt, uint32_t media_time,
                               std::span<const uint8_t> data) {
    size_t index = config.tracks.size();
    for (size_t i = 0; i < config.tracks.size(); ++i)
      if (config.tracks[i].mid == mid) index = i;
    if (index == config.tracks.size()) return fail(fmt::format("no media with mid {}", mid));
    const Track& track = config.tracks[index];
    if (!tracks[index].send) return fail(fmt::format("media {} does not send", mid));
    if (std::find(track.payload_types.begin(), track.payload_types.end(), pt) == track.payload_types.end())
      return fail(fmt::format("payload type {} is not negotiated for media {}", pt, mid));
    if (data.empty()) return fail("empty media unit");
    std::vector<std::vector<uint8_t>> payloads;
    if (track.kind == MediaKind::Video) {
      payloads = h264::packetize(data, config.max_payload);
      if (payloads.empty()) return fail("no H.264 NAL unit in the access unit");
    } else {
      if (data.size() > kMaxAudioPacket) return fail("audio packet too large");
      payloads.emplace_back(data.begin(), data.end());
    }
    SendStream& s = sends[*tracks[index].send];
    Header h;
    h.payload_type = pt;
    h.timestamp = media_time;
    h.ssrc = s.ssrc;
    if (config.mid_extension)
      h.extensions.push_back({config.mid_extension, std::vector<uint8_t>(mid.begin(), mid.end())});
    for (size_t i = 0; i < payloads.size(); ++i) {
      h.sequence = s.seq++;
      // A video marker goes on the last packet of the unit; an audio marker goes only on packets
      // of the track's first write.
      h.marker = track.kind == MediaKind::Video ? i + 1 == payloads.size() : !tracks[index].sent_audio;
      auto packet = rtp::write(h, payloads[i]);
      if (auto r = srtp.protect_rtp(packet); !r) return r;
      // The protected bytes are stored so a NACK can resend them unchanged.
      s.history.push_back({h.sequence, packet, {}});
      while (s.history.size() > config.history_packets) s.history.pop_front();
      ++s.packets;
      // octets counts payload bytes only, while interval_bytes counts whole protected packets.
      s.octets += uint32_t(payloads[i].size());
      ++s.interval_packets;
      s.interval_bytes += packet.size();
      out.push_back(std::move(packet));
    }
    tracks[index].sent_audio = true;
    // Anchors the media time that send_report extrapolates from.
    s.last = {now, media_time};
    // Each video write moves the tail probe later.
    if (track.kind == MediaKind::Video) s.tail_probe_at = now + tail_probe_delay();
    return {};
  }

  tav_base::Result<void> request_keyframe(const std::string& mid, KeyframeKind kind) {
    for (size_t i = 0; i < config.tracks.size(); ++i) {
      if (config.tracks[i].mid != mid) continue;
      if (!tracks[i].receiving) return fail(fmt::format("nothing received on media {} yet", mid));
      std::vector<uint8_t> c;
      // An empty RR leads the compound packet.
      rtcp::write(c, rtcp::ReceiverReport{rtcp_ssrc, {}});
      if (kind == KeyframeKind::Fir)
        rtcp::write(c, rtcp::Fir{rtcp_ssrc, {{*tracks[i].receiving, ++tracks[i].fir_seq}}});
      else
        rtcp::write(c, rtcp::Pli{rtcp_ssrc, *tracks[i].receiving});
      send_rtcp(std::move(c));
      ++tracks[i].plis_sent;
      return {};
    }
    return fail(fmt::format("no media with mid {}", mid));
  }

  std::optional<Instant> timeout() const {
    // Always returns a deadline, because the report and stats times are always set.
    Instant at = std::min(next_report, next_stats);
    if (auto n = nack_due()) at = std::min(at, *n);
    for (auto& s : sends)
      if (s.tail_probe_at) at = std::min(at, *s.tail_probe_at);
    const auto delay = give_up_delay();
    for (auto& [ssrc, r] : recvs)
      if (r.video)
        if (auto s = r.video->stalled_since()) at = std::min(at, *s + delay + 1ms);
    return at;
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

// An SRTP key error is returned before any session state is made.
tav_base::Result<Session> Session::create(SessionConfig config, const SrtpKeys& keys, Instant now) {
  auto srtp = Srtp::create(keys);
  if (!srtp) return fail(srtp.error());
  return Session(std::make_unique<Impl>(std::move(config), std::move(*srtp), now));
}

void Session::handle_rtp(Instant now, std::span<const uint8_t> d) {
  impl_->handle_rtp(now, d);
}
void Session::handle_rtcp(Instant now, std::span<const uint8_t> d) {
  impl_->handle_rtcp(now, d);
}
void Session::handle_timeout(Instant now) {
  impl_->handle_timeout(now);
}

tav_base::Result<void> Session::write(Instant now, const std::string& mid, uint8_t payload_type,
                                      uint32_t media_time, std::span<const uint8_t> data) {
  return impl_->write(now, mid, payload_type, media_time, data);
}

// The instant is not used.
tav_base::Result<void> Session::request_keyframe(Instant, const std::string& mid, KeyframeKind kind) {
  return impl_->request_keyframe(mid, kind);
}

// An unknown mid gives zero counts.
MediaCount Session::received(const std::string& mid) const {
  for (size_t i = 0; i < impl_->config.tracks.size(); ++i)
    if (impl_->config.tracks[i].mid == mid) return impl_->tracks[i].received;
  return {};
}

// Datagrams come out in the order they were queued.
std::optional<std::vector<uint8_t>> Session::poll_transmit() {
  if (impl_->out.empty()) return std::nullopt;
  auto d = std::move(impl_->out.front());
  impl_->out.pop_front();
  return d;
}

std::optional<SessionEvent> Session::poll_event() {
  if (impl_->events.empty()) return std::nullopt;
  auto e = std::move(impl_->events.front());
  impl_->events.pop_front();
  return e;
}

std::optional<Instant> Session::poll_timeout() const {
  return impl_->timeout();
}

}  // namespace tav_rtc::rtp
