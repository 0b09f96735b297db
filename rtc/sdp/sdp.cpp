/*
 * Parses SDP text into a Description of media sections and writes one back out, with helpers for
 * ICE candidates and for choosing codecs. parse reads line by line: v=0 must come first and o=
 * before any m=; a= lines before the first m= are session-level (BUNDLE group, ice-lite, transport
 * values), and later ones go to the newest section, first through parse_transport and then
 * parse_attribute. Only after the last line do sections without their own ICE credentials,
 * fingerprint or setup take the session's, and codecs not offered on the m= line are dropped.
 * write emits fixed session lines, then each section's attributes from its fields.
 */
#include "tav_rtc/sdp/sdp.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace tav_rtc::sdp {
namespace {

// Limits that bound memory for oversized input: going past kMaxText, kMaxSections or kMaxLineItems
// makes parsing fail, while candidates beyond kMaxCandidates are dropped without an error.
constexpr size_t kMaxText = 256 * 1024;
constexpr size_t kMaxSections = 64;
constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxLineItems = 256;

// Empty fields are skipped, so "a  b" split on ' ' gives {"a", "b"} and an empty string gives an
// empty vector; callers that must reject empty fields (Fingerprint::parse) check for doubled
// separators themselves.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

template <class T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// ASCII case-insensitive comparison by byte; it builds two lowered copies on each call.
bool iequal(std::string_view a, std::string_view b) {
  return lower(a) == lower(b);
}

// ICE ufrag/pwd characters (RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/").
bool ice_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// The return after the switch covers values outside the enumerators, as in the two functions
// below.
std::string_view kind_name(CandidateKind k) {
  switch (k) {
    case CandidateKind::Host:
      return "host";
    case CandidateKind::ServerReflexive:
      return "srflx";
    case CandidateKind::PeerReflexive:
      return "prflx";
    case CandidateKind::Relayed:
      return "relay";
  }
  return "host";
}

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::SendRecv:
      return "sendrecv";
    case Direction::SendOnly:
      return "sendonly";
    case Direction::RecvOnly:
      return "recvonly";
    case Direction::Inactive:
      return "inactive";
  }
  return "sendrecv";
}

std::string_view setup_name(Setup s) {
  switch (s) {
    case Setup::ActPass:
      return "actpass";
    case Setup::Active:
      return "active";
    case Setup::Passive:
      return "passive";
  }
  return "actpass";
}

// Session-level transport values, copied into sections that lack their own.
struct SessionLevel {
  std::string ufrag, pwd;
  std::optional<Fingerprint> fingerprint;
  std::optional<Setup> setup;
};

