/*
 * Splits a "ws" or "wss" URL into its TLS flag, host, port and request target, and rebuilds the
 * Host header value from those parts. parse_ws_url turns down user info, an unclosed bracket, a
 * bad port and control bytes. resolve_location swaps only the target for a path on the current
 * server, and hands anything else to parse_ws_url.
 */
#include "url.h"

#include <charconv>

#include <fmt/format.h>

namespace tav_engine::signal {

std::string WsUrl::host_header() const {
  // A host holding a colon is an IPv6 literal, stored without brackets, so they are put back:
  // "::1" on port 8080 gives "[::1]:8080".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The scheme's default port is left out: wss on 443 gives the bare host.
  if (port != (tls ? 443 : 80)) h += fmt::format(":{}", port);
  return h;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
  WsUrl u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail("неверный адрес");
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "ws") {
    u.tls = false;
  } else if (scheme == "wss") {
    u.tls = true;
  } else {
    return fail("схема " + scheme + " не поддерживается (нужна ws или wss)");
  }
  std::string_view rest = url.substr(sep + 3);
  size_t path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view tail = path_at == std::string_view::npos ? std::string_view{} : rest.substr(path_at);
  // The fragment is never sent to the server, so it is cut from the target.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return fail("неверный адрес");
  std::string_view port_text;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("неверный адрес");
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("неверный адрес");
      port_text = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    // With no colon, substr(0, npos) keeps the whole authority as the host.
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("в адресе нет имени сервера");
  u.port = u.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // A partly numeric text such as "80x", zero and values above 65535 are all refused.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || p == 0 || p > 65535)
      return fail("неверный порт в адресе");
    u.port = uint16_t(p);
  }
  // A target that is only a query, "?a=1", becomes "/?a=1"; an empty one becomes "/".
  u.target = tail.empty() || tail[0] != '/' ? "/" + std::string(tail) : std::string(tail);
  for (char c : u.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("неверный путь в адресе");
  for (char c : u.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '/') return fail("неверное имя сервера");
  return u;
}

Result<WsUrl> resolve_location(const WsUrl& base, std::string_view location) {
  // "//host/path" is scheme-relative rather than a path, so it goes to the full parse, which needs
  // "://".
  if (location.starts_with('/') && !location.starts_with("//")) {
    WsUrl u = base;
    u.target = std::string(location);
    for (char c : u.target)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail("неверный путь в адресе");
    return u;
  }
  return parse_ws_url(location);
}

}  // namespace tav_engine::signal
