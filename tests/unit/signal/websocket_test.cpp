// WebSocket framing: lengths at every encoding boundary, masking, reassembly and limits.
#include <gtest/gtest.h>

#include "tav_engine/signal/websocket.h"

using namespace tav_engine::signal::ws;

// Each size sits at an edge of the WebSocket length encoding: up to 125 fits the first length
// byte, 126 and 65535 take the two-byte form, and 65536 and 70000 take the eight-byte form, each
// tried both unmasked and masked.
TEST(WsFrames, RoundTripAtLengthBoundaries) {
  for (bool masked : {false, true}) {
    for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
      SCOPED_TRACE(testing::Message() << "masked " << masked << ", " << n << " bytes");
      std::string payload(n, '\0');
      // Because 7 is odd, i * 7 + 3 wraps through every byte value in any 256 bytes in a row, zero
      // and high bytes included, so a reader that stops at a zero or mishandles signed bytes fails
      // here.
      for (size_t i = 0; i < n; ++i) payload[i] = char(i * 7 + 3);
      std::string wire = encode_frame(Op::Text, payload, masked);
      Reader r(masked);
      // Fed in uneven pieces: nothing comes out before the last byte.
      for (size_t at = 0; at < wire.size();) {
        // Pieces grow as 1 + at % 5000, capped by what is left: 1 byte at 0, 2 at 1, 4 at 3, 8 at
        // 7, so the header's length and mask fields are split across feeds.
        size_t step = std::min<size_t>(wire.size() - at, 1 + at % 5000);
        // Asked before each feed, the reader must answer with no error and no message: a frame not
        // yet whole is neither.
        auto early = r.next();
        ASSERT_TRUE(early);
        EXPECT_FALSE(*early);
        r.feed(std::string_view(wire).substr(at, step));
        at += step;
      }
      auto m = r.next();
      ASSERT_TRUE(m && *m);
      EXPECT_EQ((*m)->op, Op::Text);
      EXPECT_EQ((*m)->payload, payload);
      // After the message nothing may remain buffered, so the reader consumed exactly the frame's
      // bytes.
      EXPECT_EQ(r.held(), 0u);
    }
  }
}

TEST(WsFrames, FragmentsAndLimits) {
  // Overwriting the first byte sets FIN and the opcode: 0x01 starts a text message without FIN,
  // 0x00 continues it, and 0x80 ends it.
  auto frag = [](uint8_t first, std::string_view p) {
    std::string f = encode_frame(Op::Text, p, false);
    f[0] = char(first);
    return f;
  };
  struct Case {
    const char* what;
    std::string wire;
    // The first bound caps one frame's payload, the second a whole message: "abcd" and "ef" make 6
    // and pass {16, 6}, while "efg" makes 7 and breaks the stream.
    Limits limits;
    std::vector<std::string> expect;  // payloads in order
    bool broken;
  } cases[] = {
      {"three fragments with a ping between",
       frag(0x01, "ab") + encode_frame(Op::Ping, "x", false) + frag(0x00, "cd") + frag(0x80, "ef"),
       {},
       {"x", "abcdef"},
       false},
      {"message at the limit", frag(0x01, "abcd") + frag(0x80, "ef"), {16, 6}, {"abcdef"}, false},
      {"message over the limit", frag(0x01, "abcd") + frag(0x80, "efg"), {16, 6}, {}, true},
      {"frame over the limit", encode_frame(Op::Binary, std::string(17, 'x'), false), {16, 64}, {}, true},
      {"fragmented control frame", std::string("\x09\x00", 2), {}, {}, true},
      {"control frame over 125 bytes", encode_frame(Op::Ping, std::string(126, 'p'), false), {}, {}, true},
      {"reserved bit", std::string("\xc1\x00", 2), {}, {}, true},
      {"text inside a fragmented message", frag(0x01, "a") + frag(0x81, "b"), {}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r(false, c.limits);
    r.feed(c.wire);
    std::vector<std::string> got;
    bool broken = false;
    // A failed next() marks the stream broken and ends the loop; an empty result means no more
    // whole messages; anything else is collected in order.
    for (;;) {
      auto m = r.next();
      if (!m) {
        broken = true;
        break;
      }
      if (!*m) break;
      got.push_back((*m)->payload);
    }
    EXPECT_EQ(got, c.expect);
    EXPECT_EQ(broken, c.broken);
  }
}

// The example frames of RFC 6455, section 5.7, as bytes: each side reads the frames meant for it, and
// our unmasked frames (the server's) are exactly these bytes.
TEST(WsFrames, ExampleFramesOfTheProtocol) {
  const std::string hello = "Hello";
  const std::string k256(256, 'b'), k64(65536, 'c');
  struct Case {
    const char* name;
    std::string wire;
    bool from_client;  // masked
    Op op;
    std::string payload;
    bool ours;  // what encode_frame writes for this message
  } cases[] = {
      {"single unmasked text frame", std::string("\x81\x05Hello", 7), false, Op::Text, hello, true},
      {"single masked text frame", std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), true,
       Op::Text, hello, false},
      {"fragmented unmasked text message", std::string("\x01\x03Hel\x80\x02lo", 9), false, Op::Text, hello,
       false},
      {"unmasked ping", std::string("\x89\x05Hello", 7), false, Op::Ping, hello, true},
      {"masked pong", std::string("\x8a\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11), true, Op::Pong, hello,
       false},
      {"256 bytes binary in one unmasked frame", std::string("\x82\x7e\x01\x00", 4) + k256, false, Op::Binary,
       k256, true},
      {"64 KiB binary in one unmasked frame",
       std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10) + k64, false, Op::Binary, k64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader r(c.from_client);
    r.feed(c.wire);
    auto m = r.next();
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->op, c.op);
    EXPECT_EQ((*m)->payload, c.payload);
    EXPECT_EQ(r.held(), 0u);
    // The other side refuses it: servers take only masked frames, clients only unmasked ones.
    Reader wrong(!c.from_client);
    wrong.feed(c.wire);
    EXPECT_FALSE(wrong.next());
    if (c.ours) {
      // Only single unmasked frames are compared, because encode_frame here writes unmasked and
      // unfragmented.
      EXPECT_EQ(encode_frame(c.op, c.payload, false), c.wire);
    }
  }
}

TEST(WsHandshake, AcceptKeyAndHeaders) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Header names and values match without regard to case, and a comma list counts as holding each
  // of its items, so "keep-alive, Upgrade" holds upgrade.
  auto h =
      parse_head("HTTP/1.1 101 Switching\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->header_has("Upgrade", "websocket"));
  EXPECT_TRUE(h->header_has("connection", "upgrade"));
  EXPECT_FALSE(h->header_has("Connection", "close"));
  // One header line without a colon makes the whole head fail to parse.
  EXPECT_FALSE(parse_head("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"));
  EXPECT_EQ(describe_close(close_payload(1000, "пока")), "1000 «пока»");
  // An empty close payload carries no status code.
  EXPECT_EQ(describe_close(""), "без кода");
}
