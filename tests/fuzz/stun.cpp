// STUN and TURN messages as they arrive from a server or a peer: decoding, the integrity and
// fingerprint checks, and the attribute readers. A decoded message written again decodes to the same
// message (plus the fingerprint the writer appends).
#include <cstdlib>

#include "input.h"
#include "tav_rtc/stun/message.h"

namespace stun = tav_rtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  static const auto key = stun::long_term_key("tav", "realm", "secret");
  (void)stun::looks_like_stun(bytes);
  (void)stun::check_integrity(bytes, key);
  (void)stun::check_fingerprint(bytes);
  auto m = stun::Message::decode(bytes);
  if (!m) return 0;
  for (uint16_t t : {stun::attr::XOR_MAPPED_ADDRESS, stun::attr::XOR_RELAYED_ADDRESS}) (void)m->xor_addr(t);
  (void)m->error_code();
  (void)m->u32(stun::attr::LIFETIME);
  (void)m->u64(stun::attr::ICE_CONTROLLING);
  (void)m->text(stun::attr::NONCE);
  const auto again = m->encode();
  if (again.empty()) return 0;  // too large for the format
  auto back = stun::Message::decode(again);
  if (!back || back->typ != m->typ || back->tid != m->tid || back->attrs.size() != m->attrs.size() + 1 ||
      !std::equal(m->attrs.begin(), m->attrs.end(), back->attrs.begin()) || !stun::check_fingerprint(again))
    std::abort();
  return 0;
}
