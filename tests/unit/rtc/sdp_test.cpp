/*
 * Tests the SDP parser and writer. A browser offer fixture is parsed and its fields checked, and a
 * hand-built description is written and parsed back. Malformed texts must be refused with an error
 * naming the problem, session-level transport attributes must reach the sections, and codec
 * matching against the default codecs is checked by case. Finally, randomly mutated offers must
 * either be refused or, once parsed, survive a write–parse–write round trip byte for byte. parse
 * returns a value that tests true on success and carries error() otherwise.
 */
#include "tav_rtc/sdp/sdp.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures.h"

using namespace tav_rtc;
using namespace tav_rtc::sdp;
using rtc_fixtures::kBrowserOffer;

namespace {

TEST(Sdp, ParsesBrowserOffer) {
  auto d = parse(kBrowserOffer);
  ASSERT_TRUE(d) << d.error();
  // The BUNDLE group keeps its mids in the order given.
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(d->sections.size(), 3u);
  const Section& v = d->sections[0];
  EXPECT_EQ(v.kind, SectionKind::Video);
  EXPECT_EQ(v.direction, Direction::RecvOnly);
  EXPECT_TRUE(v.rtcp_mux);
  // The ufrag is kept as raw text, including the '+' character.
  EXPECT_EQ(v.ice_ufrag, "Abc+");
  EXPECT_EQ(v.setup, Setup::ActPass);
  ASSERT_TRUE(v.fingerprint);
  EXPECT_EQ(v.fingerprint->algorithm, "sha-256");
  // A sha-256 digest is 32 bytes after the hex pairs are decoded.
  EXPECT_EQ(v.fingerprint->digest.size(), 32u);
  // Only the server-reflexive candidate is usable: mDNS names are not resolved, TCP is not spoken.
  ASSERT_EQ(v.candidates.size(), 1u);
  EXPECT_EQ(v.candidates[0].kind, CandidateKind::ServerReflexive);
  EXPECT_EQ(v.candidates[0].addr.to_string(), "203.0.113.7:61000");
  EXPECT_EQ(v.candidates[0].priority, 1686052607u);
  // codec(pt) returns a pointer that is null when the payload type is absent, so it is checked
  // before being dereferenced.
  ASSERT_NE(v.codec(102), nullptr);
  EXPECT_EQ(v.codec(102)->param("packetization-mode"), "1");
  EXPECT_EQ(v.codec(102)->feedback, (std::vector<std::string>{"nack", "nack pli"}));
  // Audio payload type 111 carries two channels.
  EXPECT_EQ(d->sections[1].codec(111)->channels, 2);
  const Section& a = d->sections[2];
  EXPECT_EQ(a.kind, SectionKind::Application);
  EXPECT_EQ(a.sctp_port, 5000);
  EXPECT_EQ(a.max_message_size, 262144u);
}

TEST(Sdp, WriteThenParseKeepsEverything) {
  Description d;
  d.session_id = 77;
  d.bundle = {"0", "1"};
  Section v;
  v.kind = SectionKind::Video;
  v.media = "video";
  v.protocol = "UDP/TLS/RTP/SAVPF";
  v.mid = "0";
  v.direction = Direction::SendOnly;
  // The chained assignment sets both rtcp_mux and rtcp_rsize to true.
  v.rtcp_mux = v.rtcp_rsize = true;
  v.ice_ufrag = "uf";
  v.ice_pwd = "passwordpasswordpassword";
  v.fingerprint = Fingerprint{"sha-256", std::vector<uint8_t>(32, 0xAB)};
  v.setup = Setup::Passive;
  v.codecs = default_codecs(MediaKind::Video);
  // The formats are built from the codecs' payload types, so the m-line lists exactly the payload
  // types that have codec entries.
  for (auto& c : v.codecs) v.formats.push_back(std::to_string(c.pt));
  Candidate host{CandidateKind::Host, *Addr::parse("127.0.0.1:4000"), *Addr::parse("127.0.0.1:4000"), 0, "1"};
  Candidate relay{CandidateKind::Relayed, *Addr::parse("198.51.100.1:5000"), *Addr::parse("10.0.0.1:4000"), 0,
                  "4"};
  v.candidates = {host, relay};
  v.end_of_candidates = true;
  Section app;
  app.kind = SectionKind::Application;
  app.media = "application";
  app.protocol = "UDP/DTLS/SCTP";
  app.formats = {"webrtc-datachannel"};
  app.mid = "1";
  app.sctp_port = 5000;
  app.max_message_size = 262144;
  d.sections = {v, app};

  auto text = write(d);
  // The fmtp line for payload type 102 must appear exactly as shown, with its parameters in this
  // order, joined by ';' and ending in CRLF.
  EXPECT_NE(
      text.find("a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"),
      std::string::npos);
  auto back = parse(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bundle, d.bundle);
  const Section& bv = back->sections[0];
  EXPECT_EQ(bv.direction, Direction::SendOnly);
  // The fingerprint is compared as a whole optional: algorithm and all 32 digest bytes.
  EXPECT_EQ(bv.fingerprint, v.fingerprint);
  EXPECT_EQ(bv.setup, Setup::Passive);
  ASSERT_EQ(bv.codecs.size(), v.codecs.size());
  for (size_t i = 0; i < v.codecs.size(); ++i) {
    EXPECT_EQ(bv.codecs[i].pt, v.codecs[i].pt);
    EXPECT_EQ(bv.codecs[i].fmtp, v.codecs[i].fmtp);
    EXPECT_EQ(bv.codecs[i].feedback, v.codecs[i].feedback);
  }
  // Both candidates come back, including the relayed one, in their written order.
  ASSERT_EQ(bv.candidates.size(), 2u);
  EXPECT_EQ(bv.candidates[0].addr, host.addr);
  EXPECT_EQ(bv.candidates[1].kind, CandidateKind::Relayed);
  EXPECT_EQ(bv.candidates[1].addr, relay.addr);
  EXPECT_TRUE(bv.end_of_candidates);
  EXPECT_EQ(back->sections[1].sctp_port, 5000);
}

TEST(Sdp, RefusesMalformedInput) {
  const std::string head = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  // Each case pairs an input with a substring its error must contain. The inputs cover
  // out-of-range values, such as payload type 200 above the 0–127 RTP range, candidate port 99999
  // above 65535, and sctp-port 0. They also cover a 300 KiB body rejected as too large.
  struct Case {
    const char* name;
    std::string text;
    const char* error_part;
  } cases[] = {
      {"empty", "", "empty"},
      {"no version", "o=- 1 2 IN IP4 127.0.0.1\r\n", "v=0"},
      {"wrong version", "v=1\r\n", "v=0"},
      {"not a line", "v=0\r\nhello\r\n", "line 2"},
      {"upper-case type", "v=0\r\nO=x\r\n", "line 2"},
      {"no media", head, "no media"},
      {"media before origin", "v=0\r\n" + media, "origin"},
      {"bad port", head + "m=video x UDP/TLS/RTP/SAVPF 96\r\n", "port"},
      {"short media line", head + "m=video 9 UDP/TLS/RTP/SAVPF\r\n", "media line"},
      {"payload type too big", head + "m=video 9 UDP/TLS/RTP/SAVPF 200\r\n", "payload type"},
      {"bad rtpmap", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus\r\n", "rtpmap"},
      {"rtpmap zero clock", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/0/2\r\n", "rtpmap"},
      {"bad fmtp", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:abc x=1\r\n", "fmtp"},
      {"bad fingerprint hex", head + media + "a=fingerprint:sha-256 ZZ:11\r\n", "fingerprint"},
      {"fingerprint empty group", head + media + "a=fingerprint:sha-256 AA::BB\r\n", "fingerprint"},
      {"fingerprint without hash", head + media + "a=fingerprint:AA:BB\r\n", "fingerprint"},
      {"bad setup", head + media + "a=setup:both\r\n", "setup"},
      {"bad ufrag", head + media + "a=ice-ufrag:a b\r\n", "ice-ufrag"},
      {"empty mid", head + media + "a=mid\r\n", "mid"},
      {"bad sctp port", head + media + "a=sctp-port:0\r\n", "sctp-port"},
      {"bad candidate", head + media + "a=candidate:1 1 udp\r\n", "candidate"},
      {"candidate bad port", head + media + "a=candidate:1 1 udp 1 127.0.0.1 99999 typ host\r\n",
       "candidate"},
      {"candidate bad type", head + media + "a=candidate:1 1 udp 1 127.0.0.1 9 typ other\r\n", "candidate"},
      {"bundle unknown mid", head + "a=group:BUNDLE 0 7\r\n" + media + "a=mid:0\r\n", "unknown mid"},
      {"too large", head + std::string(300 * 1024, 'x'), "too large"},
  };
  // Every case must fail, and the error text must name the problem so a caller can tell the causes
  // apart.
  for (auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_FALSE(d) << c.name;
    EXPECT_NE(d.error().find(c.error_part), std::string::npos) << c.name << ": " << d.error();
  }
}

TEST(Sdp, AcceptsLineEndingsAndSessionLevelTransport) {
  // LF-only line ends; ufrag, pwd, fingerprint and setup given once for the session.
  std::string text =
      "v=0\no=- 1 2 IN IP4 127.0.0.1\ns=-\nt=0 0\na=ice-ufrag:sess\na=ice-pwd:sessionpasswordsessionpwd\n"
      "a=fingerprint:SHA-256 01:02\na=setup:passive\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\na=mid:d\na=ice-ufrag:own\n";
  // The text uses LF line endings only and must still parse.
  auto d = parse(text);
  ASSERT_TRUE(d) << d.error();
  const Section& s = d->sections[0];
  // The section's own ufrag wins over the session value, while the pwd, fingerprint and setup are
  // inherited from the session level.
  EXPECT_EQ(s.ice_ufrag, "own");
  EXPECT_EQ(s.ice_pwd, "sessionpasswordsessionpwd");
  // The algorithm name is lower-cased. The digest "01:02" decodes to two bytes, and a digest this
  // short is accepted.
  EXPECT_EQ(s.fingerprint->algorithm, "sha-256");
  EXPECT_EQ(s.fingerprint->digest, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(s.setup, Setup::Passive);
}

TEST(Sdp, CodecMatching) {
  auto h264 = default_codecs(MediaKind::Video);
  ASSERT_EQ(h264.size(), 2u);
  const Codec& main = h264[0];  // what our encoder produces comes first
  const Codec& baseline = h264[1];
  EXPECT_EQ(main.param("profile-level-id"), "4d001f");
  EXPECT_EQ(baseline.param("profile-level-id"), "42e01f");
  auto opus = default_codecs(MediaKind::Audio)[0];
  auto codec = [](std::string name, uint32_t clock, uint16_t ch, std::string fmtp) {
    return Codec{.pt = 100, .name = name, .clock_rate = clock, .channels = ch, .fmtp = fmtp};
  };
  // Each row gives the expected result against main, baseline and opus. The name matches
  // case-insensitively, and the fmtp parameter order does not matter. packetization-mode=0 matches
  // neither H264 codec, and opus matches only with 2 channels.
  struct Case {
    Codec theirs;
    bool baseline, main, is_opus;
  } cases[] = {
      {codec("H264", 90000, 0, "packetization-mode=1;profile-level-id=42e01f"), true, false, false},
      {codec("h264", 90000, 0, "profile-level-id=42001f;packetization-mode=1"), true, false, false},
      {codec("H264", 90000, 0, "packetization-mode=1;profile-level-id=4d0032"), false, true, false},
      {codec("H264", 90000, 0, "packetization-mode=0;profile-level-id=42e01f"), false, false, false},
      {codec("H264", 90000, 0, "packetization-mode=1;profile-level-id=640c1f"), false, false, false},
      {codec("VP8", 90000, 0, ""), false, false, false},
      {codec("opus", 48000, 2, "minptime=10"), false, false, true},
      {codec("opus", 48000, 1, ""), false, false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(codec_matches(main, c.theirs), c.main) << c.theirs.name << " " << c.theirs.fmtp;
    EXPECT_EQ(codec_matches(baseline, c.theirs), c.baseline) << c.theirs.name << " " << c.theirs.fmtp;
    // Every offered codec is checked against all three local codecs, so no row matches the wrong
    // one.
    EXPECT_EQ(codec_matches(opus, c.theirs), c.is_opus) << c.theirs.name;
  }
}

}  // namespace

namespace {

// Mutated browser offers (bytes flipped, lines cut, pieces repeated) are parsed or refused, never
// crash (run under the sanitizers this also catches reads past the text), and what parses survives
// being written and read again unchanged.
TEST(Sdp, SurvivesMutatedText) {
  // A fixed seed makes the 3000 mutations the same on every run.
  std::mt19937 rng(1234);
  for (int i = 0; i < 3000; ++i) {
    std::string text = kBrowserOffer;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = static_cast<char>(rng());
          break;
        case 1:
          // Truncating at a random point cuts a line or attribute in the middle.
          text.resize(at);
          break;
        case 2:
          // A piece of up to 63 characters is copied from a random spot and inserted. substr
          // clamps the count at the end of the text.
          text.insert(at, text.substr(rng() % text.size(), rng() % 64));
          break;
        case 3:
          // erase also clamps the count, so removing near the end does not throw.
          text.erase(at, rng() % 32);
          break;
      }
      if (text.empty()) text = "v";
    }
    auto d = parse(text);
    // Refused inputs only have to come back without crashing.
    if (!d) continue;
    // What parses is written so that it parses again to the same description.
    const std::string once = write(*d);
    auto again = parse(once);
    ASSERT_TRUE(again) << again.error() << "\n" << once;
    // The written texts are compared, not the descriptions: one write must already reach a fixed
    // point.
    EXPECT_EQ(write(*again), once);
  }
}

}  // namespace
