// Connection places per network: the network share, and who gives way when every place is taken.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "networks.h"
#include "places.h"

using tav_signal::network_of;
using tav_signal::Places;

TEST(Networks, AnAddressBelongsToItsSlash24OrSlash48) {
  const struct {
    const char* source;  // as the server names a client's address
    const char* network;
  } cases[] = {
      {"192.0.2.17", "192.0.2.0/24"},
      {"192.0.2.255", "192.0.2.0/24"},
      {"192.0.3.1", "192.0.3.0/24"},
      {"2001:db8:1:a::/64", "2001:db8:1::/48"},
      {"2001:db8:1:ffff::/64", "2001:db8:1::/48"},
      {"2001:db8:2::/64", "2001:db8:2::/48"},
      {"?", "?"},  // an address of no known family is a network of its own
  };
  for (const auto& c : cases) EXPECT_EQ(network_of(c.source), c.network) << c.source;
}

namespace {

using K = Places::Verdict::Kind;
using Standing = Places::Standing;
const Places::Clock::time_point kT0 = Places::Clock::time_point{} + std::chrono::hours(1000);

// One step on a server's places, at `ms` after the start: `times` newcomers (from networks
// `network`0, `network`1, … when more than one) each take a free place or the place of the one
// that gives way, as the server does; or connections `id`…`id`+`times`-1 change what they do.
struct Step {
  int ms;
  std::string network;  // a newcomer's; empty: a change of standing
  K kind = K::Take;     // what each newcomer gets
  Places::Id gives_way = 0;
  int times = 1;
  Places::Id id = 0;
  Standing standing = Standing::Owes;
  int took = -1;       // ms: connection `id` answered its first question in that time
  bool asked = false;  // connection `id` was asked its next step
};

Step stand(int ms, Places::Id id, Standing s, int times = 1) {
  return {ms, "", K::Take, 0, times, id, s};
}
Step took(int ms, Places::Id id, int took) {
  return {ms, "", K::Take, 0, 1, id, Standing::Owes, took};
}
Step asked(int ms, Places::Id id) {
  return {ms, "", K::Take, 0, 1, id, Standing::Owes, -1, true};
}

}  // namespace

// Who gives way when every place is taken, with connections numbered as they come (refused ones
// too). Nobody in the middle of its turn, nobody waiting for others, never a registered host;
// the one whose turn ran out first goes first; a crowd beyond a hundredth of the places gives up
// what it holds to networks holding fewer.
TEST(Places, WhoGivesWay) {
  const struct Case {
    const char* what;
    size_t capacity, per_network;
    std::vector<Step> steps;
  } cases[] = {
      {"a network holds no more than its share", 6, 2, {{0, "a"}, {0, "a"}, {0, "a", K::NetworkFull}}},
      {"past its turn, the connection owing its step the longest gives way to anyone",
       3,
       3,
       {{0, "a"},
        {10, "b"},
        {20, "c"},
        {1000, "d", K::AllFull},  // all within their turn
        {1500, "d", K::TakeFromOther, 1},
        {1515, "a", K::TakeFromOther, 2},
        {1515, "a", K::AllFull}}},
      {"a turn starts anew when the connection is asked its next step",
       1,
       1,
       {{0, "a"}, asked(1000, 1), {1500, "b", K::AllFull}, {2500, "b", K::TakeFromOther, 1}}},
      {"twice what its first answer took, from 0.5 s to 3 s: short next door, long far away",
       3,
       3,
       {{0, "a"},
        {0, "b"},
        {0, "c"},
        took(0, 1, 10),
        took(0, 2, 800),
        took(0, 3, 5000),
        stand(0, 1, Standing::Waits, 3),
        stand(1000, 1, Standing::Owes, 3),  // the host's shares come
        {1499, "d", K::AllFull},
        {1500, "d", K::TakeFromOther, 1},
        stand(1500, 5, Standing::Waits),
        {2599, "e", K::AllFull},
        {2600, "e", K::TakeFromOther, 2},
        stand(2600, 7, Standing::Waits),
        {3999, "f", K::AllFull},
        {4000, "f", K::TakeFromOther, 3}}},
      {"nobody gives way while it waits for others or holds a host",
       3,
       3,
       {{0, "a", K::Take, 0, 3},
        stand(0, 1, Standing::Host),
        stand(0, 2, Standing::Waits, 2),
        {5000, "b", K::AllFull},
        stand(5000, 3, Standing::Owes),  // its try at the host is over: a new turn from now
        {6000, "b", K::AllFull},
        {6500, "b", K::TakeFromOther, 3}}},
      {"a host and its operator in one network are no crowd, under a flood from many networks",
       100,
       100,
       {{0, "office"},
        {0, "office"},
        stand(0, 1, Standing::Host),
        stand(0, 2, Standing::Waits),  // the operator's try at its host
        {0, "n", K::Take, 0, 98},
        {100, "m", K::AllFull},
        {1500, "m", K::TakeFromOther, 3}}},
      {"a network holding more than a hundredth gives up its newest, even while it waits",
       100,
       100,
       {{0, "crowd"},
        {0, "crowd"},
        {0, "n", K::Take, 0, 98},
        stand(0, 1, Standing::Waits, 100),
        {5000, "n5", K::AllFull},  // would end up holding as many
        {5000, "m", K::TakeFromOther, 2},
        {5000, "m", K::AllFull}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Places places(c.capacity, c.per_network);
    Places::Id next = 1;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(i);
      const auto now = kT0 + std::chrono::milliseconds(step.ms);
      for (int k = 0; k < step.times; ++k) {
        if (step.network.empty()) {
          if (step.took >= 0) {
            places.answered_in(step.id, std::chrono::milliseconds(step.took));
          } else if (step.asked) {
            places.asked(step.id, now);
          } else {
            places.stand(step.id + Places::Id(k), step.standing, now);
          }
          continue;
        }
        const std::string network = step.times > 1 ? step.network + std::to_string(k) : step.network;
        const Places::Id id = next++;
        const auto v = places.ask(network, now);
        EXPECT_EQ(v.kind, step.kind) << network;
        if (v.kind == K::TakeFromOther) {
          EXPECT_EQ(v.gives_way, step.gives_way);
          places.give_back(v.gives_way);
        }
        if (v.kind == K::Take || v.kind == K::TakeFromOther) places.take(id, network, now);
      }
    }
    EXPECT_LE(places.taken(), c.capacity);
  }
}
