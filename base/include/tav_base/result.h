#pragma once
// Operations that can fail return their value or an error text that travels up unchanged
// and is shown to the user as it is.
#include <expected>
#include <string>

namespace tav_base {

template <class T>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace tav_base
