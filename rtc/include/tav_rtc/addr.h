/*
 * Holds a UDP endpoint as a comparable value: a family flag, sixteen address bytes and a port in
 * host order. It converts to and from the socket API's sockaddr structures and to and from text.
 * Parsing text tries IPv4 first and falls back to IPv6, and parse requires brackets around IPv6
 * and none around IPv4.
 */
#pragma once
// A UDP socket address, IPv4 or IPv6, as a plain value.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tav_rtc {

struct Addr {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first four bytes, network order
  // Kept in host byte order; htons and ntohs apply only where a sockaddr is read or written.
  uint16_t port = 0;

  static Addr v4(std::array<uint8_t, 4> a, uint16_t port) {
    Addr r;
    std::memcpy(r.ip.data(), a.data(), 4);
    r.port = port;
    return r;
  }
  // Gives nullopt for any family other than AF_INET and AF_INET6; the pointer must reach storage
  // as large as the structure its family names.
  static std::optional<Addr> from_sockaddr(const sockaddr* sa) {
    Addr r;
    if (sa->sa_family == AF_INET) {
      auto* s = reinterpret_cast<const sockaddr_in*>(sa);
      std::memcpy(r.ip.data(), &s->sin_addr, 4);
      r.port = ntohs(s->sin_port);
      return r;
    }
    if (sa->sa_family == AF_INET6) {
      auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
      r.v6 = true;
      std::memcpy(r.ip.data(), &s->sin6_addr, 16);
      r.port = ntohs(s->sin6_port);
      return r;
    }
    return std::nullopt;
  }
  socklen_t to_sockaddr(sockaddr_storage& out) const {
    // Zeroing the whole storage leaves flow info, scope id and padding at zero; the returned
    // length tells the socket call which structure was filled.
    std::memset(&out, 0, sizeof out);
    if (!v6) {
      auto* s = reinterpret_cast<sockaddr_in*>(&out);
      s->sin_family = AF_INET;
      std::memcpy(&s->sin_addr, ip.data(), 4);
      s->sin_port = htons(port);
      return sizeof(sockaddr_in);
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    s->sin6_port = htons(port);
    return sizeof(sockaddr_in6);
  }
  // The address alone, without the port ("192.0.2.1", "2001:db8::1").
  std::string ip_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
    return buf;
  }
  // "192.0.2.1:3478" or "[2001:db8::1]:3478".
  std::string to_string() const {
    return (v6 ? "[" + ip_string() + "]" : ip_string()) + ":" + std::to_string(port);
  }
  // Parses an address without port.
  static std::optional<Addr> parse_ip(std::string_view text, uint16_t port = 0) {
    std::string s(text);
    Addr r;
    r.port = port;
    // IPv4 is tried first, so a dotted quad never comes back as IPv6; v6 is set before the second
    // attempt so its success yields an IPv6 value.
    if (inet_pton(AF_INET, s.c_str(), r.ip.data()) == 1) return r;
    r.v6 = true;
    if (inet_pton(AF_INET6, s.c_str(), r.ip.data()) == 1) return r;
    return std::nullopt;
  }
  // Parses "a.b.c.d:port" or "[v6]:port".
  static std::optional<Addr> parse(std::string_view text) {
    // The last colon separates the port so IPv6 colons stay in the host: "[2001:db8::1]:3478"
    // gives host "[2001:db8::1]" and port "3478".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon), port_s = text.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(port_s.data(), port_s.data() + port_s.size(), port);
    // Refuses an empty port, trailing characters such as "80x", and values above 65535 before the
    // narrowing cast.
    if (ec != std::errc() || p != port_s.data() + port_s.size() || port > 65535) return std::nullopt;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      auto a = parse_ip(host.substr(1, host.size() - 2), static_cast<uint16_t>(port));
      if (!a || !a->v6) return std::nullopt;
      return a;
    }
    auto a = parse_ip(host, static_cast<uint16_t>(port));
    // Unbracketed text must be IPv4, so "::1:80" fails because its host "::1" parses as IPv6.
    if (!a || a->v6) return std::nullopt;
    return a;
  }
  // Compares member by member in declaration order: family flag, then address bytes, then port.
  auto operator<=>(const Addr&) const = default;
};

}  // namespace tav_rtc
