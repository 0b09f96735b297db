// The answer the connection writes to a browser's offer: what it accepts, rejects and chooses.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "tav_rtc/rtc.h"

using namespace tav_rtc;
using rtc_fixtures::kBrowserOffer;

namespace {

Rtc make_rtc() {
  auto rtc = Rtc::create({}, Instant{});
  EXPECT_TRUE(rtc);
  auto a = *Addr::parse("127.0.0.1:5555");
  EXPECT_TRUE(rtc->add_local_candidate({CandidateKind::Host, a, a}));
  return std::move(*rtc);
}

// Replaces the first occurrence only and fails the test if `from` is absent, in which case the
// text comes back unchanged. Text repeated in several sections needs one call per occurrence, as
// in the DTLS client case.
std::string replace(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Answer, ToBrowserOffer) {
  Rtc rtc = make_rtc();
  // Appends a section the connection cannot carry, so the answer must keep it as a fourth,
  // rejected section outside the bundle.
  auto answer = rtc.accept_offer(kBrowserOffer + "m=text 9 RTP/AVP 0\r\na=mid:3\r\n");
  ASSERT_TRUE(answer) << answer.error();
  auto d = sdp::parse(answer->sdp);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(d->sections.size(), 4u);

  const auto& video = d->sections[0];
  EXPECT_EQ(video.mid, "0");
  EXPECT_EQ(video.direction, Direction::SendOnly);
  EXPECT_TRUE(video.rtcp_mux);
  // The offer says actpass, so the answer takes the active DTLS role.
  EXPECT_EQ(video.setup, sdp::Setup::Active);
  // Only H.264 with packetization mode 1, in the offer's order and payload types; feedback limited
  // to what both sides speak.
  EXPECT_EQ(video.formats, (std::vector<std::string>{"102", "127"}));
  ASSERT_NE(video.codec(102), nullptr);
  // Of the feedback offered for payload type 102, only nack and nack pli remain.
  EXPECT_EQ(video.codec(102)->feedback, (std::vector<std::string>{"nack", "nack pli"}));
  EXPECT_EQ(video.codec(127)->param("profile-level-id"), "4d001f");
  ASSERT_EQ(video.candidates.size(), 1u);
  EXPECT_EQ(video.candidates[0].addr.to_string(), "127.0.0.1:5555");

  const auto& audio = d->sections[1];
  EXPECT_EQ(audio.formats, (std::vector<std::string>{"111"}));
  EXPECT_EQ(audio.direction, Direction::SendOnly);

  const auto& data = d->sections[2];
  EXPECT_EQ(data.sctp_port, 5000);
  EXPECT_EQ(data.max_message_size, 262144u);
  EXPECT_TRUE(d->sections[3].rejected());

  // The remote fingerprint is parsed from the offer, and the data section carries the local one.
  auto fp = rtc.fingerprints();
  ASSERT_TRUE(fp.remote);
  EXPECT_EQ(fp.remote->algorithm, "sha-256");
  EXPECT_EQ(fp.remote->digest[0], 0x0A);
  EXPECT_EQ(*data.fingerprint, fp.local);
}

TEST(Answer, RejectsWhatItCannotCarry) {
  // Edits of the browser offer and the ports the answer gives video, audio and data.
  struct Case {
    const char* name;
    std::string offer;
    // Whether the video, audio and data sections are accepted, in that order.
    std::array<bool, 3> accepted;
    // The DTLS role every accepted section must state; active unless the offerer claims the active
    // role itself.
    sdp::Setup setup = sdp::Setup::Active;
  } cases[] = {
      {"only VP8 video",
       replace(kBrowserOffer, "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 127",
               "m=video 9 UDP/TLS/RTP/SAVPF 96 97"),
       {false, true, true}},
      {"video without rtcp-mux",
       replace(kBrowserOffer, "a=rtcp-mux\r\na=rtcp-rsize\r\n", "a=rtcp-rsize\r\n"),
       {false, true, true}},
      {"audio outside the bundle",
       replace(kBrowserOffer, "a=group:BUNDLE 0 1 2", "a=group:BUNDLE 0 2"),
       {true, false, true}},
      {"rejected data section",
       replace(kBrowserOffer, "m=application 9 ", "m=application 0 "),
       {true, true, false}},
      {"offerer wants to be the DTLS client",
       replace(replace(replace(kBrowserOffer, "a=setup:actpass", "a=setup:active"), "a=setup:actpass",
                       "a=setup:active"),
               "a=setup:actpass", "a=setup:active"),
       {true, true, true},
       sdp::Setup::Passive},
  };
  for (auto& c : cases) {
    // A fresh Rtc for each case, so an earlier offer cannot affect the next.
    Rtc rtc = make_rtc();
    auto answer = rtc.accept_offer(c.offer);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    auto d = sdp::parse(answer->sdp);
    ASSERT_TRUE(d) << c.name;
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(!d->sections[i].rejected(), c.accepted[i]) << c.name << " section " << i;
    // Rejected sections are skipped: the setup role is only checked on accepted ones.
    for (auto& s : d->sections) {
      if (!s.rejected()) {
        EXPECT_EQ(s.setup, c.setup) << c.name;
      }
    }
  }
}

TEST(Answer, RefusesOffersWithoutTransport) {
  struct Case {
    const char* name;
    std::string offer;
  } cases[] = {
      {"no fingerprint",
       [] {
         std::string t = kBrowserOffer;
         // Removes every fingerprint line, including its CRLF, repeating until none is left in any
         // section.
         for (size_t at; (at = t.find("a=fingerprint:")) != std::string::npos;)
           t.erase(at, t.find("\r\n", at) + 2 - at);
         return t;
       }()},
      {"no ICE password",
       [] {
         std::string t = kBrowserOffer;
         for (size_t at; (at = t.find("a=ice-pwd:")) != std::string::npos;)
           t.erase(at, t.find("\r\n", at) + 2 - at);
         return t;
       }()},
      {"nothing acceptable",
       "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=text 9 RTP/AVP 0\r\na=mid:0\r\n"},
  };
  for (auto& c : cases) {
    Rtc rtc = make_rtc();
    EXPECT_FALSE(rtc.accept_offer(c.offer)) << c.name;
  }
}

}  // namespace
