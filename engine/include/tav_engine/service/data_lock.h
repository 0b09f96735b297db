#pragma once
// One data folder, one program: a process holds its data folder for as long as it runs. The lock
// is taken on the folder itself, so nothing in it is written, and it ends with the process.
#include <expected>
#include <filesystem>

namespace tav_engine::service {

class DataLock {
 public:
  enum class Refusal {
    held,      // another process holds the folder
    unusable,  // the folder cannot be opened or locked
  };

  static std::expected<DataLock, Refusal> take(const std::filesystem::path& dir);

  DataLock(DataLock&& other) noexcept;
  DataLock& operator=(DataLock&& other) noexcept;
  DataLock(const DataLock&) = delete;
  DataLock& operator=(const DataLock&) = delete;
  ~DataLock();

 private:
  explicit DataLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tav_engine::service
