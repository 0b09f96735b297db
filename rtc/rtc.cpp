// The connection: negotiates through SDP, then routes datagrams through ICE, DTLS, SCTP and the data
// channels and gathers what they emit, in order, for poll_output.
#include "tav_rtc/rtc.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include "tav_base/random.h"
#include "tav_rtc/channel/channels.h"
#include "tav_rtc/dtls/dtls.h"
#include "tav_rtc/ice/agent.h"
#include "tav_rtc/rtp/negotiate.h"
#include "tav_rtc/rtp/session.h"

namespace tav_rtc {
namespace {

// Used as our own SCTP port in every data section and in the channel config, and as the peer's
// port when an accepted application section names none.
constexpr uint16_t kSctpPort = 5000;
// Advertised as max-message-size in our data sections and passed to the channels as the local
// limit.
constexpr uint64_t kMaxMessageSize = 262144;
constexpr size_t kDefaultRemoteMaxMessage = 65536;  // when the peer's SDP says nothing
// When the queue is full, the oldest datagram is dropped to make room for the newest.
constexpr size_t kMaxHeldDatagrams = 64;            // DTLS output waiting for a selected pair
// poll_output never returns a Timeout more than this far past the current time, even when no layer
// has a deadline.
constexpr auto kIdleWake = std::chrono::seconds(1);

using tav_base::fail;

// Shifting right by two leaves a value below 2^62.
uint64_t random_session_id() {
  uint64_t v = 0;
  tav_base::random_fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v >> 2;  // positive as a signed 64-bit number, as some parsers expect
}

// Turns an offered direction into the answering one: an offer to send only is answered with
// receive only, and the reverse. SendRecv and Inactive are returned unchanged.
Direction reverse(Direction d) {
  switch (d) {
    case Direction::SendOnly:
      return Direction::RecvOnly;
    case Direction::RecvOnly:
      return Direction::SendOnly;
    default:
      return d;
  }
}

// Draws again until the value is nonzero, so zero is never returned.
uint32_t random_ssrc() {
  uint32_t v = 0;
  while (v == 0) tav_base::random_fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

// A cname and media stream id: 16 letters and digits.
std::string random_token() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t raw[16];
  tav_base::random_fill(raw);
  std::string s;
  // b % 62 is an index from 0 to 61, so it stays within the 62 letters and digits and never
  // reaches the terminating null.
  for (uint8_t b : raw) s += kChars[b % 62];
  return s;
}

// Maps each media session event to the public event of the same meaning. Anything not matched by
// the first three checks is taken as KeyframeWanted by std::get, which throws
// std::bad_variant_access if it is not.
Event to_event(rtp::SessionEvent e) {
  if (auto* r = std::get_if<rtp::Received>(&e))
    return MediaData{std::move(r->mid), r->payload_type, r->rtp_time,       r->contiguous,
                     r->keyframe,       r->arrival,      std::move(r->data)};
  if (auto* s = std::get_if<rtp::ReceiveStats>(&e))
    return MediaIngressStats{std::move(s->mid), s->rtt_ms, s->loss, s->nacks, s->plis};
  if (auto* b = std::get_if<rtp::EgressEstimate>(&e)) return EgressBitrate{b->bps};
  auto& k = std::get<rtp::KeyframeWanted>(e);
  return KeyframeRequest{std::move(k.mid), k.kind};
}

sdp::Fingerprint to_sdp(const dtls::Fingerprint& f) {
  return {f.algorithm, f.digest};
}

// The transport values the bundled sections share, taken from the first accepted bundled section.
struct RemoteTransport {
  ice::Credentials creds;
  sdp::Fingerprint fingerprint;
  sdp::Setup setup;
  std::vector<Candidate> candidates;
  // Set only when an accepted section is an application section; start() reads its absence as "no
  // data channel".
  std::optional<uint16_t> sctp_port;
  // A remote value of 0 is stored as SIZE_MAX, meaning no limit; a missing attribute keeps the
  // 65536 default.
  size_t max_message_size = kDefaultRemoteMaxMessage;
};

// Credentials, fingerprint and setup are taken from the first accepted section, while candidates
// are merged from every accepted section. Fails if nothing was accepted, or if that first section
// lacks a ufrag, a pwd or a fingerprint; a missing setup becomes ActPass.
Result<RemoteTransport> remote_transport(const sdp::Description& d, const std::vector<size_t>& accepted) {
  if (accepted.empty()) return fail("no media section was accepted");
  const sdp::Section& tag = d.sections[accepted.front()];
  if (tag.ice_ufrag.empty() || tag.ice_pwd.empty()) return fail("remote description lacks ICE credentials");
  if (!tag.fingerprint) return fail("remote description lacks a DTLS fingerprint");
  RemoteTransport t;
  t.creds = {tag.ice_ufrag, tag.ice_pwd};
  t.fingerprint = *tag.fingerprint;
  t.setup = tag.setup.value_or(sdp::Setup::ActPass);
  for (size_t i : accepted) {
    const sdp::Section& s = d.sections[i];
    // Linear search using Candidate equality, so a candidate repeated in several bundled sections
    // is kept once.
    for (auto& c : s.candidates)
      if (std::find(t.candidates.begin(), t.candidates.end(), c) == t.candidates.end())
        t.candidates.push_back(c);
    // If several accepted sections are application sections, the last one's port and size win.
    if (s.kind == sdp::SectionKind::Application) {
      t.sctp_port = s.sctp_port.value_or(kSctpPort);
      if (s.max_message_size) t.max_message_size = *s.max_message_size == 0 ? SIZE_MAX : *s.max_message_size;
    }
  }
  return t;
}

// All three must hold: application kind, the exact UDP/DTLS/SCTP protocol, and a
// webrtc-datachannel format.
bool is_datachannel(const sdp::Section& s) {
  return s.kind == sdp::SectionKind::Application && s.protocol == "UDP/DTLS/SCTP" &&
         std::find(s.formats.begin(), s.formats.end(), "webrtc-datachannel") != s.formats.end();
}

// Matches by substring, so both "UDP/TLS/RTP/SAVPF" and "RTP/SAVPF" pass.
bool is_rtp(const sdp::Section& s) {
  return (s.kind == sdp::SectionKind::Audio || s.kind == sdp::SectionKind::Video) &&
         s.protocol.find("RTP/SAVPF") != std::string::npos;
}

}  // namespace

// Receive-only video, optionally receive-only audio, and two ordered channels "meta" and "clip"
// with an empty protocol.
OfferSpec default_offer_spec(bool with_audio) {
  OfferSpec wanted;
  wanted.media.push_back({MediaKind::Video, Direction::RecvOnly});
  if (with_audio) wanted.media.push_back({MediaKind::Audio, Direction::RecvOnly});
  wanted.channels = {{"meta", "", true}, {"clip", "", true}};
  return wanted;
}

struct Rtc::Impl {
  // Fresh moves to Offered in create_offer, then to Negotiated in start(). accept_offer goes from
  // Fresh straight to Negotiated. No method shown ever returns to Fresh.
  enum class Phase { Fresh, Offered, Negotiated };

