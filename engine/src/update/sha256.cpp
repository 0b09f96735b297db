/*
 * Computes SHA-256 through OpenSSL's EVP interface. A Sha256 takes bytes through add and gives the
 * lower-case hex digest once through hex. file_sha256 feeds a whole file into one in 64 KiB reads.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include "plain_text.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/update/update.h"

namespace tav_engine::update {

// When EVP_MD_CTX_new fails, ctx_ stays null; add and hex check for that, so the object still
// works and yields empty text.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}
Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_);
}

void Sha256::add(std::span<const uint8_t> bytes) {
  if (ctx_) EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A digest that could not be computed is empty text, which matches no signed hash.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1) return {};
  std::string out;
  char two[3];
  // Each byte becomes two hex digits, with `two` also holding snprintf's terminating null; 0x0a
  // gives "0a".
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    out += two;
  }
  return out;
}

Result<std::string> file_sha256(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(common::sys_text(errno, path));
  Sha256 sha;
  std::vector<uint8_t> buf(65'536);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A read interrupted by a signal is retried, not reported as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first, as close may overwrite it.
      int err = errno;
      ::close(fd);
      return fail(common::sys_text(err, path));
    }
    if (n == 0) break;
    sha.add({buf.data(), static_cast<size_t>(n)});
  }
  ::close(fd);
  return sha.hex();
}

}  // namespace tav_engine::update