// Applies one media-level attribute to section s. Names it does not know are ignored with success;
// need() turns an absent or empty value into an error.
Result<void> parse_attribute(Section& s, std::string_view name, std::optional<std::string_view> value) {
  auto need = [&]() -> Result<std::string_view> {
    if (!value || value->empty()) return tav_base::fail(fmt::format("attribute {} needs a value", name));
    return *value;
  };
  if (name == "mid") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    s.mid = std::string(*v);
  } else if (name == "sendrecv") {
    s.direction = Direction::SendRecv;
  } else if (name == "sendonly") {
    s.direction = Direction::SendOnly;
  } else if (name == "recvonly") {
    s.direction = Direction::RecvOnly;
  } else if (name == "inactive") {
    s.direction = Direction::Inactive;
  } else if (name == "rtcp-mux") {
    s.rtcp_mux = true;
  } else if (name == "rtcp-rsize") {
    s.rtcp_rsize = true;
  } else if (name == "end-of-candidates") {
    s.end_of_candidates = true;
  } else if (name == "candidate") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    auto c = parse_candidate(*v);
    if (!c) return tav_base::fail(c.error());
    // A candidate that is well-formed but unusable comes back as an empty optional and is skipped
    // without error.
    if (*c && s.candidates.size() < kMaxCandidates) s.candidates.push_back(**c);
  } else if (name == "rtpmap") {
    // <pt> <name>/<clock>[/<channels>]
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    // "111 opus/48000/2" gives pt 111, name "opus", clock 48000, channels 2; "0 PCMU/8000" gives
    // channels 0. An entry already created by an earlier fmtp or rtcp-fb line is filled in instead
    // of duplicated, so the order of these lines does not matter.
    size_t sp = v->find(' ');
    if (sp == std::string_view::npos) return tav_base::fail("bad rtpmap");
    auto pt = number<unsigned>(v->substr(0, sp));
    auto parts = split(v->substr(sp + 1), '/');
    if (!pt || *pt > 127 || parts.size() < 2 || parts.size() > 3) return tav_base::fail("bad rtpmap");
    auto clock = number<uint32_t>(parts[1]);
    // Starts at 0 so that a two-part rtpmap is valid; a third part that does not parse makes it
    // empty and fails the line.
    std::optional<uint16_t> channels = uint16_t{0};
    if (parts.size() == 3) channels = number<uint16_t>(parts[2]);
    if (!clock || !channels || *clock == 0) return tav_base::fail("bad rtpmap");
    auto it = std::find_if(s.codecs.begin(), s.codecs.end(), [&](const Codec& c) { return c.pt == *pt; });
    if (it == s.codecs.end()) {
      if (s.codecs.size() >= kMaxLineItems) return tav_base::fail("too many codecs");
      s.codecs.push_back(Codec{.pt = static_cast<uint8_t>(*pt)});
      it = s.codecs.end() - 1;
    }
    it->name = std::string(parts[0]);
    it->clock_rate = *clock;
    it->channels = *channels;
  } else if (name == "fmtp" || name == "rtcp-fb") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    size_t sp = v->find(' ');
    // Needs a space and at least one byte after it, e.g. "96 nack pli" gives pts "96" and rest
    // "nack pli".
    if (sp == std::string_view::npos || sp + 1 >= v->size())
      return tav_base::fail(fmt::format("bad {}", name));
    std::string_view pts = v->substr(0, sp), rest = v->substr(sp + 1);
    if (pts == "*") return {};  // wildcard feedback applies to nothing we need
    auto pt = number<unsigned>(pts);
    if (!pt || *pt > 127) return tav_base::fail(fmt::format("bad {}", name));
    auto it = std::find_if(s.codecs.begin(), s.codecs.end(), [&](const Codec& c) { return c.pt == *pt; });
    if (it == s.codecs.end()) {
      if (s.codecs.size() >= kMaxLineItems) return tav_base::fail("too many codecs");
      s.codecs.push_back(Codec{.pt = static_cast<uint8_t>(*pt)});
      it = s.codecs.end() - 1;
    }
    if (name == "fmtp") {
      it->fmtp = std::string(rest);
    } else if (it->feedback.size() < 16) {
      it->feedback.emplace_back(rest);
    }
  } else if (name == "extmap") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    auto parts = split(*v, ' ');
    if (parts.size() < 2) return tav_base::fail("bad extmap");
    // The id may carry a direction, as in "3/sendonly", which leaves "3"; the id must lie in
    // 1..255 and only the first 32 extmaps are kept.
    auto idtext = parts[0].substr(0, parts[0].find('/'));
    auto id = number<uint16_t>(idtext);
    if (!id || *id == 0 || *id > 255) return tav_base::fail("bad extmap");
    if (s.extmaps.size() < 32) s.extmaps.push_back(Extmap{*id, std::string(parts[1])});
  } else if (name == "sctp-port") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    auto p = number<uint16_t>(*v);
    if (!p || *p == 0) return tav_base::fail("bad sctp-port");
    s.sctp_port = *p;
  } else if (name == "max-message-size") {
    auto v = need();
    if (!v) return tav_base::fail(v.error());
    auto m = number<uint64_t>(*v);
    if (!m) return tav_base::fail("bad max-message-size");
    s.max_message_size = *m;
  } else if (name == "msid") {
    // Unlike the attributes above, msid takes its value as given, an empty one included, and its
    // absence is no error.
    if (value) s.msid = std::string(*value);
  }
  return {};
}

// Transport attributes may stand at session or media level.
Result<bool> parse_transport(std::string_view name, std::optional<std::string_view> value, std::string& ufrag,
                             std::string& pwd, std::optional<Fingerprint>& fp, std::optional<Setup>& setup) {
  if (name == "ice-ufrag" || name == "ice-pwd") {
    if (!value || value->empty() || value->size() > 256 || !ice_chars(*value))
      return tav_base::fail(fmt::format("bad {}", name));
    (name == "ice-ufrag" ? ufrag : pwd) = std::string(*value);
    return true;
  }
  if (name == "fingerprint") {
    if (!value) return tav_base::fail("bad fingerprint");
    auto f = Fingerprint::parse(*value);
    if (!f) return tav_base::fail(f.error());
    // Keep the first one; browsers list their preferred hash first.
    if (!fp) fp = std::move(*f);
    return true;
  }
  if (name == "setup") {
    if (!value) return tav_base::fail("bad setup");
    if (*value == "actpass")
      setup = Setup::ActPass;
    else if (*value == "active")
      setup = Setup::Active;
    else if (*value == "passive")
      setup = Setup::Passive;
    else
      return tav_base::fail(fmt::format("bad setup {}", *value));
    return true;
  }
  return false;
}

}  // namespace

