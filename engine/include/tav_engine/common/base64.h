#pragma once
// Base64 with the standard alphabet and "=" padding. Decoding is strict: only the canonical
// encoding of some byte string is accepted (no white space inside, no missing or extra padding,
// unused low bits zero), so that one value has exactly one text form.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tav_engine/common/bytes.h"

namespace tav_engine::common {

std::string b64_encode(std::span<const uint8_t> bytes);
std::optional<Bytes> b64_decode(std::string_view text);
// Trims ASCII white space (blank, tab, CR, LF, FF, VT) at both ends, then decodes strictly.
std::optional<Bytes> b64_decode_trimmed(std::string_view text);

}  // namespace tav_engine::common