  Config config;
  // Only ever moved forward, with std::max, so a caller passing an older instant cannot rewind it.
  Instant now;
  // Built as controlling; create_offer and accept_offer set the real role before any remote data
  // is given.
  ice::Agent ice;
  dtls::Dtls dtls;
  // Created in on_dtls_connected, and only when a data channel was negotiated.
  std::optional<channel::Channels> channels;
  Phase phase = Phase::Fresh;
  // Bumped on every offer; accept_answer requires the PendingOffer to carry the current value.
  uint64_t offer_id = 0;
  uint64_t session_id = random_session_id();
  sdp::Description local;  // the offer we made, or the answer we gave
  std::optional<sdp::Fingerprint> remote_fingerprint;
  std::vector<ChannelSpec> to_open;  // our channels, opened once DTLS stands
  // Recorded by start() and used to tell the channels whether this side was the DTLS client.
  dtls::Role dtls_role = dtls::Role::Client;
  uint16_t remote_sctp_port = kSctpPort;
  size_t remote_max_message = kDefaultRemoteMaxMessage;
  // Set in accept_offer when a data section is accepted, or in start() when the remote transport
  // has an SCTP port.
  bool has_datachannel = false;
  // Channels announced with ChannelOpen and not yet closed. It gates channel_write and makes each
  // ChannelClose fire once per id.
  std::set<ChannelId> open;
  // Filled by pump and emit, and drained one item per poll_output.
  std::deque<Output> out;
  std::deque<std::vector<uint8_t>> held;  // DTLS datagrams waiting for a route
  // The last selected pair seen by pump; comparing against it detects a change.
  std::optional<ice::Route> route;
  // Separates a DTLS failure before the connection, which is fatal, from one after it, which only
  // closes the channels.
  bool connected = false;
  // Once set, pump stops early and every later poll_output returns this error.
  std::optional<std::string> fatal;
  // Media: the negotiated tracks and, once DTLS stands with SRTP keys, the media session.
  std::vector<rtp::Track> tracks;
  // Per mid, the local codecs whose payload types survived negotiation; payload_type() searches
  // here.
  std::map<Mid, std::vector<sdp::Codec>> media_codecs;
  // Zero means no shared mid extension; the first nonzero value found during negotiation is kept.
  uint8_t mid_extension = 0;
  // Passed as both cname and msid stream id when describing media.
  std::string cname = random_token();
  std::optional<rtp::Session> media;
  std::vector<uint8_t> sctp_packet;  // on its way from SCTP into DTLS; its storage is reused

