// A small process of its own that takes a FUSE mount away when this process dies without doing
// it itself. fusermount3's own auto-unmount does not always: at a crash it can probe the mount
// while the dying process still holds the device, get the probe aborted and leave the folder
// mounted for good. The watcher waits for its socket to close and then unmounts lazily, whatever
// state the connection is in; a folder made for the mount alone is removed then as well.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace tav_engine::win_paste {

class CrashUnmount {
 public:
  // Starts the watcher for the mount at `at`, which it removes after the unmount when
  // `remove_folder` (an empty folder only); without it (no process could be made) the mount
  // relies on fusermount3 alone.
  explicit CrashUnmount(const std::filesystem::path& at, bool remove_folder = false);
  // Tells the watcher the mount was taken away in order, and waits for it to end.
  ~CrashUnmount();
  CrashUnmount(const CrashUnmount&) = delete;
  CrashUnmount& operator=(const CrashUnmount&) = delete;

  bool watching() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int socket_ = -1;
};

}  // namespace tav_engine::win_paste
