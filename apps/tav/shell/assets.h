#pragma once
// Serving the embedded pages: which asset a request path names, its content type, and the HTML
// body with fresh nonces and the content security policy that names them.
#include <optional>
#include <string>
#include <string_view>

#include "shell/embedded.h"

namespace tav::shell {

// The asset a request path names, after the path rules: one trailing "/" dropped, percent escapes
// decoded (invalid UTF-8 becomes U+FFFD), one leading "/" dropped, empty means "index.html"; then
// the name, the name with ".html", the name with "/index.html", and last "index.html". Null only
// when the table has no "/index.html" either.
const embedded::Asset* find_asset(std::string_view path);

// The whole plain bytes of an asset, or nullopt when its stream is damaged.
std::optional<std::string> unpack(const embedded::Asset& asset);

// "text/html", "text/css", "image/svg+xml", "text/javascript" by the key's extension; other
// names get "application/octet-stream".
std::string_view content_type(std::string_view key);

struct Served {
  std::string body;
  std::string type;
  std::optional<std::string> csp;  // the Content-Security-Policy header, for HTML only
};

// What a request for `path` (without the query) is answered with; nullopt when nothing can be
// served (an empty table or a damaged stream).
std::optional<Served> serve(std::string_view path);

// Replaces every nonce placeholder of an HTML page with a fresh decimal 64-bit random value and
// returns the page with its policy.
Served with_nonces(std::string html);

}  // namespace tav::shell
