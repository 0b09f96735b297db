#pragma once
// The network a client's address belongs to, for the shares one network may hold of what the
// server has for everybody: an IPv4 address's /24, an IPv6 address's /48 (what one provider's
// customer or one rented block usually holds).
#include <cstdint>
#include <string>

namespace tav_signal {

// The network of a source as `source_key` names it ("a.b.c.d" or "<IPv6 network>/64"), as text:
// "a.b.c.0/24" or "<IPv6 network>/48". A name of another form is its own network.
std::string network_of(const std::string& source);

}  // namespace tav_signal
