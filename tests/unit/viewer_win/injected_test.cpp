// Telling the host's injected input from the user's, over event orders the X server produces.
#include "injected.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

using tav_engine::viewer_win::detail::InjectedInput;
using Kind = InjectedInput::Kind;

namespace {

constexpr int kXTestPointer = 4, kXTestKeyboard = 5, kMouse = 6, kKeyboard = 7;
constexpr unsigned kA = 38, kB = 56;  // key codes

struct Marked {
  bool on;
};
struct Raw {
  Kind kind;
  unsigned detail;
  int source;
};
// A core event and whether it must pass as the user's.
struct Core {
  Kind kind;
  unsigned detail;
  bool user;
};
struct LostFocus {};
using Step = std::variant<Marked, Raw, Core, LostFocus>;

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(ViewerInjectedInput, OnlyTheUsersInputPasses) {
  const Case cases[] = {
      {"the injector's batch",
       {Marked{true}, Raw{Kind::PointerMove, 0, kXTestPointer}, Core{Kind::PointerMove, 0, false},
        Raw{Kind::ButtonDown, 1, kXTestPointer}, Core{Kind::ButtonDown, 1, false},
        Raw{Kind::ButtonUp, 1, kXTestPointer}, Core{Kind::ButtonUp, 1, false},
        Raw{Kind::KeyDown, kA, kXTestKeyboard}, Core{Kind::KeyDown, kA, false},
        Raw{Kind::KeyUp, kA, kXTestKeyboard}, Core{Kind::KeyUp, kA, false}, Marked{false}}},
      {"real devices during a batch, other synthetic input outside one",
       {Marked{true}, Raw{Kind::PointerMove, 0, kMouse}, Core{Kind::PointerMove, 0, true},
        Raw{Kind::KeyDown, kA, kKeyboard}, Core{Kind::KeyDown, kA, true}, Marked{false},
        Raw{Kind::ButtonDown, 4, kXTestPointer}, Core{Kind::ButtonDown, 4, true},
        Raw{Kind::KeyUp, kA, kXTestKeyboard}, Core{Kind::KeyUp, kA, true}}},
      // The server repeats a held key with no raw event, whenever the delay is over: a key the
      // injector holds repeats after its batch, here after the user moved the mouse.
      {"a repeat of the injector's key",
       {Marked{true}, Raw{Kind::KeyDown, kB, kXTestKeyboard}, Core{Kind::KeyDown, kB, false}, Marked{false},
        Raw{Kind::PointerMove, 0, kMouse}, Core{Kind::PointerMove, 0, true}, Core{Kind::KeyDown, kB, false},
        Core{Kind::KeyDown, kB, false}, Raw{Kind::KeyDown, kA, kKeyboard}, Core{Kind::KeyDown, kA, true},
        Core{Kind::KeyDown, kB, false}}},
      // The user's own repeats pass, with the releases a server without detectable repeats puts
      // between them, until the key's real release.
      {"a repeat of the user's key",
       {Raw{Kind::KeyDown, kA, kKeyboard}, Core{Kind::KeyDown, kA, true}, Marked{true},
        Raw{Kind::PointerMove, 0, kXTestPointer}, Core{Kind::PointerMove, 0, false},
        Core{Kind::KeyDown, kA, true}, Core{Kind::KeyUp, kA, true}, Core{Kind::KeyDown, kA, true},
        Marked{false}, Raw{Kind::KeyUp, kA, kKeyboard}, Core{Kind::KeyUp, kA, true},
        Core{Kind::KeyDown, kA, false}}},
      // A window that has seen no raw event yet takes a pointer warp as the user's; a key held
      // when the window opened (the injector's or not) does not reach the host by its repeats.
      {"nothing known yet",
       {Core{Kind::PointerMove, 0, true}, Core{Kind::KeyDown, kA, false}, Core{Kind::KeyUp, kA, false}}},
      {"a warp after the injector's move",
       {Marked{true}, Raw{Kind::PointerMove, 0, kXTestPointer}, Core{Kind::PointerMove, 0, false},
        Marked{false}, Core{Kind::PointerMove, 0, false}, Raw{Kind::PointerMove, 0, kMouse},
        Core{Kind::PointerMove, 0, true}, Core{Kind::PointerMove, 0, true}}},
      {"the keyboard lost",
       {Raw{Kind::KeyDown, kA, kKeyboard}, Core{Kind::KeyDown, kA, true}, LostFocus{},
        Core{Kind::KeyDown, kA, false}}},
  };
  for (const Case& c : cases) {
    InjectedInput in;
    in.xtest_devices({kXTestPointer, kXTestKeyboard});
    size_t i = 0;
    for (const Step& s : c.steps) {
      ++i;
      if (auto* m = std::get_if<Marked>(&s)) in.injecting(m->on);
      if (auto* r = std::get_if<Raw>(&s)) in.raw(r->kind, r->detail, r->source);
      if (std::holds_alternative<LostFocus>(s)) in.keys_released();
      if (auto* e = std::get_if<Core>(&s)) {
        EXPECT_EQ(in.user(e->kind, e->detail), e->user) << c.name << ", step " << i;
      }
    }
  }
}

TEST(ViewerInjectedInput, DevicesAddedLaterAndServersWithoutRawEvents) {
  InjectedInput in;
  in.xtest_devices({kXTestPointer});
  in.injecting(true);
  in.raw(Kind::PointerMove, 0, 9);
  EXPECT_TRUE(in.user(Kind::PointerMove, 0));
  in.xtest_devices({kXTestPointer, 9});  // a second master pair brings its own XTEST devices
  in.raw(Kind::PointerMove, 0, 9);
  EXPECT_FALSE(in.user(Kind::PointerMove, 0));

  InjectedInput blind;
  blind.cannot_tell();
  blind.injecting(true);
  EXPECT_TRUE(blind.user(Kind::PointerMove, 0));
  EXPECT_TRUE(blind.user(Kind::KeyDown, kA));
}

}  // namespace
