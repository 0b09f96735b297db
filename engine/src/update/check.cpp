// One update check: manifest and signature, the update folder, reuse or download of the build.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "plain_text.h"
#include "sha256.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/common/text.h"
#include "tav_engine/update/manifest.h"
#include "tav_engine/update/update.h"

#ifndef TAV_UPDATE_KEY
#define TAV_UPDATE_KEY ""
#endif
#ifndef TAV_UPDATE_BASE
#define TAV_UPDATE_BASE ""
#endif

namespace tav_engine::update {
namespace fs = std::filesystem;
namespace {

// Deletes every entry of the update folder but the current build. A folder that cannot be listed is
// left alone; a sub-folder, which a file deletion cannot remove, stays.
void keep_only(const fs::path& dir, const fs::path& target) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path() != target) ::unlink(it->path().c_str());
  }
}

// The download's file under its partial name; deleted unless it was moved to the build's name.
class Partial {
 public:
  explicit Partial(fs::path path) : path_(std::move(path)) {}
  ~Partial() {
    close();
    if (!kept_) ::unlink(path_.c_str());
  }
  Partial(const Partial&) = delete;
  Partial& operator=(const Partial&) = delete;

  Result<void> create() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) return fail(common::sys_text(errno, path_));
    return {};
  }
  Result<void> write(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(common::sys_text(errno, path_));
      bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  // Synced before it takes the build's name: after a crash that name holds the whole build or nothing.
  Result<void> close() {
    if (fd_ < 0) return {};
    if (::fsync(fd_) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      return fail(common::sys_text(err, path_));
    }
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) return fail(common::sys_text(errno, path_));
    return {};
  }
  Result<void> move_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(common::sys_text(errno, target));
    kept_ = true;
    return {};
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

constexpr std::string_view kMismatch = "скачанный файл не совпал с подписанным";

// Streams the build into its partial file with a running digest, then gives it the build's name
// once its length and digest are the signed ones. Whatever goes wrong, the partial file is deleted:
// a download is never resumed, and no unchecked byte stays where it could be run.
Result<void> download(Client& client, const std::string& url, const FileEntry& entry, const fs::path& target,
                      const std::function<bool()>& busy) {
  fs::path part_path = target;
  part_path.replace_extension("part");
  Partial part(part_path);
  if (auto made = part.create(); !made) return made;
  Sha256 sha;
  uint64_t count = 0;
  auto got = client.get(url, [&](std::span<const uint8_t> piece) -> Result<void> {
    if (busy && busy()) return fail("загрузка отложена: идёт сеанс");
    // More than the signed length is wrong whatever follows: stop reading at once.
    if (piece.size() > entry.size - count) return fail(std::string(kMismatch));
    sha.add(piece);
    if (auto w = part.write(piece); !w) return w;
    count += piece.size();
    return {};
  });
  if (!got) return got;
  if (auto closed = part.close(); !closed) return closed;
  if (count != entry.size || sha.hex() != entry.sha256) return fail(std::string(kMismatch));
  return part.move_to(target);
}

}  // namespace

Site default_site() {
  Site site;
  site.base = common::env_text("TAV_UPDATE_URL").value_or(TAV_UPDATE_BASE);
  site.key = TAV_UPDATE_KEY;
  return site;
}

Result<std::optional<Ready>> fetch(std::string_view current, const fs::path& dir,
                                   const std::function<bool()>& busy) {
  return fetch(default_site(), current, dir, busy);
}

Result<std::optional<Ready>> fetch(const Site& site, std::string_view current, const fs::path& dir,
                                   const std::function<bool()>& busy) {
  auto key = identity::public_from_b64(site.key);
  if (!key) return fail(key.error());
  auto client = Client::make(site.http);
  if (!client) return fail(client.error());

  auto manifest = get_small(*client, site.base + "latest.json");
  if (!manifest) return fail(manifest.error());
  auto signature = get_small(*client, site.base + "latest.json.sig");
  if (!signature) return fail(signature.error());
  auto m = verify(as_text(*manifest), common::lossy_utf8(as_text(*signature)), *key);
  if (!m) return fail(m.error());

  if (!is_newer(m->version, current)) return std::nullopt;
  auto found = m->files.find(std::string(kPlatform));
  if (found == m->files.end()) return std::nullopt;
  const FileEntry& entry = found->second;
  if (entry.size > kBuildMax) return fail("файл обновления слишком большой");

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("не удалось создать папку " + dir.string() + ": " + common::sys_text(ec));
  const fs::path target = dir / entry.name;
  keep_only(dir, target);

  Ready ready{m->version, m->notes, target, entry.sha256};
  if (std::error_code missing; fs::exists(target, missing)) {
    if (auto have = file_sha256(target); have && *have == entry.sha256) return ready;
  }
  if (auto got = download(*client, site.base + entry.name, entry, target, busy); !got)
    return fail(got.error());
  return ready;
}

}  // namespace tav_engine::update
