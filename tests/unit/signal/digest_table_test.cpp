// The flat table of the wrong-code records against a plain set, through many inserts and erasures
// in a small table (where records run into each other's places and deletions must move them).
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "digest_table.h"

using tav_signal::DigestTable;

namespace {

struct Rec {
  uint64_t key = 0;
  uint64_t value = 0;
};

}  // namespace

TEST(DigestTable, KeepsWhatAPlainMapKeeps) {
  std::mt19937_64 rng(7);
  DigestTable<Rec> table(rng());
  std::unordered_map<uint64_t, uint64_t> want;
  auto key = [&] { return rng() % 600 + 1; };  // few keys: many meet again
  for (int round = 0; round < 20'000; ++round) {
    const uint64_t k = key();
    switch (rng() % 4) {
      case 0:
      case 1: {
        bool added = false;
        table.insert(k, added).value = uint64_t(round);
        EXPECT_EQ(added, !want.contains(k));
        want[k] = uint64_t(round);
        break;
      }
      case 2:
        EXPECT_EQ(table.erase(k), want.erase(k) == 1);
        break;
      default:
        if (rng() % 50 == 0) {
          const uint64_t cut = rng() % 600;
          table.erase_if([&](const Rec& r) { return r.key < cut; });
          std::erase_if(want, [&](const auto& kv) { return kv.first < cut; });
        }
    }
    ASSERT_EQ(table.size(), want.size());
  }
  for (uint64_t k = 1; k <= 600; ++k) {
    const Rec* r = table.find(k);
    ASSERT_EQ(r != nullptr, want.contains(k)) << k;
    if (r) {
      EXPECT_EQ(r->value, want[k]);
    }
  }
}