  Impl(const Config& c, Instant t, dtls::Dtls d)
      : config(c), now(t), ice(ice::Role::Controlling, ice::Credentials::random()), dtls(std::move(d)) {}

  // Copies the local ICE credentials, candidates and DTLS fingerprint into a new section.
  // end_of_candidates can be set because add_local_candidate refuses new candidates once an offer
  // or answer exists.
  sdp::Section transport_section(sdp::SectionKind kind, std::string media, std::string protocol,
                                 std::string mid, sdp::Setup setup) const {
    sdp::Section s;
    s.kind = kind;
    s.media = std::move(media);
    s.protocol = std::move(protocol);
    s.mid = std::move(mid);
    s.ice_ufrag = ice.local_credentials().ufrag;
    s.ice_pwd = ice.local_credentials().pwd;
    s.fingerprint = to_sdp(dtls.local_fingerprint());
    s.setup = setup;
    s.candidates = ice.local_candidates();
    s.end_of_candidates = true;
    return s;
  }

  sdp::Section data_section(std::string mid, sdp::Setup setup) const {
    auto s = transport_section(sdp::SectionKind::Application, "application", "UDP/DTLS/SCTP", std::move(mid),
                               setup);
    s.formats = {"webrtc-datachannel"};
    s.sctp_port = kSctpPort;
    s.max_message_size = kMaxMessageSize;
    return s;
  }

  // Takes the negotiated transport and the DTLS role. ICE is given the remote credentials and
  // candidates before DTLS starts. The phase becomes Negotiated only if DTLS starts successfully.
  Result<void> start(const RemoteTransport& t, dtls::Role role) {
    dtls_role = role;
    remote_fingerprint = t.fingerprint;
    // Without a port, has_datachannel keeps whatever value it had; accept_offer may already have
    // set it.
    if (t.sctp_port) {
      has_datachannel = true;
      remote_sctp_port = *t.sctp_port;
      remote_max_message = t.max_message_size;
    }
    ice.set_remote(now, t.creds, t.candidates);
    auto started = dtls.start(role, dtls::Fingerprint{t.fingerprint.algorithm, t.fingerprint.digest}, now);
    if (!started) return fail(started.error());
    phase = Phase::Negotiated;
    return {};
  }

  void emit(Event e) { out.emplace_back(std::move(e)); }

  // Media attributes of a local audio or video section (`offer`: the peer's, when answering).
  void describe_media(sdp::Section& s, const sdp::Section* offer) {
    // The cname doubles as the msid stream id.
    rtp::describe_local(s, offer, random_ssrc(), cname, cname);
  }

  // The tracks of the negotiated audio and video sections, each announced with MediaAdded.
  void negotiate_media(const sdp::Description& remote) {
    // Sections are paired by index, because an answer keeps the offer's section order; the loop
    // stops at the shorter list.
    for (size_t i = 0; i < local.sections.size() && i < remote.sections.size(); ++i) {
      const sdp::Section& l = local.sections[i];
      const sdp::Section& r = remote.sections[i];
      if (l.rejected() || r.rejected() || !is_rtp(l)) continue;
      rtp::Track t = rtp::negotiated_track(l, r);
      // A track with no common payload type is neither announced nor added to the media session.
      if (t.payload_types.empty()) continue;
      if (!mid_extension) mid_extension = rtp::negotiated_mid_extension(l, r);
      auto& codecs = media_codecs[t.mid];
      for (auto& c : l.codecs)
        if (std::find(t.payload_types.begin(), t.payload_types.end(), c.pt) != t.payload_types.end())
          codecs.push_back(c);
      // Example: local SendRecv against remote RecvOnly gives send true and receive false, so the
      // track is announced as SendOnly.
      Direction d = t.send ? (t.receive ? Direction::SendRecv : Direction::SendOnly)
                           : (t.receive ? Direction::RecvOnly : Direction::Inactive);
      emit(MediaAdded{t.mid, t.kind, d});
      tracks.push_back(std::move(t));
    }
  }

