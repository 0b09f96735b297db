#pragma once
// The page files compiled into the program (generated at build time from ui/).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tav::shell::embedded {

struct Asset {
  std::string_view key;                   // "/" and the file name, e.g. "/index.html"
  std::span<const unsigned char> packed;  // one Brotli stream
  size_t plain_size = 0;
};

std::span<const Asset> assets();
// "'sha256-<base64>'" of app.js, theme.js, transfer.js, banner.js and session.js, in this order.
std::span<const std::string_view> script_hashes();
// The shell's page-interface script, run in every page of ours before the page's own scripts.
std::string_view page_script();

}  // namespace tav::shell::embedded
