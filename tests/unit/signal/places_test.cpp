// Connection places per network: the network share, and who gives way when every place is taken.
#include <gtest/gtest.h>

#include <map>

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

// A server's places, filled the way the server fills them: a newcomer takes a free place, or the
// place of the connection that gives way.
struct Server {
  Places places{6, 4};
  std::map<Places::Id, std::string> network_of_conn;
  Places::Id next = 1;

  Places::Verdict arrive(const std::string& network) {
    auto v = places.ask(network);
    if (v.kind == Places::Verdict::TakeFromOther) {
      places.give_back(v.gives_way, network_of_conn.at(v.gives_way));
      network_of_conn.erase(v.gives_way);
    }
    if (v.kind == Places::Verdict::Take || v.kind == Places::Verdict::TakeFromOther) {
      places.take(next, network);
      network_of_conn[next] = network;
    }
    ++next;
    return v;
  }
};

}  // namespace

// Six places, four per network: one network never fills the server; once it is full, newcomers
// from other networks take places from the network holding the most, newest first, until no
// network holds more than one beyond the newcomer's.
TEST(Places, TheNetworkHoldingTheMostGivesWay) {
  using K = Places::Verdict::Kind;
  Server s;
  const struct {
    const char* network;
    K kind;
    Places::Id gives_way;
  } steps[] = {
      {"a", K::Take, 0},          {"a", K::Take, 0},          {"a", K::Take, 0},
      {"a", K::Take, 0},          {"a", K::NetworkFull, 0},    // id 5
      {"b", K::Take, 0},          {"b", K::Take, 0},           // server full: a 4, b 2
      {"b", K::TakeFromOther, 4},                              // a 3, b 3
      {"c", K::TakeFromOther, 8}, {"c", K::TakeFromOther, 3},  // a 2, b 2, c 2
      {"c", K::AllFull, 0},                                    // c would end up holding the most
      {"a", K::AllFull, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto v = s.arrive(steps[i].network);
    EXPECT_EQ(v.kind, steps[i].kind);
    if (v.kind == K::TakeFromOther) {
      EXPECT_EQ(v.gives_way, steps[i].gives_way);
    }
  }
  EXPECT_EQ(s.places.taken(), 6u);
  for (const char* n : {"a", "b", "c"}) EXPECT_EQ(s.places.held_by(n), 2u) << n;

  // A place given back is free for anyone again, and a network that left holds nothing.
  for (Places::Id id : {6, 7}) s.places.give_back(id, "b");
  s.places.give_back(6, "b");  // given back twice: counted once
  EXPECT_EQ(s.places.held_by("b"), 0u);
  EXPECT_EQ(s.places.taken(), 4u);
  EXPECT_EQ(s.arrive("a").kind, K::Take);
}