  // Called once DTLS has supplied SRTP keys and there are tracks. A failure to create the session
  // sets fatal instead of returning an error.
  void start_media(const dtls::SrtpKeys& k) {
    rtp::SessionConfig sc;
    sc.tracks = tracks;
    sc.mid_extension = mid_extension;
    sc.cname = cname;
    sc.stats_interval = config.stats_interval;
    sc.video_reorder_depth = config.video_reorder_depth;
    sc.egress_start_bps = config.bwe_start_bps;
    // The DTLS profile is converted to the RTP profile type through its numeric value.
    rtp::SrtpKeys keys{rtp::SrtpProfile(uint16_t(k.profile)), k.local_key, k.local_salt, k.remote_key,
                       k.remote_salt};
    auto s = rtp::Session::create(std::move(sc), keys, now);
    if (!s) {
      fatal = s.error();
      return;
    }
    media.emplace(std::move(*s));
  }

  // Before ICE has selected a pair, datagrams wait in held. pump sends them in order once a route
  // appears.
  void send_dtls(std::vector<uint8_t> bytes) {
    if (route) {
      out.emplace_back(Transmit{route->local, route->remote, std::move(bytes)});
      return;
    }
    if (held.size() >= kMaxHeldDatagrams) held.pop_front();
    held.push_back(std::move(bytes));
  }

  // Media starts before Connected is emitted. With a data channel, Connected follows only after
  // the channels have been created; if that creation fails, fatal is set and Connected never
  // comes. Our queued channels open only after Connected.
  void on_dtls_connected(const std::optional<dtls::SrtpKeys>& srtp) {
    if (srtp && !tracks.empty()) start_media(*srtp);
    if (!has_datachannel) {
      connected = true;
      emit(Connected{});
      return;
    }
    channel::Config cc;
    cc.dtls_client = dtls_role == dtls::Role::Client;
    cc.local_port = kSctpPort;
    cc.remote_port = remote_sctp_port;
    cc.local_max_message_size = kMaxMessageSize;
    cc.remote_max_message_size = remote_max_message;
    auto ch = channel::Channels::create(cc, now);
    if (!ch) {
      fatal = ch.error();
      return;
    }
    channels.emplace(std::move(*ch));
    connected = true;
    emit(Connected{});
    for (auto& wanted : to_open) {
      auto id = channels->open(channel::ChannelSpec{wanted.label, wanted.protocol, wanted.ordered});
      // A failed open sets fatal but the loop goes on, so the other channels are still opened and
      // the last error is kept.
      if (!id) fatal = id.error();
    }
    // Cleared so that the channels requested in the offer are opened only once.
    to_open.clear();
  }

