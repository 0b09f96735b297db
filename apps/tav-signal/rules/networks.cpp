/*
 * Reads the source as IPv4, then as IPv6 after cutting any "/" suffix, and zeroes the host part:
 * the last byte, or every byte after the first six. It prints the result canonically with its
 * prefix length, so spellings of one network compare equal.
 */
#include "networks.h"

#include <arpa/inet.h>

#include <cstring>

namespace tav_signal {

std::string network_of(const std::string& source) {
  char text[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, source.c_str(), &v4) == 1) {
    reinterpret_cast<uint8_t*>(&v4)[3] = 0;
    inet_ntop(AF_INET, &v4, text, sizeof text);
    return std::string(text) + "/24";
  }
  in6_addr v6{};
  const std::string bare = source.substr(0, source.find('/'));
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memset(&v6.s6_addr[6], 0, 10);
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/48";
  }
  return source;
}

}  // namespace tav_signal
