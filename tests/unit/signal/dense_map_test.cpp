// The flat map under the server's bindings against the standard map: random adds, finds and erases
// (each erase moves the last entry and closes the gap in its slots) agree at every step, through
// growth, with keys that crowd into few slots.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "dense_map.h"

using tav_signal::DenseMap;

namespace {

// Few distinct hashes: long runs of taken slots, so that erasing mends them.
struct CrowdedHash {
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s) % 7; }
};
struct FullHash {
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class Hash>
void agrees_with_the_standard_map(int keys, int steps) {
  DenseMap<std::string, int, Hash> map;
  std::unordered_map<std::string, int> model;
  std::mt19937 rng(7);
  for (int step = 0; step < steps; ++step) {
    const std::string key = std::to_string(rng() % unsigned(keys));
    switch (rng() % 3) {
      case 0: {
        const auto [it, added] = map.try_emplace(key, step);
        ASSERT_EQ(added, model.try_emplace(key, step).second) << key;
        ASSERT_EQ(it->second, model.at(key));
        break;
      }
      case 1: {
        auto it = map.find(std::string_view(key));
        ASSERT_EQ(it != map.end(), model.contains(key)) << key;
        if (it != map.end()) {
          map.erase(it);
          model.erase(key);
        }
        break;
      }
      default:
        ASSERT_EQ(map.contains(key), model.contains(key)) << key;
    }
    ASSERT_EQ(map.size(), model.size());
  }
  for (const auto& [key, value] : map) EXPECT_EQ(model.at(key), value);
  for (const auto& [key, value] : model) EXPECT_EQ(map.at(key), value);
}

}  // namespace

TEST(DenseMap, AgreesWithTheStandardMap) {
  agrees_with_the_standard_map<FullHash>(5000, 60'000);
  agrees_with_the_standard_map<CrowdedHash>(300, 20'000);
}