  // Moves data between the layers until none of them has anything more to say.
  void pump() {
    // A layer's output can feed another layer, so rounds repeat until one moves nothing or fatal
    // is set. For example, an SCTP packet written into DTLS yields a DTLS datagram, and a newly
    // selected route releases held datagrams.
    for (bool moved = true; moved && !fatal;) {
      moved = false;
      while (auto t = ice.poll_transmit()) {
        out.emplace_back(std::move(*t));
        moved = true;
      }
      while (auto s = ice.poll_state()) {
        emit(IceState{*s});
        moved = true;
      }
      auto r = ice.selected();
      // A new or changed pair flushes the held datagrams in order. If the route is lost, later
      // DTLS output queues in held again.
      if (r != route) {
        route = r;
        if (route) {
          while (!held.empty()) {
            out.emplace_back(Transmit{route->local, route->remote, std::move(held.front())});
            held.pop_front();
          }
        }
        moved = true;
      }
      while (auto d = dtls.poll_transmit()) {
        send_dtls(std::move(*d));
        moved = true;
      }
      while (auto e = dtls.poll_event()) {
        moved = true;
        if (auto* c = std::get_if<dtls::Connected>(&*e)) {
          on_dtls_connected(c->srtp);
        } else if (auto* data = std::get_if<dtls::Data>(&*e)) {
          if (channels) channels->handle_input(now, data->bytes);
          // After SCTP has consumed the bytes, the buffer is given back to DTLS for reuse.
          dtls.recycle(std::move(data->bytes));
        } else if (auto* f = std::get_if<dtls::Failed>(&*e)) {
          // Before the connection a failure is fatal; after it, only the open channels are
          // reported closed.
          if (!connected)
            fatal = f->reason;
          else
            close_channels();
        } else {
          // Any other DTLS event also closes every open channel.
          close_channels();
        }
      }
      if (media) {
        while (auto d = media->poll_transmit()) {
          moved = true;
          // Media packets produced without a route are discarded rather than held.
          if (route) out.emplace_back(Transmit{route->local, route->remote, std::move(*d)});
        }
        while (auto e = media->poll_event()) {
          moved = true;
          emit(to_event(std::move(*e)));
        }
      }
      // The loop condition is still checked after continue, so a round without channels can still
      // end the pump.
      if (!channels) continue;
      // poll_transmit fills sctp_packet in place, so its storage is reused for every packet.
      while (channels->poll_transmit(sctp_packet)) {
        moved = true;
        (void)dtls.write(sctp_packet);  // refused only once DTLS is gone; SCTP then times out by itself
      }
      while (auto e = channels->poll_event()) {
        moved = true;
        if (auto* o = std::get_if<channel::Open>(&*e)) {
          open.insert(o->id);
          emit(ChannelOpen{o->id, o->label});
        } else if (auto* m = std::get_if<channel::Message>(&*e)) {
          emit(ChannelData{m->id, m->binary, std::move(m->data)});
        } else if (auto* b = std::get_if<channel::BufferedLow>(&*e)) {
          emit(ChannelBufferedLow{b->id});
        } else if (auto* c = std::get_if<channel::Closed>(&*e)) {
          // erase returns the number of ids removed, so a channel already closed by close_channels
          // is not reported again.
          if (open.erase(c->id)) emit(ChannelClose{c->id});
        } else {
          // Any other channel event ends every open channel.
          close_channels();
        }
      }
    }
  }

  // Emits ChannelClose for each open id, then forgets them, so later Closed events for these ids
  // are ignored.
  void close_channels() {
    for (auto id : open) emit(ChannelClose{id});
    open.clear();
  }

