#pragma once
// The stamps a benchmark build of a program leaves in the file named by TAV_STAGE_FILE: a count,
// then fixed records in the order they were taken (see stage_recorder.cpp).
#include <cstdint>
#include <string>
#include <vector>

#include "tav_engine/common/stamps.h"

namespace tav_bench {

struct StampRecord {
  uint32_t stage = 0;
  uint32_t unused = 0;
  uint64_t key = 0;
  uint64_t value = 0;
};

// Room for this many records; later stamps are dropped.
inline constexpr uint64_t kStampRecords = 1 << 18;

// Every record of a file; nothing when it cannot be read.
std::vector<StampRecord> read_stamps(const std::string& path);

}  // namespace tav_bench