// Gives e.g. "sha-256 AB:0F", each byte as two upper-case hex digits joined by colons.
std::string Fingerprint::to_string() const {
  std::string out = algorithm + " ";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02X}", digest[i]);
  }
  return out;
}

// "SHA-256 ab:0F" gives algorithm "sha-256" and digest {0xAB, 0x0F}. Each part must be exactly two
// hex digits and there are at most 64 of them; split drops empty fields, so leading, trailing and
// doubled colons are checked on the raw text.
Result<Fingerprint> Fingerprint::parse(std::string_view text) {
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos || sp == 0) return tav_base::fail("bad fingerprint");
  Fingerprint f;
  f.algorithm = lower(text.substr(0, sp));
  std::string_view hex = text.substr(sp + 1);
  auto parts = split(hex, ':');
  if (parts.empty() || parts.size() > 64 || hex.front() == ':' || hex.back() == ':' ||
      hex.find("::") != std::string_view::npos)
    return tav_base::fail("bad fingerprint");
  for (auto p : parts) {
    unsigned v = 0;
    auto [e, ec] = std::from_chars(p.data(), p.data() + p.size(), v, 16);
    if (p.size() != 2 || ec != std::errc() || e != p.data() + p.size())
      return tav_base::fail("bad fingerprint");
    f.digest.push_back(static_cast<uint8_t>(v));
  }
  return f;
}

