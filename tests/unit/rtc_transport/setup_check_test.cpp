// Which packets the shape check on INIT and INIT-ACK lets through to usrsctp: everything a real peer
// sends, and nothing whose parameters would keep usrsctp walking in place.
#include "setup_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tav_rtc/sctp/association.h"

namespace tav_rtc::sctp {
namespace {

std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> v;
  std::string digits;
  for (char c : s)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) v.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return v;
}

// Common header (ports 5000, tag 0, checksum left out: it is checked before this), then an INIT's
// chunk header with the given length and its fixed part (tag 1, a_rwnd 65536, one stream each way).
std::string init(std::string_view chunk_length) {
  return "13881388 00000000 00000000  0100" + std::string(chunk_length) +
         " 00000001 00010000 00010001 00000000 ";
}

struct Case {
  const char* what;
  std::vector<uint8_t> packet;
  bool well_formed;
};

TEST(SetupCheck, PassesWhatPeersSendAndDropsParametersThatDoNotFillTheChunk) {
  const std::vector<Case> cases = {
      // Captured from Chromium in the interop test: its INIT leaves the last parameter's padding out of
      // the chunk length; its INIT-ACK carries the state cookie first.
      {"chromium INIT",
       hex("1388138800000000736b39290100001e12f265f600500000ffffffffac2fae1dc00000048008000682c00000"), true},
      {"chromium INIT-ACK",
       hex("1388138850b49f2d06c3f8540200005212f265f600500000ffffffffac2fae1d0007003464635343545030305"
           "0b49f2d12f265f690896be3ac2fae1d004000000000000000000000010001000000000004000400c000000480"
           "08000682c00000"),
       true},
      {"INIT without parameters", hex(init("0014")), true},
      {"odd length padded in the middle", hex(init("0020") + "80080005 82000000 c0000004"), true},
      {"only the common header", hex("13881388 00000000 00000000"), true},
      {"DATA is not looked into",
       hex("13881388 00000001 00000000  00030014 00000001 00000000 00000033 00000000"), true},
      {"zero-length parameter", hex(init("0018") + "00000000"), false},
      {"zero-length parameter after a good one", hex(init("001c") + "c0000004 80080000"), false},
      {"parameter length 1", hex(init("0018") + "00010001"), false},
      {"parameter length 3", hex(init("0018") + "00010003"), false},
      {"parameter past the chunk", hex(init("0018") + "00010008 00000000"), false},
      // The padding after the chunk would be read as the next parameter's header.
      {"stray byte after the parameters", hex(init("0015") + "00000000"), false},
      {"INIT past the packet", hex(init("0020") + "c0000004"), false},
      {"INIT-ACK with a zero-length parameter",
       hex("13881388 00000001 00000000  02000018 00000001 00010000 00010001 00000000 00070000"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(setup_chunks_well_formed(c.packet), c.well_formed) << c.what;
}

// usrsctp's own INIT, as this program sends it, passes too.
TEST(SetupCheck, PassesOurOwnInit) {
  auto a = Association::create({}, std::chrono::steady_clock::now());
  ASSERT_TRUE(a) << a.error();
  auto packet = a->poll_transmit();
  ASSERT_TRUE(packet);
  ASSERT_GT(packet->size(), 12u);
  ASSERT_EQ((*packet)[12], 1) << "the first packet is the INIT";
  EXPECT_TRUE(setup_chunks_well_formed(*packet));
}

}  // namespace
}  // namespace tav_rtc::sctp
