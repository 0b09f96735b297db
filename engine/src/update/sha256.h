#pragma once
// A running SHA-256 (OpenSSL EVP) with its digest as lower-case hexadecimal text.
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;

namespace tav_engine::update {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void add(std::span<const uint8_t> bytes);
  std::string hex();  // ends the digest

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace tav_engine::update
