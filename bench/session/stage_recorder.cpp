// The recorder a benchmark build links in place of the program's empty one: every stamp goes
// into a file shared with the benchmark (mapped, so a process that is killed leaves its stamps
// behind). Without TAV_STAGE_FILE nothing is recorded.
#include "stage_recorder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace tav_bench {
namespace {

struct Mapped {
  std::atomic<uint64_t>* count = nullptr;
  StampRecord* records = nullptr;
};

constexpr size_t kBytes = sizeof(uint64_t) + kStampRecords * sizeof(StampRecord);

Mapped open_file() {
  const char* path = std::getenv("TAV_STAGE_FILE");
  if (!path || !*path) return {};
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {};
  void* at = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(kBytes)) == 0)
    at = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (at == MAP_FAILED) return {};
  auto* base = static_cast<uint8_t*>(at);
  return {new (base) std::atomic<uint64_t>(0), reinterpret_cast<StampRecord*>(base + sizeof(uint64_t))};
}

}  // namespace

std::vector<StampRecord> read_stamps(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint64_t n = 0;
  if (!in.read(reinterpret_cast<char*>(&n), sizeof n)) return {};
  std::vector<StampRecord> out(std::min(n, kStampRecords));
  in.read(reinterpret_cast<char*>(out.data()),
          static_cast<std::streamsize>(out.size() * sizeof(StampRecord)));
  out.resize(static_cast<size_t>(in.gcount()) / sizeof(StampRecord));
  return out;
}

}  // namespace tav_bench

namespace tav_engine::common {

void stamp(Stamp s, uint64_t key, uint64_t value) {
  static const tav_bench::Mapped file = tav_bench::open_file();
  // Grab stamps belong to the last period this thread began.
  thread_local uint64_t tick = 0;
  if (s == Stamp::Tick) tick = key;
  if (key == 0) key = tick;
  if (!file.count) return;
  const uint64_t i = file.count->fetch_add(1, std::memory_order_relaxed);
  if (i >= tav_bench::kStampRecords) return;
  file.records[i] = {static_cast<uint32_t>(s), 0, key, value};
}

}  // namespace tav_engine::common
