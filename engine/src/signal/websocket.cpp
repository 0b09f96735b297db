/*
 * Builds and reads WebSocket frames and the pieces of the HTTP upgrade handshake. encode_frame
 * writes one final frame, masked under a fresh random key when asked. Reader collects bytes
 * through feed; next returns control frames as they arrive and joins data fragments into whole
 * messages, checking the frame and message limits and that masking matches the sending side.
 * accept_key and new_client_key make the handshake keys, and head_end, parse_head and HttpHead's
 * lookups read a response head.
 */
#include "tav_engine/signal/websocket.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"
#include "tav_engine/common/random.h"

namespace tav_engine::signal::ws {
namespace {

bool is_control(uint8_t op) {
  // Only called after known_op has accepted the opcode, so this covers close, ping and pong.
  return op >= 0x8;
}
bool known_op(uint8_t op) {
  return op <= 0x2 || (op >= 0x8 && op <= 0xA);
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string encode_frame(Op op, std::string_view payload, bool masked) {
  std::string out;
  // 14 bytes is the largest header: 2 fixed bytes, 8 length bytes and a 4-byte mask key.
  out.reserve(payload.size() + 14);
  out.push_back(char(0x80 | uint8_t(op)));
  uint8_t mask_bit = masked ? 0x80 : 0;
  size_t n = payload.size();
  // Below 126 the length fits in the second byte; up to 65535 it is marker 126 plus 2 big-endian
  // bytes; above that, 127 plus 8. A 300-byte unmasked payload gets the bytes 0x82, 0x7E, 0x01,
  // 0x2C for a binary op.
  if (n < 126) {
    out.push_back(char(mask_bit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(char(mask_bit | 126));
    out.push_back(char(n >> 8));
    out.push_back(char(n));
  } else {
    out.push_back(char(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(char(uint64_t(n) >> (8 * i)));
  }
  if (!masked) {
    out.append(payload);
    return out;
  }
  std::array<uint8_t, 4> key;
  common::random_fill(key);
  out.append(reinterpret_cast<const char*>(key.data()), 4);
  size_t at = out.size();
  out.append(payload);
  // Each byte is XORed with key byte i mod 4; Reader::next undoes it the same way.
  for (size_t i = 0; i < n; ++i) out[at + i] = char(uint8_t(out[at + i]) ^ key[i & 3]);
  return out;
}

std::string close_payload(std::optional<uint16_t> code, std::string_view reason) {
  std::string p;
  if (!code) return p;
  p.push_back(char(*code >> 8));
  p.push_back(char(*code & 0xFF));
  // A control payload holds at most 125 bytes, and 2 of them are the code.
  p.append(reason.substr(0, 123));
  return p;
}

std::string describe_close(std::string_view payload) {
  if (payload.size() < 2) return "без кода";
  // The code is big-endian: the bytes 0x03 0xE8 give 1000.
  unsigned code = (uint8_t(payload[0]) << 8) | uint8_t(payload[1]);
  if (payload.size() == 2) return fmt::format("{}", code);
  return fmt::format("{} «{}»", code, payload.substr(2));
}

void Reader::feed(std::string_view bytes) {
  // Consumed bytes are dropped only when all have been read or at least 64 KiB have been, so a
  // stream of small frames does not move the buffer on every feed.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ >= 65536)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

void Reader::shrink() {
  buf_.erase(0, pos_);
  pos_ = 0;
  buf_.shrink_to_fit();
  if (partial_.empty()) partial_.shrink_to_fit();
}

Result<std::optional<Message>> Reader::next() {
  for (;;) {
    std::string_view in(buf_);
    in.remove_prefix(pos_);
    // An incomplete frame returns with pos_ unchanged, so it is parsed again from its start after
    // the next feed.
    if (in.size() < 2) return std::nullopt;
    uint8_t b0 = uint8_t(in[0]), b1 = uint8_t(in[1]);
    bool fin = b0 & 0x80;
    uint8_t op = b0 & 0x0F;
    // The three reserved bits must be clear when no extension is in use.
    if (b0 & 0x70) return fail("кадр с неизвестным расширением");
    if (!known_op(op)) return fail(fmt::format("неизвестный код кадра {}", op));
    bool masked = b1 & 0x80;
    if (masked != from_client_)
      return fail(from_client_ ? "кадр клиента без маски" : "кадр сервера с маской");
    uint64_t len = b1 & 0x7F;
    size_t hdr = 2;
    if (len == 126) {
      if (in.size() < 4) return std::nullopt;
      len = (uint64_t(uint8_t(in[2])) << 8) | uint8_t(in[3]);
      hdr = 4;
    } else if (len == 127) {
      if (in.size() < 10) return std::nullopt;
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | uint8_t(in[2 + i]);
      hdr = 10;
      // A 64-bit length must have its top bit clear.
      if (len >> 63) return fail("неверная длина кадра");
    }
    // Control frames cannot be fragmented and carry at most 125 bytes.
    if (is_control(op) && (!fin || len > 125)) return fail("неверный управляющий кадр");
    if (len > limits_.max_frame) return fail(fmt::format("кадр длиннее {} байт", limits_.max_frame));
    size_t key_at = hdr;
    if (masked) hdr += 4;
    if (in.size() < hdr + len) return std::nullopt;

    std::string payload(in.substr(hdr, len));
    if (masked) {
      const char* key = in.data() + key_at;
      for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(payload[i] ^ key[i & 3]);
    }
    // pos_ advances only once the whole frame has been taken.
    pos_ += hdr + len;

    // Control frames may come between the fragments of a data message; they are returned at once
    // and leave partial_ untouched.
    if (is_control(op)) return Message{Op(op), std::move(payload)};
    if (op == uint8_t(Op::Cont)) {
      if (!partial_op_) return fail("продолжение без начала сообщения");
    } else if (partial_op_) {
      return fail("новое сообщение посреди фрагментированного");
    } else {
      partial_op_ = Op(op);
    }
    // The limit counts all fragments of the message together.
    if (partial_.size() + payload.size() > limits_.max_message)
      return fail(fmt::format("сообщение длиннее {} байт", limits_.max_message));
    if (partial_.empty()) {
      partial_ = std::move(payload);
    } else {
      partial_.append(payload);
    }
    // A non-final fragment: the loop goes on to the next buffered frame.
    if (!fin) continue;
    Message m{*partial_op_, std::move(partial_)};
    partial_.clear();
    partial_op_.reset();
    return m;
  }
}

std::string accept_key(std::string_view client_key) {
  std::string in(client_key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<uint8_t, 20> digest;
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), digest.data(), &len, EVP_sha1(), nullptr);
  return common::b64_encode(digest);
}

std::string new_client_key() {
  std::array<uint8_t, 16> key;
  // 16 random bytes give the 24-character base64 key that the handshake uses.
  common::random_fill(key);
  return common::b64_encode(key);
}

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

// Every header of that name is searched as a comma-separated list, trimmed and compared
// case-insensitively: "keep-alive, Upgrade" holds "upgrade".
bool HttpHead::header_has(std::string_view name, std::string_view token) const {
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    std::string_view rest(v);
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (iequals(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::optional<size_t> head_end(std::string_view data) {
  size_t at = data.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  // The offset just past the blank line, that is, the length of the head.
  return at + 4;
}

Result<HttpHead> parse_head(std::string_view head) {
  HttpHead h;
  size_t eol = head.find("\r\n");
  if (eol == std::string_view::npos || eol == 0) return fail("неверный заголовок HTTP");
  h.start = std::string(head.substr(0, eol));
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    if (eol == std::string_view::npos) return fail("неверный заголовок HTTP");
    std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    // The blank line ends the head, and anything after it is left unread.
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("неверная строка заголовка HTTP");
    // Repeated names are kept in order, and header() returns the first of them.
    h.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }
  return h;
}

}  // namespace tav_engine::signal::ws
