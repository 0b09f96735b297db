// The index of the wrong-code records against a plain map, through many inserts and erasures in a
// small index (where records run into each other's places and deletions must move them).
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "digest_table.h"

using tav_signal::DigestIndex;

namespace {

struct Rec {
  uint64_t host = 0;
  uint64_t key = 0;
};

}  // namespace

TEST(DigestIndex, KeepsWhatAPlainMapKeeps) {
  std::mt19937_64 rng(7);
  constexpr size_t kMost = 300;
  DigestIndex<Rec> index(kMost, rng());
  std::vector<Rec> recs;
  std::vector<uint32_t> free;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> want;
  // Few hosts and keys: the same pair comes back often, and one key under several hosts.
  auto pair = [&] { return std::pair<uint64_t, uint64_t>{rng() % 8 + 1, rng() % 100 + 2}; };
  for (int round = 0; round < 50'000; ++round) {
    const auto [host, key] = pair();
    const uint32_t at = index.find(host, key, recs);
    auto it = want.find({host, key});
    ASSERT_EQ(at != DigestIndex<Rec>::kNone, it != want.end());
    if (it != want.end()) {
      ASSERT_EQ(at, it->second);
    }
    if (at == DigestIndex<Rec>::kNone && want.size() < kMost && rng() % 2 == 0) {
      uint32_t place;
      if (!free.empty()) {
        place = free.back();
        free.pop_back();
        recs[place] = {host, key};
      } else {
        place = uint32_t(recs.size());
        recs.push_back({host, key});
      }
      index.insert(place, recs);
      want[{host, key}] = place;
    } else if (at != DigestIndex<Rec>::kNone && rng() % 2 == 0) {
      index.erase(at, recs);
      recs[at] = {};
      free.push_back(at);
      want.erase(it);
    }
  }
  for (const auto& [k, at] : want) EXPECT_EQ(index.find(k.first, k.second, recs), at);
}
