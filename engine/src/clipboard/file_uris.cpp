// File lists as X desktops put them on the clipboard: text/uri-list (RFC 2483) and GNOME's
// "copy"/"cut" line followed by the same URIs.
#include <mutex>
#include <string_view>

#include "tav_engine/clipboard/system.h"

namespace tav_engine::clipboard {
namespace {

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a "file:" URI; nothing for other schemes, other hosts or bad escapes.
std::optional<std::filesystem::path> local_path(std::string_view uri) {
  constexpr std::string_view scheme = "file://";
  if (uri.substr(0, scheme.size()) != scheme) return std::nullopt;
  uri.remove_prefix(scheme.size());
  const size_t slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view host = uri.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;
  std::string path;
  for (size_t i = slash; i < uri.size(); ++i) {
    if (uri[i] != '%') {
      path += uri[i];
      continue;
    }
    if (i + 2 >= uri.size()) return std::nullopt;
    const int hi = hex(uri[i + 1]), lo = hex(uri[i + 2]);
    if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return std::filesystem::path(path);
}

std::vector<std::filesystem::path> paths_of(std::string_view text) {
  std::vector<std::filesystem::path> out;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (auto p = local_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

std::vector<std::filesystem::path> parse_uri_list(std::string_view text) {
  return paths_of(text);
}

std::vector<std::filesystem::path> parse_copied_files(std::string_view text) {
  const size_t end = text.find('\n');
  const std::string_view verb = text.substr(0, end);
  if ((verb != "copy" && verb != "cut") || end == std::string_view::npos) return {};
  return paths_of(text.substr(end + 1));
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace tav_engine::clipboard

namespace tav_engine::clipboard {
namespace {
std::mutex g_excluded_mu;
std::vector<std::filesystem::path> g_excluded;
}  // namespace

void exclude_from_files(const std::filesystem::path& folder) {
  // Only the folders above it are looked at, never the folder itself: it is a file system this
  // process serves, and a look into it that its server took up just as the process ended would
  // wait for ever, holding the process's files open and with them that file system's connection.
  auto normal = folder.lexically_normal();
  if (!normal.has_filename()) normal = normal.parent_path();
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(normal.parent_path(), ec) / normal.filename();
  std::lock_guard lock(g_excluded_mu);
  g_excluded.push_back(normal);
  if (!ec) g_excluded.push_back(real);
}

bool excluded_file(const std::filesystem::path& path) {
  auto under_excluded = [](const std::filesystem::path& p) {
    std::lock_guard lock(g_excluded_mu);
    for (const auto& folder : g_excluded) {
      auto rel = p.lexically_relative(folder);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  };
  if (under_excluded(path.lexically_normal())) return true;
  // Reached through a link into one of the folders, it is the same file.
  std::error_code ec;
  const auto real = std::filesystem::weakly_canonical(path, ec);
  return !ec && under_excluded(real);
}

}  // namespace tav_engine::clipboard
