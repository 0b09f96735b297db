/*
 * Combines four rate limits into one refusal text, and derives the counted source string from a
 * socket address. Two limits are keyed by source and host together, two by source alone. refusal()
 * only reads them, while paired() and unanswered() each spend from their own pair.
 */
#include "pairing_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tav_signal {

using namespace std::chrono_literals;

namespace {

std::string host_key(const std::string& source, const std::string& id) {
  // One key per source and host, so each host a source dials is counted apart.
  return source + " " + id;
}

}  // namespace

PairingLimits::PairingLimits()
    : host_all_(20, 3s), source_all_(60, 1s), host_unanswered_(2, 60s), source_unanswered_(6, 10s) {}

std::optional<std::string> PairingLimits::refusal(const std::string& source, const std::string& id,
                                                  Clock::time_point now) const {
  const std::string key = host_key(source, id);
  const auto for_host = std::max(host_all_.wait(key, now), host_unanswered_.wait(key, now));
  const auto for_source = std::max(source_all_.wait(source, now), source_unanswered_.wait(source, now));
  const auto wait = std::max(for_host, for_source);
  if (wait <= Clock::duration::zero()) return std::nullopt;
  // Rounded up to whole seconds and never below one: a 1.2 s wait reads as 2 s, and a 0.3 s wait
  // as 1 s.
  const auto secs = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
  // On a tie the host-keyed text, which names id, is chosen.
  if (for_host >= for_source)
    return fmt::format("слишком много попыток подключения к компьютеру {}: повторите через {} с", id, secs);
  return fmt::format("слишком много попыток подключения с вашего адреса: повторите через {} с", secs);
}

void PairingLimits::paired(const std::string& source, const std::string& id, Clock::time_point now) {
  const std::string key = host_key(source, id);
  host_all_.spend(key, now);
  source_all_.spend(source, now);
}

void PairingLimits::unanswered(const std::string& source, const std::string& id, Clock::time_point now) {
  host_unanswered_.spend(host_key(source, id), now);
  source_unanswered_.spend(source, now);
}

std::string source_key(const sockaddr* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr && addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
  }
  if (addr && addr->sa_family == AF_INET6) {
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    // An IPv4 client that reaches an IPv6 socket is counted under the same text as it would be
    // over IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
      return text;
    }
    // Zeroing the last eight bytes keeps only the /64 prefix, so every address of one /64 gives
    // the same key.
    std::memset(&a.s6_addr[8], 0, 8);
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return std::string(text) + "/64";
  }
  // A null pointer and every other address family share this one key.
  return "?";
}

}  // namespace tav_signal
