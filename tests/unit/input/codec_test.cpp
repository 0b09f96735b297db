/*
 * Tests the remote input wire forms, the key code tables and the key combinations. Each message is
 * a type byte followed by fixed big-endian fields, and decode accepts only the exact length of its
 * type. HID usages map to Windows scan codes with an extended flag and back, and those scan codes
 * map to Linux evdev codes and back. Combos expand into key presses followed by releases in
 * reverse. synthetic_key_line hides the code of keys that type a character.
 */
#include <gtest/gtest.h>

#include "tav_engine/input/combo.h"
#include "tav_engine/input/keys.h"
#include "tav_engine/input/remote_input.h"

using namespace tav_engine;
using namespace tav_engine::input;

TEST(InputCodec, DecodesTheWireForms) {
  struct Case {
    Bytes msg;
    std::optional<RemoteInput> want;
  };
  // 0x14 is a move (two 16-bit coordinates, 5 bytes), 0x17 a key (16-bit usage then a down byte, 4
  // bytes), 0x15 a button (button, down, x, y, 7 bytes) and 0x16 a wheel (two signed 16-bit
  // deltas, 5 bytes); 0xFF88 reads as -120. Other type bytes and an empty message give nullopt.
  const Case cases[] = {
      {{0x14, 0x12, 0x34, 0xAB, 0xCD}, Move{0x1234, 0xABCD}},
      {{0x17, 0x00, 0xE3, 0x07}, Key{0xE3, true}},  // any non-zero down byte is a press
      {{0x17, 0x00, 0xE3, 0x00}, Key{0xE3, false}},
      {{0x15, 0x05, 0x00, 0x00, 0x10, 0x00, 0x20}, Button{5, false, 0x0010, 0x0020}},
      {{0x16, 0xFF, 0x88, 0x00, 0x78}, Wheel{-120, 120}},
      {{}, std::nullopt},
      {{0x13, 0, 0, 0, 0}, std::nullopt},
      {{0x18, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.msg), c.want) << testing::PrintToString(c.msg);
}

// Each form must be exactly its own length: one byte more or one less is refused.
TEST(InputCodec, RoundTripsAndRefusesEveryOtherLength) {
  const RemoteInput samples[] = {Move{0, 65535}, Button{1, true, 7, 65000}, Wheel{-32768, 32767},
                                 Key{0x1234, false}};
  for (const auto& in : samples) {
    Bytes msg = encode(in);
    EXPECT_EQ(decode(msg), in);
    Bytes longer = msg;
    longer.push_back(0);
    Bytes shorter(msg.begin(), msg.end() - 1);
    EXPECT_EQ(decode(longer), std::nullopt);
    EXPECT_EQ(decode(shorter), std::nullopt);
  }
  // encode always writes 1 for a press, although decode accepts any non-zero down byte.
  EXPECT_EQ(encode(Key{0xE3, true}), (Bytes{0x17, 0x00, 0xE3, 0x01}));
  EXPECT_EQ(encode(Button{2, true, 0x0102, 0x0304}), (Bytes{0x15, 0x02, 0x01, 0x01, 0x02, 0x03, 0x04}));
}

TEST(KeyTables, NamedCodes) {
  struct Case {
    uint16_t usage;
    std::optional<WinScan> scan;
  };
  const Case cases[] = {
      {0x04, WinScan{0x1E, false}}, {0x27, WinScan{0x0B, false}}, {0x45, WinScan{0x58, false}},
      {0x46, WinScan{0x37, true}},  {0x48, std::nullopt},         {0x58, WinScan{0x1C, true}},
      {0x66, std::nullopt},         {0x67, WinScan{0x0D, false}}, {0xE4, WinScan{0x1D, true}},
      {0xE7, WinScan{0x5C, true}},  {0x00, std::nullopt},         {0x68, std::nullopt},
      {0xE8, std::nullopt},         {0xFFFF, std::nullopt},
  };
  // Usages with no scan code give nullopt, including 0 and anything past the table, such as
  // 0xFFFF.
  for (const auto& c : cases) EXPECT_EQ(hid_to_win_scan(c.usage), c.scan) << std::hex << c.usage;

  EXPECT_EQ(win_scan_to_hid(0x1D, true), 0xE4);
  EXPECT_EQ(win_scan_to_hid(0x1D, false), 0xE0);
  EXPECT_EQ(win_scan_to_hid(0x5C, true), 0xE7);
  // Two usages share a scan code, 0x2B for 0x31 and 0x32 and 0x0D for 0x2E and 0x67, so the
  // reverse lookup has to pick one of each pair.
  EXPECT_EQ(win_scan_to_hid(0x2B, false), 0x31);  // not the non-US hash 0x32
  EXPECT_EQ(win_scan_to_hid(0x0D, false), 0x2E);  // not keypad equals 0x67
  EXPECT_EQ(win_scan_to_hid(0x1E, true), std::nullopt);
}

TEST(KeyTables, EveryCodedUsageRoundTripsThroughScanAndEvdev) {
  std::vector<uint16_t> coded, extended;
  // Every usage below 0x200 is tried. The two usages that lose the reverse lookup are left out of
  // the scan round trip, but they must still survive the evdev round trip.
  for (uint16_t u = 0; u < 0x200; ++u) {
    auto code = hid_to_win_scan(u);
    if (!code) continue;
    coded.push_back(u);
    if (code->extended) extended.push_back(u);
    if (u != 0x32 && u != 0x67) {
      EXPECT_EQ(win_scan_to_hid(code->scan, code->extended), u) << std::hex << u;
    }
    auto evdev = win_scan_to_evdev(*code);
    ASSERT_TRUE(evdev) << std::hex << u;
    EXPECT_EQ(evdev_to_win_scan(*evdev), code) << std::hex << u;
  }
  // These counts lock the table size: 106 usages with a code, 18 of them extended.
  EXPECT_EQ(coded.size(), 106u);
  EXPECT_EQ(extended, (std::vector<uint16_t>{0x46, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52,
                                             0x54, 0x58, 0x65, 0xE3, 0xE4, 0xE6, 0xE7}));
}

TEST(KeyTables, EvdevCodesOfWellKnownKeys) {
  // Linux numbers: 30 KEY_A, 97 KEY_RIGHTCTRL, 103 KEY_UP, 125 KEY_LEFTMETA, 96 KEY_KPENTER.
  EXPECT_EQ(win_scan_to_evdev(*hid_to_win_scan(0x04)), 30);
  EXPECT_EQ(win_scan_to_evdev(*hid_to_win_scan(0xE4)), 97);
  EXPECT_EQ(win_scan_to_evdev(*hid_to_win_scan(0x52)), 103);
  EXPECT_EQ(win_scan_to_evdev(*hid_to_win_scan(0xE3)), 125);
  EXPECT_EQ(win_scan_to_evdev(*hid_to_win_scan(0x58)), 96);
  EXPECT_EQ(evdev_to_win_scan(119), std::nullopt);  // KEY_PAUSE has no scan code of its own
}

TEST(Combos, ExpandPressesThenReleasesInReverse) {
  // Index 4 is assumed to be task-manager; the id check catches a reordered table.
  const Combo& tm = WINDOWS_COMBOS[4];
  EXPECT_EQ(tm.id, "task-manager");
  // Presses go in the combo's key order and releases in reverse, so modifiers stay down around the
  // last key.
  EXPECT_EQ(tm.events(), (std::vector<RemoteInput>{Key{0xE0, true}, Key{0xE1, true}, Key{0x29, true},
                                                   Key{0x29, false}, Key{0xE1, false}, Key{0xE0, false}}));
  EXPECT_EQ(WINDOWS_COMBOS[0].events(), (std::vector<RemoteInput>{Key{0xE3, true}, Key{0xE3, false}}));
  // Comparing data() shows that combos_for returns views of the tables themselves. Platform 1 is
  // Windows, 2 is Mac, and any other value is empty.
  EXPECT_EQ(combos_for(1).data(), WINDOWS_COMBOS.data());
  EXPECT_EQ(combos_for(2).data(), MAC_COMBOS.data());
  EXPECT_TRUE(combos_for(3).empty());
  // Every key of every combination can be injected.
  for (auto table : {combos_for(1), combos_for(2)})
    for (const Combo& c : table)
      for (uint16_t k : c.keys) EXPECT_TRUE(hid_to_win_scan(k)) << c.id;
}

TEST(SyntheticKeyLine, NamesOnlyKeysThatTypeNoCharacter) {
  EXPECT_EQ(synthetic_key_line(Key{0xE3, true}), "искусственный экран: клавиша 0xe3 нажата");
  EXPECT_EQ(synthetic_key_line(Key{0x29, false}), "искусственный экран: клавиша 0x29 отпущена");
  // Keys that type a character are logged as "(символ)" without their code, so typed text does not
  // end up in the log.
  for (uint16_t typed : {0x04, 0x1E, 0x27, 0x2C, 0x38, 0x59, 0x67})
    EXPECT_EQ(synthetic_key_line(Key{typed, true}), "искусственный экран: клавиша (символ) нажата") << typed;
}
