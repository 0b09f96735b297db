// The update check's HTTP client on libcurl.
#include <curl/curl.h>

#include <mutex>
#include <optional>

#include "tav_engine/update/http.h"
#include "tav_engine/update/manifest.h"

namespace tav_engine::update {

// Owns the curl easy handle, which is freed with the Impl. The error buffer lives beside the
// handle on the heap, so the pointer given to CURLOPT_ERRORBUFFER stays valid when the Client is
// moved.
struct Client::Impl {
  CURL* curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Impl() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

// State for one get, reached from on_body through CURLOPT_WRITEDATA.
struct Transfer {
  const Client::SinkFn* sink;
  std::optional<std::string> error;  // why the sink stopped the transfer
};

// The size argument is ignored because libcurl always passes 1 for it, so n is the byte count. A
// sink error is kept in the Transfer for get to report.
size_t on_body(char* data, size_t, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  auto taken = (*t->sink)({reinterpret_cast<const uint8_t*>(data), n});
  if (taken) return n;
  t->error = std::move(taken.error());
  return 0;  // anything short of n ends the transfer with a write error
}

// Prefers the error buffer's text, which libcurl fills with detail, over the generic text for
// code.
std::string describe(CURLcode code, const char* detail) {
  return detail[0] ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::make(const HttpOptions& o) {
  static std::once_flag global;
  // curl_global_init runs once per process, before any handle is made.
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_unique<Impl>();
  impl->curl = curl_easy_init();
  if (!impl->curl) return fail("HTTP: клиент не создан");
  CURL* c = impl->curl;
  // The chain stops at the first setting libcurl refuses. Only https is allowed, on redirects too,
  // with at most five redirects. FAILONERROR makes an HTTP error status fail the transfer instead
  // of passing its body to the sink.
  const bool set =
      curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count())) ==
          CURLE_OK &&
      // The read time-out: a transfer that moves less than one byte a second for this long ends.
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.read_timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_USERAGENT, "Tavro-update/1") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
  if (!set) return fail("HTTP: " + describe(CURLE_FAILED_INIT, impl->error));
  // A given CA file replaces the default store and CAPATH is cleared, so the server is verified
  // only against that file's certificates.
  if (!o.ca_file.empty() && (curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str()) != CURLE_OK ||
                             curl_easy_setopt(c, CURLOPT_CAPATH, nullptr) != CURLE_OK))
    return fail("HTTP: " + describe(CURLE_SSL_CACERT_BADFILE, impl->error));
  return Client(std::move(impl));
}

// Options stay on the handle between calls, so URL, GET and WRITEDATA are set anew each time, and
// the error buffer is emptied to drop an earlier call's text. A sink error is reported first,
// since libcurl reports it only as a write error.
Result<void> Client::get(const std::string& url, const SinkFn& sink) {
  CURL* c = impl_->curl;
  Transfer t{&sink, std::nullopt};
  impl_->error[0] = 0;
  if (curl_easy_setopt(c, CURLOPT_URL, url.c_str()) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) != CURLE_OK ||
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) != CURLE_OK)
    return fail(describe(CURLE_URL_MALFORMAT, impl_->error));
  CURLcode rc = curl_easy_perform(c);
  if (t.error) return fail(std::move(*t.error));
  if (rc != CURLE_OK) return fail(describe(rc, impl_->error));
  return {};
}

// Collects a whole body in memory and stops the transfer as soon as the body would pass
// kSmallFileMax bytes.
Result<Bytes> get_small(Client& client, const std::string& url) {
  Bytes body;
  auto got = client.get(url, [&](std::span<const uint8_t> piece) -> Result<void> {
    if (body.size() + piece.size() > kSmallFileMax) return fail("latest.json слишком большой");
    body.insert(body.end(), piece.begin(), piece.end());
    return {};
  });
  if (!got) return fail(got.error());
  return body;
}

}  // namespace tav_engine::update