  // Returns the earliest deadline among ICE, DTLS and, once they exist, the channels and the media
  // session; nullopt if none has one.
  std::optional<Instant> next_wake() const {
    std::optional<Instant> at;
    auto take = [&](std::optional<Instant> t) {
      if (t && (!at || *t < *at)) at = t;
    };
    take(ice.next_timeout());
    take(dtls.poll_timeout());
    if (channels) take(channels->poll_timeout());
    if (media) take(media->poll_timeout());
    return at;
  }
};

Rtc::Rtc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Rtc::Rtc(Rtc&&) noexcept = default;
Rtc& Rtc::operator=(Rtc&&) noexcept = default;
Rtc::~Rtc() = default;

// DTLS is built from the configured certificate first, and its error is returned as is.
Result<Rtc> Rtc::create(const Config& config, Instant now) {
  auto d = dtls::Dtls::create(config.certificate);
  if (!d) return fail(d.error());
  return Rtc(std::make_unique<Impl>(config, now, std::move(*d)));
}

Result<void> Rtc::add_local_candidate(const Candidate& candidate) {
  // Sections copy the candidate list when they are built, so a later candidate would never reach
  // the peer.
  if (impl_->phase != Impl::Phase::Fresh) return fail("candidates must be added before the offer or answer");
  return impl_->ice.add_local_candidate(candidate);
}

// Media sections are built in the requested order, with any data section last. Every section is
// bundled, and the requested channels wait in to_open until DTLS connects.
Result<Offer> Rtc::create_offer(const OfferSpec& wanted) {
  auto& m = *impl_;
  if (m.phase != Impl::Phase::Fresh) return fail("an offer or answer was already made");
  if (wanted.media.empty() && wanted.channels.empty()) return fail("nothing to offer");
  m.ice.set_role(ice::Role::Controlling);
  sdp::Description d;
  d.session_id = m.session_id;
  for (auto& media : wanted.media) {
    bool video = media.kind == MediaKind::Video;
    auto s = m.transport_section(video ? sdp::SectionKind::Video : sdp::SectionKind::Audio,
                                 video ? "video" : "audio", "UDP/TLS/RTP/SAVPF",
                                 std::to_string(d.sections.size()), sdp::Setup::ActPass);
    s.direction = media.direction;
    s.rtcp_mux = s.rtcp_rsize = true;
    s.codecs = sdp::default_codecs(media.kind);
    // Each default codec's payload type number is listed as a format.
    for (auto& c : s.codecs) s.formats.push_back(std::to_string(c.pt));
    m.describe_media(s, nullptr);
    d.sections.push_back(std::move(s));
  }
  if (!wanted.channels.empty())
    d.sections.push_back(m.data_section(std::to_string(d.sections.size()), sdp::Setup::ActPass));
  for (auto& s : d.sections) d.bundle.push_back(s.mid);
  m.local = d;
  m.to_open = wanted.channels;
  m.phase = Impl::Phase::Offered;
  // The returned PendingOffer carries the new id; only an answer holding it is accepted.
  return Offer{sdp::write(d), PendingOffer(++m.offer_id)};
}

Result<Answer> Rtc::accept_offer(std::string_view sdp_text) {
  auto d = sdp::parse(sdp_text);
  if (!d) return fail(d.error());
  return accept_offer(*d);
}

Result<Answer> Rtc::accept_offer(const sdp::Description& offer) {
  auto& m = *impl_;
  if (m.phase != Impl::Phase::Fresh) return fail("an offer or answer was already made");
  m.ice.set_role(ice::Role::Controlled);
  sdp::Description a;
  a.session_id = m.session_id;
  // Everything goes over one transport: only bundled sections can be accepted (a lone section
  // needs no group).
  auto bundled = [&](const sdp::Section& s) {
    // With no bundle group in the offer, a section is accepted only if the offer has exactly one
    // section.
    if (offer.bundle.empty()) return offer.sections.size() == 1;
    return std::find(offer.bundle.begin(), offer.bundle.end(), s.mid) != offer.bundle.end();
  };
  std::vector<size_t> accepted;
  sdp::Setup our_setup = sdp::Setup::Active;
  for (size_t i = 0; i < offer.sections.size(); ++i) {
    const sdp::Section& o = offer.sections[i];
    if (o.setup == sdp::Setup::Active) our_setup = sdp::Setup::Passive;
    sdp::Section s;
    bool ok = !o.rejected() && bundled(o) && !o.mid.empty();
    // Only the first data section is accepted; later ones fall through and are rejected.
    if (ok && is_datachannel(o) && !m.has_datachannel) {
      s = m.data_section(o.mid, our_setup);
      m.has_datachannel = true;  // at most one association
    } else if (ok && is_rtp(o) && o.rtcp_mux) {
      MediaKind kind = o.kind == sdp::SectionKind::Video ? MediaKind::Video : MediaKind::Audio;
      s = m.transport_section(o.kind, o.media, o.protocol, o.mid, our_setup);
      s.direction = reverse(o.direction);
      s.rtcp_mux = true;
      s.rtcp_rsize = o.rtcp_rsize;
      // For each offered codec, the first matching local default is used. The answer keeps the
      // peer's payload type and parameters but only the feedback types both sides list, in the
      // offer's order.
      for (auto& theirs : o.codecs) {
        for (auto& ours : sdp::default_codecs(kind)) {
          if (!sdp::codec_matches(ours, theirs)) continue;
          sdp::Codec c = theirs;
          std::erase_if(c.feedback, [&](const std::string& fb) {
            return std::find(ours.feedback.begin(), ours.feedback.end(), fb) == ours.feedback.end();
          });
          s.codecs.push_back(std::move(c));
          s.formats.push_back(std::to_string(theirs.pt));
          break;
        }
      }
      // A media section with no common codec is rejected.
      ok = !s.codecs.empty();
      if (ok) m.describe_media(s, &o);
    } else {
      ok = false;
    }
    if (!ok) {
      // Rejected: port 0, the offered formats echoed.
      s = sdp::Section{};
      s.kind = o.kind;
      s.media = o.media;
      s.protocol = o.protocol;
      s.formats = o.formats;
      s.mid = o.mid;
      s.port = 0;
      s.direction = Direction::Inactive;
    } else {
      accepted.push_back(i);
    }
    a.sections.push_back(std::move(s));
  }
  for (size_t i : accepted) a.bundle.push_back(offer.sections[i].mid);
  // Fails when nothing was accepted, so such an offer gets an error instead of an all-rejected
  // answer.
  auto t = remote_transport(offer, accepted);
  if (!t) return fail(t.error());
  // Example: an offer with setup actpass leaves us Active and thus the DTLS client; an offer with
  // setup active makes us Passive and thus the server.
  if (t->setup == sdp::Setup::Active) our_setup = sdp::Setup::Passive;
  for (auto& s : a.sections)
    if (!s.rejected()) s.setup = our_setup;
  m.local = a;
  // local must be the answer before this call, because negotiate_media pairs it with the offer by
  // index.
  m.negotiate_media(offer);
  auto started = m.start(*t, our_setup == sdp::Setup::Active ? dtls::Role::Client : dtls::Role::Server);
  if (!started) return fail(started.error());
  return Answer{sdp::write(a)};
}

Result<void> Rtc::accept_answer(PendingOffer pending, std::string_view sdp_text) {
  auto d = sdp::parse(sdp_text);
  if (!d) return fail(d.error());
  return accept_answer(std::move(pending), *d);
}

Result<void> Rtc::accept_answer(PendingOffer pending, const sdp::Description& answer) {
  auto& m = *impl_;
  // Rejects an answer after negotiation, before any offer, or for an older offer.
  if (m.phase != Impl::Phase::Offered || pending.id_ != m.offer_id)
    return fail("no pending offer for this answer");
  // The answer must list the same mids in the same order, since later steps pair sections by
  // index.
  if (answer.sections.size() != m.local.sections.size())
    return fail("answer has a different number of media sections than the offer");
  std::vector<size_t> accepted;
  for (size_t i = 0; i < answer.sections.size(); ++i) {
    const sdp::Section& s = answer.sections[i];
    if (s.mid != m.local.sections[i].mid) return fail(fmt::format("answer section {} has mid {}", i, s.mid));
    if (s.rejected()) continue;
    // An answer without a bundle group is allowed. With one, every accepted section must be in it.
    if (!answer.bundle.empty() &&
        std::find(answer.bundle.begin(), answer.bundle.end(), s.mid) == answer.bundle.end())
      return fail("answer does not bundle section " + s.mid);
    accepted.push_back(i);
  }
  auto t = remote_transport(answer, accepted);
  if (!t) return fail(t.error());
  // remote_transport turns a missing setup into ActPass, so an answer without setup fails here
  // too.
  if (t->setup == sdp::Setup::ActPass) return fail("answer must choose setup active or passive");
  bool data_accepted = std::any_of(accepted.begin(), accepted.end(), [&](size_t i) {
    return m.local.sections[i].kind == sdp::SectionKind::Application;
  });
  // If the data section was rejected, our channels are never opened and no SCTP association
  // starts.
  if (!data_accepted) {
    m.to_open.clear();
    t->sctp_port.reset();
  }
  m.negotiate_media(answer);
  // The answerer's setup decides the roles: active makes us the DTLS server, passive makes us the
  // client.
  return m.start(*t, t->setup == sdp::Setup::Active ? dtls::Role::Server : dtls::Role::Client);
}

// STUN is judged by ICE. Other recognised datagrams are accepted only on a path ICE already knows,
// and unclassifiable ones never.
bool Rtc::accepts(const Datagram& d) const {
  auto kind = classify(d.bytes);
  if (!kind) return false;
  if (*kind == DatagramKind::Stun) return impl_->ice.accepts_stun(d.bytes);
  return impl_->ice.knows_path(d.source, d.destination);
}

// Unclassifiable datagrams and non-STUN traffic on unknown paths are dropped with success. DTLS is
// fed only after negotiation, and RTP and RTCP only once the media session exists.
Result<void> Rtc::handle_input(Instant now, const Datagram& d) {
  auto& m = *impl_;
  m.now = std::max(m.now, now);
  auto kind = classify(d.bytes);
  if (!kind) return {};
  if (*kind == DatagramKind::Stun) {
    m.ice.handle_stun(m.now, d.source, d.destination, d.bytes);
  } else if (m.ice.knows_path(d.source, d.destination)) {
    m.ice.note_received(m.now, d.source, d.destination);
    if (*kind == DatagramKind::Dtls && m.phase == Impl::Phase::Negotiated)
      m.dtls.handle_input(m.now, d.bytes);
    else if (*kind == DatagramKind::Rtp && m.media)
      m.media->handle_rtp(m.now, d.bytes);
    else if (*kind == DatagramKind::Rtcp && m.media)
      m.media->handle_rtcp(m.now, d.bytes);
  }
  m.pump();
  return {};
}

Result<void> Rtc::handle_timeout(Instant now) {
  auto& m = *impl_;
  m.now = std::max(m.now, now);
  m.ice.handle_timeout(m.now);
  // DTLS timers run only after start() has started DTLS.
  if (m.phase == Impl::Phase::Negotiated) m.dtls.handle_timeout(m.now);
  if (m.channels) m.channels->handle_timeout(m.now);
  if (m.media) m.media->handle_timeout(m.now);
  m.pump();
  return {};
}

Result<Output> Rtc::poll_output() {
  auto& m = *impl_;
  // What is gathered goes first; the layers are asked again once it is all out (a full round
  // through them for every datagram would cost more than the datagram itself).
  if (m.out.empty()) m.pump();
  // fatal is checked before the queue, so once it is set, queued outputs are never returned.
  if (m.fatal) {
    std::string e = *m.fatal;
    return fail(e);
  }
  if (!m.out.empty()) {
    Output o = std::move(m.out.front());
    m.out.pop_front();
    return o;
  }
  // Example: a layer deadline 3 s away still yields now plus 1 s, and so does having no deadline
  // at all; a deadline 200 ms away is returned as it is.
  auto at = m.next_wake().value_or(m.now + kIdleWake);
  return Timeout{std::min(at, m.now + kIdleWake)};
}

// Returns a sent datagram's buffer to the DTLS pool for reuse.
void Rtc::recycle(std::vector<uint8_t>&& sent) {
  impl_->dtls.recycle(std::move(sent));
}

// Requires the channels to exist and the id to be open. The pump afterwards turns the written data
// into queued DTLS datagrams.
Result<void> Rtc::channel_write(ChannelId id, std::span<const uint8_t> data, bool binary) {
  auto& m = *impl_;
  if (!m.channels || !m.open.contains(id)) return fail(fmt::format("channel {} is not open", id));
  auto r = m.channels->write(id, data, binary);
  if (!r) return r;
  m.pump();
  return {};
}

size_t Rtc::channel_buffered_amount(ChannelId id) const {
  // Reports 0 before the channels exist.
  return impl_->channels ? impl_->channels->buffered_amount(id) : 0;
}

bool Rtc::channel_open(ChannelId id) const {
  return impl_->open.contains(id);
}

Fingerprints Rtc::fingerprints() const {
  // The remote fingerprint stays empty until start() has run.
  return {to_sdp(impl_->dtls.local_fingerprint()), impl_->remote_fingerprint};
}

std::shared_ptr<const dtls::Certificate> Rtc::certificate() const {
  return impl_->dtls.certificate();
}

Result<void> Rtc::write_media(const Mid& mid, uint8_t payload_type, Instant now, uint32_t media_time,
                              std::span<const uint8_t> data) {
  auto& m = *impl_;
  if (!m.media) return fail("media is not connected");
  m.now = std::max(m.now, now);
  // The pump runs even when the write fails, and the write's result is returned.
  auto r = m.media->write(m.now, mid, payload_type, media_time, data);
  m.pump();
  return r;
}

std::optional<uint8_t> Rtc::payload_type(const Mid& mid, std::string_view codec) const {
  auto it = impl_->media_codecs.find(mid);
  if (it == impl_->media_codecs.end()) return std::nullopt;
  // nullopt for an unknown mid or a codec that was not negotiated on it.
  return rtp::first_payload_type(it->second, codec);
}

Result<void> Rtc::request_keyframe(const Mid& mid, KeyframeKind kind) {
  auto& m = *impl_;
  if (!m.media) return fail("media is not connected");
  // Uses the stored time; this call does not advance it.
  auto r = m.media->request_keyframe(m.now, mid, kind);
  m.pump();
  return r;
}

MediaCount Rtc::media_received(const Mid& mid) const {
  return impl_->media ? impl_->media->received(mid) : MediaCount{};
}

IceConnectionState Rtc::ice_state() const {
  return impl_->ice.state();
}

}  // namespace tav_rtc
