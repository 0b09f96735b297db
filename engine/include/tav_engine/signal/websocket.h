#pragma once
// The WebSocket protocol (RFC 6455) without I/O: frame encoding, an incremental frame reader that
// reassembles fragmented messages, and the pieces of the HTTP opening handshake. Shared by the
// signalling client and the signalling server; no extension and no subprotocol is spoken.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav_engine/result.h"

namespace tav_engine::signal::ws {

enum class Op : uint8_t { Cont = 0x0, Text = 0x1, Binary = 0x2, Close = 0x8, Ping = 0x9, Pong = 0xA };

struct Limits {
  size_t max_frame = 16u << 20;    // one frame's payload
  size_t max_message = 64u << 20;  // one reassembled message
};

// One complete message (fragments joined) or one control frame.
struct Message {
  Op op = Op::Text;
  std::string payload;
};

// A frame with FIN set. Client frames are masked with a fresh random key; server frames are not.
std::string encode_frame(Op op, std::string_view payload, bool masked);
// A close frame's payload: the status code (when given) and a reason.
std::string close_payload(std::optional<uint16_t> code, std::string_view reason = {});
// Human rendering of a received close payload, e.g. "1000 «пока»" or "без кода".
std::string describe_close(std::string_view payload);

class Reader {
 public:
  // `from_client`: frames must be masked (the server reads); otherwise they must not be.
  explicit Reader(bool from_client, Limits limits = {}) : from_client_(from_client), limits_(limits) {}
  void feed(std::string_view bytes);
  // The next complete message; nullopt while more bytes are needed; an error text when the
  // stream breaks the protocol (the connection must then be dropped).
  Result<std::optional<Message>> next();
  // Bytes held (buffered input and a partly reassembled message).
  size_t held() const { return buf_.size() - pos_ + partial_.size(); }
  // Releases spare buffer memory (for connections that go idle).
  void shrink();

 private:
  bool from_client_;
  Limits limits_;
  std::string buf_;
  size_t pos_ = 0;
  std::string partial_;  // fragments of a data message so far
  std::optional<Op> partial_op_;
};

// ---- opening handshake ----

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string accept_key(std::string_view client_key);
// A fresh random Sec-WebSocket-Key.
std::string new_client_key();

// The head of an HTTP/1.1 request or response, up to the empty line.
struct HttpHead {
  std::string start;  // the request or status line
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of this name (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  // True when the comma-separated header holds `token` (case-insensitive).
  bool header_has(std::string_view name, std::string_view token) const;
};
// Where the head ends: the offset just past "\r\n\r\n", or nullopt when not yet complete.
std::optional<size_t> head_end(std::string_view data);
Result<HttpHead> parse_head(std::string_view head);

}  // namespace tav_engine::signal::ws
