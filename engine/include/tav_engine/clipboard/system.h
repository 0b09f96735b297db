#pragma once
// The desktop's clipboard, reached through one connection and one thread for the whole process,
// opened on first use and kept until the process ends: content the program places stays
// pasteable after the session that placed it has ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tav_engine/clipboard/backend.h"
#include "tav_engine/common/bytes.h"
#include "tav_engine/result.h"

namespace tav_engine::clipboard {

// Content the program places: each format has its bytes, or a way to get them once a program
// asks (run on a thread of its own, so that a slow answer holds up nothing else; a failure is not
// kept and the next request tries again). A fetch that fails for good sets `refused` first: the
// format then leaves the content, and programs are no longer offered what can never be given.
struct Content {
  struct Format {
    std::string name;
    std::shared_ptr<const Bytes> bytes;
    std::function<Result<Bytes>()> fetch;
    std::shared_ptr<std::atomic<bool>> refused;
  };
  std::vector<Format> formats;
  // Ask clipboard histories and managers not to record it (content that is only a promise).
  bool private_hint = false;
};

// What was read of one format; `over` when it held more than the limit asked for.
struct Blob {
  Bytes bytes;
  std::string type;
  bool over = false;
};

inline constexpr const char* PASSWORD_HINT = "x-kde-passwordManagerHint";

class SystemClipboard {
 public:
  virtual ~SystemClipboard() = default;
  // Counts every change of the clipboard's owner.
  virtual uint64_t changes() = 0;
  // The current content is the program's own.
  virtual bool owned() = 0;
  virtual Result<std::vector<std::string>> formats() = 0;
  virtual Result<Blob> read(const std::string& format, size_t limit) = 0;
  // Takes the clipboard with this content; the change is counted when this returns. The number
  // names this placement for `withdraw`.
  virtual Result<uint64_t> place(Content content) = 0;
  // Empties the clipboard if it still holds that placement.
  virtual void withdraw(uint64_t placement) = 0;
};

// Nothing when no desktop can be reached.
std::shared_ptr<SystemClipboard> system_clipboard();
// The watcher's view of the desktop's clipboard.
std::shared_ptr<ClipboardBackend> system_backend();
// The same view over any clipboard (the desktop's, or one a test opens).
std::shared_ptr<ClipboardBackend> backend_over(std::shared_ptr<SystemClipboard> clipboard);

// Files below these folders are never reported as copied (the program's own paste folders: offering
// them back would make the program wait on itself).
void exclude_from_files(const std::filesystem::path& folder);
bool excluded_file(const std::filesystem::path& path);

// File lists as desktops exchange them.
std::vector<std::filesystem::path> parse_uri_list(std::string_view text);
std::vector<std::filesystem::path> parse_copied_files(std::string_view text);  // "copy\n" + URIs
std::string file_uri(const std::filesystem::path& path);

}  // namespace tav_engine::clipboard
