/*
 * Holds an exclusive flock on a folder for as long as a DataLock owns the descriptor opened on it;
 * take never waits, a move hands the descriptor over and leaves -1 behind, and closing the
 * descriptor releases the lock.
 */
#include "tav_engine/service/data_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tav_engine::service {

std::expected<DataLock, DataLock::Refusal> DataLock::take(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Refusal::unusable);
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r == 0) return DataLock(fd);
  // errno is read here because the close below can change it.
  const bool held = errno == EWOULDBLOCK;
  ::close(fd);
  return std::unexpected(held ? Refusal::held : Refusal::unusable);
}

DataLock::DataLock(DataLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DataLock& DataLock::operator=(DataLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DataLock::~DataLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tav_engine::service
