#pragma once
// The parts of a "ws" or "wss" URL that a connection needs.
#include <cstdint>
#include <string>
#include <string_view>

#include "tav_engine/result.h"

namespace tav_engine::signal {

struct WsUrl {
  bool tls = false;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  std::string host_header() const;
};

Result<WsUrl> parse_ws_url(std::string_view url);
// A Location value: an absolute "ws"/"wss" URL, or a path on the current server.
Result<WsUrl> resolve_location(const WsUrl& base, std::string_view location);

}  // namespace tav_engine::signal
