/*
 * Table test for clear_place, which moves the slot out of the other window's way inside the work
 * area with an 8-pixel gap. For example, the other window's top at y 650 puts the 68-high slot at
 * 650 - 8 - 68 = 574, and its left edge at x 1000 puts the 440-wide slot at 1000 - 8 - 440 = 552.
 */
#include "shell/clear_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tav::shell::Box;
using tav::shell::clear_place;

// The host's transfer window (440 x 68) in the corner's column above the banner of a 1280 x 800
// screen, and the main window wherever a person has put it.
TEST(ClearPlace, ClearOfTheOtherWindowElseOfItsControls) {
  const Box screen{0, 0, 1280, 800}, slot{824, 660, 440, 68};
  struct Case {
    std::string what;
    Box work, slot;
    std::optional<Box> other;
    int controls;
    Box want;
  };
  // With both places free the shorter move wins: above would be y 300 - 8 - 68 = 224, 436 up,
  // while left is x 452, 372 across. With no clear place the slot goes below the controls band, 40
  // + 160 + 8 = 208, unless 208 + 68 runs past a 250-high area; then the slot stays.
  const std::vector<Case> cases = {
      {"no other window", screen, slot, std::nullopt, 70, slot},
      {"the other window elsewhere", screen, slot, Box{100, 100, 880, 560}, 70, slot},
      {"the other window's edge touching the slot", screen, slot, Box{0, 200, 824, 560}, 70, slot},
      {"in the corner, hanging off the screen: above it", screen, slot, Box{700, 650, 880, 582}, 70,
       Box{824, 574, 440, 68}},
      {"at the right edge, high: left of it", screen, slot, Box{1000, 20, 880, 700}, 70,
       Box{552, 660, 440, 68}},
      {"in the corner, both places free: the nearer", screen, slot, Box{900, 300, 380, 500}, 70,
       Box{452, 660, 440, 68}},
      {"maximised: the slot, below its controls", screen, slot, Box{0, 0, 1280, 800}, 80, slot},
      {"no room clear of it, the slot on its controls: below them", Box{0, 0, 500, 300},
       Box{44, 150, 440, 68}, Box{0, 40, 500, 260}, 160, Box{44, 208, 440, 68}},
      {"no room at all: the slot", Box{0, 0, 500, 250}, Box{44, 150, 440, 68}, Box{0, 40, 500, 260}, 160,
       Box{44, 150, 440, 68}},
  };
  // The last argument, 8, is the gap the expected boxes are worked out with.
  for (const auto& c : cases) {
    const Box got = clear_place(c.slot, c.work, c.other, c.controls, 8);
    EXPECT_EQ(got, c.want) << c.what << ": got " << got.x << "," << got.y;
  }
}

}  // namespace
