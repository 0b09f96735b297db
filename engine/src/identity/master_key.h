#pragma once
#include <string_view>

namespace tav_engine::identity::detail {

// Base64 of the master public key this program was built with; empty when it was built without.
std::string_view master_key_text();

}  // namespace tav_engine::identity::detail
