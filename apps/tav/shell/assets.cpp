/*
 * Serves the embedded, Brotli-packed page files by request path. `find_asset` maps a path to an
 * asset, `unpack` decompresses it and `content_type` picks the type from the key's extension. HTML
 * goes through `with_nonces`, which puts fresh nonces into the page and builds the
 * Content-Security-Policy from them and the embedded script hashes. Other types are served with no
 * policy.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

#include "tav_engine/common/random.h"
#include "tav_engine/common/text.h"

namespace tav::shell {
namespace {

constexpr std::string_view kScriptNonce = "__TAV_SCRIPT_NONCE__";
constexpr std::string_view kStyleNonce = "__TAV_STYLE_NONCE__";

// The fixed part of the policy; the script and style sources are appended per response.
constexpr std::string_view kPolicyHead =
    "base-uri 'none'; connect-src ipc: tav://ipc; default-src 'self'; form-action 'none'; "
    "img-src 'self' data:; object-src 'none'; script-src 'self'";

// -1 marks a character that is not a hex digit, so a caller can test both digits before decoding.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // `i + 2 < s.size()` makes sure both digits exist: "a%2Fb" becomes "a/b", while a trailing
    // "%2" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return tav_engine::common::lossy_utf8(out);
}

const embedded::Asset* lookup(std::string_view key) {
  for (const auto& a : embedded::assets())
    if (a.key == key) return &a;
  return nullptr;
}

std::string fresh_nonce() {
  std::array<uint8_t, 8> b{};
  tav_engine::common::random_fill(b);
  uint64_t v = 0;
  // Eight random bytes are folded big-endian into a 64-bit number and written in decimal, at most
  // 20 digits.
  for (uint8_t x : b) v = v << 8 | x;
  return std::to_string(v);
}

// Replaces each occurrence of `placeholder` by its own fresh value and adds "'nonce-<value>'" for
// each to `sources`.
void fill(std::string& html, std::string_view placeholder, std::string& sources) {
  // Each occurrence gets a nonce of its own, and the search resumes after the inserted digits.
  for (size_t at = html.find(placeholder); at != std::string::npos; at = html.find(placeholder, at)) {
    const std::string value = fresh_nonce();
    html.replace(at, placeholder.size(), value);
    at += value.size();
    sources += " 'nonce-" + value + "'";
  }
}

}  // namespace

const embedded::Asset* find_asset(std::string_view path) {
  // A trailing slash is dropped, so "/help/" is looked up as "/help".
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string name = percent_decoded(path);
  if (name.starts_with('/')) name.erase(0, 1);
  if (name.empty()) name = "index.html";
  // For "help" the keys "/help", "/help.html" and "/help/index.html" are tried in that order.
  for (const std::string& key : {"/" + name, "/" + name + ".html", "/" + name + "/index.html"})
    if (const auto* a = lookup(key)) return a;
  // Unknown paths fall back to the index page, so null comes back only when "/index.html" is
  // absent too.
  return lookup("/index.html");
}

std::optional<std::string> unpack(const embedded::Asset& asset) {
  std::string out(asset.plain_size, '\0');
  size_t size = out.size();
  // An empty output buffer still needs a valid pointer for the decoder.
  uint8_t dummy = 0;
  // A zero-length asset still gives the decoder a writable pointer.
  auto* dst = out.empty() ? &dummy : reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.packed.size(), asset.packed.data(), &size, dst) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      size != asset.plain_size)
    return std::nullopt;
  return out;
}

std::string_view content_type(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".css")) return "text/css";
  if (key.ends_with(".svg")) return "image/svg+xml";
  if (key.ends_with(".js")) return "text/javascript";
  return "application/octet-stream";
}

Served with_nonces(std::string html) {
  std::string script_sources, style_sources;
  fill(html, kScriptNonce, script_sources);
  fill(html, kStyleNonce, style_sources);
  std::string policy(kPolicyHead);
  // Each embedded script hash is appended to script-src, before the per-response nonces.
  for (auto h : embedded::script_hashes()) (policy += ' ') += h;
  policy += script_sources;
  policy += "; style-src 'self' 'unsafe-inline'";
  policy += style_sources;
  return Served{std::move(html), "text/html", std::move(policy)};
}

std::optional<Served> serve(std::string_view path) {
  const auto* asset = find_asset(path);
  if (!asset) return std::nullopt;
  auto plain = unpack(*asset);
  if (!plain) return std::nullopt;
  const auto type = content_type(asset->key);
  // Only HTML carries a policy; every other type returns `std::nullopt` for it.
  if (type == "text/html") return with_nonces(std::move(*plain));
  return Served{std::move(*plain), std::string(type), std::nullopt};
}

}  // namespace tav::shell
