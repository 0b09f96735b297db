#pragma once
// The blocking HTTPS client of one update check (libcurl): the system's trust store with host-name
// checks, a connect and a read time-out, redirects followed (at most 5), a final status of 400 or
// above a failure. Bodies are streamed to a sink, so no response is held in memory beyond its cap.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::update {

struct HttpOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // A transfer that receives nothing for this long fails (whole seconds).
  std::chrono::seconds read_timeout{60};
  // Certificates trusted in place of the system's store (PEM); empty: the system's store.
  std::filesystem::path ca_file;
};

class Client {
 public:
  // Takes each piece of a body; an error stops the transfer and becomes the request's error.
  using SinkFn = std::function<Result<void>(std::span<const uint8_t>)>;

  // Errors: the HTTP client's description of a set-up failure.
  static Result<Client> make(const HttpOptions& options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // GETs `url` and hands every piece of the final response's body to `sink`. Errors: the sink's
  // error, else the client's description of the failure.
  Result<void> get(const std::string& url, const SinkFn& sink);

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Fetches one file of at most kSmallFileMax bytes. A longer one: "latest.json слишком большой".
Result<Bytes> get_small(Client& client, const std::string& url);

}  // namespace tav_engine::update
