// File names the peer sends with a file or an offer. The safe form is one non-empty path component
// of valid UTF-8 without control characters, at most 200 bytes; the received file is created inside
// the download folder under that name (or a free variant of it) and renamed to its final name there,
// never anywhere else. The first byte says whether the name is already taken in the folder.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "input.h"
#include "tav_engine/common/text.h"
#include "tav_engine/transfer/naming.h"

namespace fs = std::filesystem;
namespace transfer = tav_engine::transfer;

namespace {

// A folder of this process's own, removed when the replay ends.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("tav-fuzz-names-" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& folder() {
  static const Folder dir;
  return dir.path;
}

bool inside(const fs::path& p) {
  return p.parent_path() == folder() && p.filename() != "." && p.filename() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tav_fuzz::Input in(data, size);
  const uint8_t taken = in.byte();
  const std::string name = transfer::safe_name(tav_fuzz::text(in.rest()));
  if (name.empty() || name.size() > 200 || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !tav_engine::common::valid_utf8(name))
    std::abort();
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) std::abort();

  const fs::path& dir = folder();
  std::error_code ec;
  if (taken & 1) {
    // The name is taken: by a file, or (taken & 2) by a dangling link, which must not be followed.
    if (taken & 2) {
      fs::create_symlink(dir / "nowhere", dir / name, ec);
    } else {
      ::close(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
  }
  auto part = transfer::create_free(dir, name + ".part");
  if (part) {
    if (!inside(part->first)) std::abort();
    part->second = {};
    auto final_path = transfer::rename_free(part->first, dir, name);
    if (!final_path || !inside(*final_path) || (taken & 1 && *final_path == dir / name)) std::abort();
  }
  if (fs::exists(dir / "nowhere", ec)) std::abort();  // a link was followed
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove(e.path(), ec);
  return 0;
}
