// WebSocket framing: lengths at every encoding boundary, masking, reassembly and limits.
#include <gtest/gtest.h>

#include "tav_engine/signal/websocket.h"

using namespace tav_engine::signal::ws;

TEST(WsFrames, RoundTripAtLengthBoundaries) {
  for (bool masked : {false, true}) {
    for (size_t n : {0u, 1u, 125u, 126u, 65535u, 65536u, 70000u}) {
      SCOPED_TRACE(testing::Message() << "masked " << masked << ", " << n << " bytes");
      std::string payload(n, '\0');
      for (size_t i = 0; i < n; ++i) payload[i] = char(i * 7 + 3);
      std::string wire = encode_frame(Op::Text, payload, masked);
      Reader r(masked);
      // Fed in uneven pieces: nothing comes out before the last byte.
      for (size_t at = 0; at < wire.size();) {
        size_t step = std::min<size_t>(wire.size() - at, 1 + at % 5000);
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
      EXPECT_EQ(r.held(), 0u);
    }
  }
}

TEST(WsFrames, FragmentsAndLimits) {
  auto frag = [](uint8_t first, std::string_view p) {
    std::string f = encode_frame(Op::Text, p, false);
    f[0] = char(first);
    return f;
  };
  struct Case {
    const char* what;
    std::string wire;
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

TEST(WsHandshake, AcceptKeyAndHeaders) {
  // The example of RFC 6455, section 1.3.
  EXPECT_EQ(accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  auto h =
      parse_head("HTTP/1.1 101 Switching\r\nupgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n\r\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->header_has("Upgrade", "websocket"));
  EXPECT_TRUE(h->header_has("connection", "upgrade"));
  EXPECT_FALSE(h->header_has("Connection", "close"));
  EXPECT_FALSE(parse_head("HTTP/1.1 200 OK\r\nno colon here\r\n\r\n"));
  EXPECT_EQ(describe_close(close_payload(1000, "пока")), "1000 «пока»");
  EXPECT_EQ(describe_close(""), "без кода");
}