// The fmtp string is split on ';', leading spaces are stripped, items without '=' are skipped and
// keys are compared case-insensitively; the first match wins. For "minptime=10; useinbandfec=1",
// param("UseInbandFEC") returns "1".
std::optional<std::string> Codec::param(std::string_view key) const {
  for (auto item : split(fmtp, ';')) {
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (iequal(item.substr(0, eq), key)) return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

const Codec* Section::codec(uint8_t pt) const {
  for (auto& c : codecs)
    if (c.pt == pt) return &c;
  return nullptr;
}

const Section* Description::section(std::string_view mid) const {
  for (auto& s : sections)
    if (s.mid == mid) return &s;
  return nullptr;
}

// Type preference in the top byte, local preference in the middle 16 bits, and 255 (256 minus
// component 1) in the low byte. Host with local preference 65535: 126 << 24 = 2113929216, plus
// 65535 << 8 = 16776960, plus 255 gives 2130706431.
uint32_t candidate_priority(CandidateKind kind, uint16_t local_preference) {
  uint32_t type_pref = 0;
  switch (kind) {
    case CandidateKind::Host:
      type_pref = 126;
      break;
    case CandidateKind::PeerReflexive:
      type_pref = 110;
      break;
    case CandidateKind::ServerReflexive:
      type_pref = 100;
      break;
    case CandidateKind::Relayed:
      type_pref = 0;
      break;
  }
  return (type_pref << 24) | (uint32_t{local_preference} << 8) | (256 - 1);
}

// A zero priority is computed from the kind, and an empty foundation becomes the kind's enum value
// plus one. raddr and rport come from base for every kind but host. The result has no "a=" prefix,
// which write adds.
std::string candidate_attribute(const Candidate& c, uint32_t component) {
  uint32_t prio = c.priority ? c.priority : candidate_priority(c.kind);
  std::string foundation = c.foundation.empty() ? std::to_string(static_cast<int>(c.kind) + 1) : c.foundation;
  std::string out = fmt::format("candidate:{} {} udp {} {} {} typ {}", foundation, component, prio,
                                c.addr.ip_string(), c.addr.port, kind_name(c.kind));
  if (c.kind != CandidateKind::Host)
    out += fmt::format(" raddr {} rport {}", c.base.ip_string(), c.base.port);
  return out;
}

// Expects the fields foundation, component, transport, priority, address, port, "typ", type. A
// malformed line or an unknown type is an error, and the type is checked first, so that holds even
// for candidates that would be skipped. Component other than 1, a transport other than UDP, port 0
// or an address that is no IP literal give an empty optional. Any raddr/rport is ignored and base
// is set to the address itself.
Result<std::optional<Candidate>> parse_candidate(std::string_view value) {
  if (value.starts_with("candidate:")) value.remove_prefix(10);
  auto f = split(value, ' ');
  if (f.size() < 8 || f[6] != "typ") return tav_base::fail("bad candidate");
  auto component = number<uint32_t>(f[1]);
  auto priority = number<uint32_t>(f[3]);
  auto port = number<uint16_t>(f[5]);
  if (!component || !priority || !port || f[0].size() > 32) return tav_base::fail("bad candidate");
  Candidate c;
  c.foundation = std::string(f[0]);
  c.priority = *priority;
  if (f[7] == "host")
    c.kind = CandidateKind::Host;
  else if (f[7] == "srflx")
    c.kind = CandidateKind::ServerReflexive;
  else if (f[7] == "prflx")
    c.kind = CandidateKind::PeerReflexive;
  else if (f[7] == "relay")
    c.kind = CandidateKind::Relayed;
  else
    return tav_base::fail("bad candidate type");
  if (*component != 1 || !iequal(f[2], "udp") || *port == 0) return std::optional<Candidate>{};
  auto addr = Addr::parse_ip(f[4], *port);
  if (!addr) return std::optional<Candidate>{};  // a host name (mDNS): not resolved here
  c.addr = *addr;
  c.base = *addr;
  return std::optional<Candidate>{c};
}

// Lines end at '\n' with a trailing '\r' removed, and blank lines are skipped.
Result<Description> parse(std::string_view text) {
  if (text.size() > kMaxText) return tav_base::fail("sdp too large");
  Description d;
  SessionLevel session;
  bool seen_v = false, seen_o = false;
  // Kept in step with d.sections by index; they let a section's own transport value survive the
  // session-level copy made after the last line, whatever order the lines came in.
  std::vector<bool> own_ufrag, own_pwd, own_fp, own_setup;  // which sections set their own transport
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    auto err = [&](std::string_view what) {
      return tav_base::fail(fmt::format("sdp line {}: {}", line_no, what));
    };
    // Every line must be a lower-case letter, '=', then the value, and the first non-blank line
    // must be exactly "v=0".
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
      return err("not a type=value line");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (!seen_v) {
      if (type != 'v' || value != "0") return err("must start with v=0");
      seen_v = true;
      continue;
    }
    if (type == 'v') return err("second v= line");
    if (type == 'o') {
      auto f = split(value, ' ');
      // Six fields, and only before any media section; a session id or version that does not parse
      // becomes 0 rather than failing, and a second o= line overwrites the first.
      if (f.size() != 6 || !d.sections.empty()) return err("bad origin");
      d.session_id = number<uint64_t>(f[1]).value_or(0);
      d.session_version = number<uint64_t>(f[2]).value_or(0);
      seen_o = true;
      continue;
    }
    if (type == 'm') {
      if (!seen_o) return err("media before origin");
      if (d.sections.size() >= kMaxSections) return err("too many media sections");
      auto f = split(value, ' ');
      if (f.size() < 4) return err("bad media line");
      // A port with a count, as in "9/2", is read as 9.
      auto port = number<uint16_t>(f[1].substr(0, f[1].find('/')));
      if (!port) return err("bad media port");
      Section s;
      s.media = std::string(f[0]);
      s.kind = s.media == "audio"         ? SectionKind::Audio
               : s.media == "video"       ? SectionKind::Video
               : s.media == "application" ? SectionKind::Application
                                          : SectionKind::Other;
      s.port = *port;
      s.protocol = std::string(f[2]);
      if (f.size() - 3 > kMaxLineItems) return err("too many formats");
      for (size_t i = 3; i < f.size(); ++i) s.formats.emplace_back(f[i]);
      // Only audio and video formats must be payload types 0..127; others, such as an application
      // section's formats, are kept as plain text.
      if (s.kind == SectionKind::Audio || s.kind == SectionKind::Video) {
        for (auto& fm : s.formats) {
          auto pt = number<unsigned>(fm);
          if (!pt || *pt > 127) return err("bad payload type");
        }
      }
      d.sections.push_back(std::move(s));
      own_ufrag.push_back(false), own_pwd.push_back(false), own_fp.push_back(false),
          own_setup.push_back(false);
      continue;
    }
    if (type != 'a') continue;  // s=, t=, c=, b= ... carry nothing we use
    size_t colon = value.find(':');
    std::string_view name = value.substr(0, colon);
    std::optional<std::string_view> av;
    if (colon != std::string_view::npos) av = value.substr(colon + 1);
    // Before the first m= line, attributes are session-level. "a=group:BUNDLE 0 1" splits into
    // {"BUNDLE", "0", "1"}, so the mids start at index 1; a later group line replaces an earlier
    // one. Other session attributes that are not transport ones are ignored.
    if (d.sections.empty()) {
      if (name == "group" && av && av->starts_with("BUNDLE")) {
        auto f = split(*av, ' ');
        if (f.size() - 1 > kMaxSections) return err("bundle too large");
        d.bundle.clear();
        for (size_t i = 1; i < f.size(); ++i) d.bundle.emplace_back(f[i]);
        continue;
      }
      if (name == "ice-lite") {
        d.ice_lite = true;
        continue;
      }
      auto t = parse_transport(name, av, session.ufrag, session.pwd, session.fingerprint, session.setup);
      if (!t) return err(t.error());
      continue;
    }
    Section& s = d.sections.back();
    size_t i = d.sections.size() - 1;
    std::optional<Fingerprint> fp = s.fingerprint;
    auto t = parse_transport(name, av, s.ice_ufrag, s.ice_pwd, s.fingerprint, s.setup);
    if (!t) return err(t.error());
    // Recording the section's own value here keeps the session value from replacing it at the end.
    if (*t) {
      own_ufrag[i] = own_ufrag[i] || name == "ice-ufrag";
      own_pwd[i] = own_pwd[i] || name == "ice-pwd";
      own_fp[i] = own_fp[i] || name == "fingerprint";
      own_setup[i] = own_setup[i] || name == "setup";
      continue;
    }
    auto a = parse_attribute(s, name, av);
    if (!a) return err(a.error());
  }
  if (!seen_v) return tav_base::fail("sdp is empty");
  if (!seen_o) return tav_base::fail("sdp has no origin line");
  if (d.sections.empty()) return tav_base::fail("sdp has no media section");
  // Example: a session-level ice-ufrag "abcd" and a section that has only its own ice-pwd ends
  // with ufrag "abcd" and its own password, plus the session fingerprint and setup.
  for (size_t i = 0; i < d.sections.size(); ++i) {
    Section& s = d.sections[i];
    if (!own_ufrag[i]) s.ice_ufrag = session.ufrag;
    if (!own_pwd[i]) s.ice_pwd = session.pwd;
    if (!own_fp[i]) s.fingerprint = session.fingerprint;
    if (!own_setup[i]) s.setup = session.setup;
    // Codecs listed in attributes but not in the m= line are not offered.
    std::erase_if(s.codecs, [&](const Codec& c) {
      // Also drops codecs that got an fmtp or rtcp-fb line but no rtpmap, whose name is still
      // empty.
      return std::find(s.formats.begin(), s.formats.end(), std::to_string(c.pt)) == s.formats.end() ||
             c.name.empty();
    });
  }
  // Every BUNDLE mid must name a parsed section; this can only be checked once all sections are
  // known.
  for (auto& mid : d.bundle)
    if (!d.section(mid)) return tav_base::fail(fmt::format("bundle names unknown mid {}", mid));
  return d;
}

// Origin, session name, timing and connection lines are fixed and do not come from the
// Description. RTP attributes are written only for audio and video sections, while sctp-port,
// max-message-size and candidates are written for any section that has them.
std::string write(const Description& d) {
  std::string o;
  auto line = [&](std::string_view l) {
    o += l;
    o += "\r\n";
  };
  line("v=0");
  line(fmt::format("o=- {} {} IN IP4 127.0.0.1", d.session_id, d.session_version));
  line("s=-");
  line("t=0 0");
  if (!d.bundle.empty()) {
    std::string g = "a=group:BUNDLE";
    for (auto& m : d.bundle) g += " " + m;
    line(g);
  }
  line("a=msid-semantic: WMS");
  for (auto& s : d.sections) {
    std::string m = fmt::format("m={} {} {}", s.media, s.port, s.protocol);
    for (auto& f : s.formats) m += " " + f;
    line(m);
    line("c=IN IP4 0.0.0.0");
    if (s.kind == SectionKind::Audio || s.kind == SectionKind::Video) line("a=rtcp:9 IN IP4 0.0.0.0");
    if (!s.ice_ufrag.empty()) line("a=ice-ufrag:" + s.ice_ufrag);
    if (!s.ice_pwd.empty()) line("a=ice-pwd:" + s.ice_pwd);
    if (s.fingerprint) line("a=fingerprint:" + s.fingerprint->to_string());
    if (s.setup) line(fmt::format("a=setup:{}", setup_name(*s.setup)));
    if (!s.mid.empty()) line("a=mid:" + s.mid);
    if (s.kind == SectionKind::Audio || s.kind == SectionKind::Video) {
      for (auto& e : s.extmaps) line(fmt::format("a=extmap:{} {}", e.id, e.uri));
      line(fmt::format("a={}", direction_name(s.direction)));
      if (!s.msid.empty()) line("a=msid:" + s.msid);
      if (s.rtcp_mux) line("a=rtcp-mux");
      if (s.rtcp_rsize) line("a=rtcp-rsize");
      for (auto& c : s.codecs) {
        // Zero channels leaves the third rtpmap part out, matching how parse reads a two-part
        // rtpmap.
        if (c.channels)
          line(fmt::format("a=rtpmap:{} {}/{}/{}", c.pt, c.name, c.clock_rate, c.channels));
        else
          line(fmt::format("a=rtpmap:{} {}/{}", c.pt, c.name, c.clock_rate));
        for (auto& fb : c.feedback) line(fmt::format("a=rtcp-fb:{} {}", c.pt, fb));
        if (!c.fmtp.empty()) line(fmt::format("a=fmtp:{} {}", c.pt, c.fmtp));
      }
      // Each SSRC gets cname and msid lines, each only when that value is set.
      for (auto ssrc : s.ssrcs) {
        if (!s.cname.empty()) line(fmt::format("a=ssrc:{} cname:{}", ssrc, s.cname));
        if (!s.msid.empty()) line(fmt::format("a=ssrc:{} msid:{}", ssrc, s.msid));
      }
    }
    if (s.sctp_port) line(fmt::format("a=sctp-port:{}", *s.sctp_port));
    if (s.max_message_size) line(fmt::format("a=max-message-size:{}", *s.max_message_size));
    for (auto& c : s.candidates) line("a=" + candidate_attribute(c));
    if (s.end_of_candidates) line("a=end-of-candidates");
  }
  return o;
}

// Audio gets a single Opus entry with payload type 111; any other kind gets two H.264 entries, 104
// then 102.
std::vector<Codec> default_codecs(MediaKind kind) {
  if (kind == MediaKind::Audio) {
    return {Codec{.pt = 111,
                  .name = "opus",
                  .clock_rate = 48000,
                  .channels = 2,
                  .fmtp = "minptime=10;useinbandfec=1",
                  .feedback = {"transport-cc"}}};
  }
  // H.264 with packetization mode 1 only: Main profile first (what our encoder produces), then
  // constrained baseline, which every browser offers.
  std::vector<std::string> fb = {"nack", "nack pli", "ccm fir"};
  auto h264 = [&](uint8_t pt, const char* profile_level_id) {
    return Codec{.pt = pt,
                 .name = "H264",
                 .clock_rate = 90000,
                 .fmtp = std::string("level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") +
                         profile_level_id,
                 .feedback = fb};
  };
  return {h264(104, "4d001f"), h264(102, "42e01f")};
}

namespace {
// H.264 profile from profile-level-id: constrained baseline (42e0, 4240, 4280...) vs main (4d..).
std::string h264_profile(const Codec& c) {
  auto p = c.param("profile-level-id").value_or("42001f");
  if (p.size() != 6) return "";
  std::string idc = lower(p.substr(0, 2));
  unsigned iop = 0;
  // The parse result is not checked, so flags that are not hex leave iop at 0.
  std::from_chars(p.data() + 2, p.data() + 4, iop, 16);
  if (idc == "42" || ((idc == "4d" || idc == "58") && (iop & 0x80))) return "cb";  // constrained baseline
  return idc;
}
}  // namespace

// Names must match case-insensitively and clock rates exactly. Opus then needs the peer to state 2
// channels; H.264 needs the same packetization-mode (absent counts as "0") and the same profile
// class, with level ignored; any other codec needs equal channel counts.
bool codec_matches(const Codec& ours, const Codec& theirs) {
  if (!iequal(ours.name, theirs.name) || ours.clock_rate != theirs.clock_rate) return false;
  if (iequal(ours.name, "opus")) return theirs.channels == 2;
  if (iequal(ours.name, "H264")) {
    if (ours.param("packetization-mode").value_or("0") != theirs.param("packetization-mode").value_or("0"))
      return false;
    return h264_profile(ours) == h264_profile(theirs);
  }
  return ours.channels == theirs.channels;
}

}  // namespace tav_rtc::sdp
