/*
 * Tests the clipboard's PNG code: encode_png and decode_png for pictures exchanged with the peer,
 * decode_any_png for pictures from local programs, and image_hash. Pictures made by pattern or by
 * the libpng helpers must decode back to the same size and pixels. decode_png accepts only 8-bit
 * RGBA, interlaced or not, while decode_any_png converts the other colour types and depths to
 * 8-bit RGBA. Both decoders refuse oversized headers and damaged files with an error text. The
 * hash test rebuilds image_hash's input by hand to pin its layout.
 */
#include <gtest/gtest.h>

#include "png_maker.h"
#include "tav_engine/clipboard/picture.h"
#include "tav_engine/common/siphash.h"

using namespace tav_engine;
using namespace tav_engine::clipboard;

namespace {

// Byte i is i·31 + i/7 truncated to 8 bits, so neighbouring bytes differ and a wrong row stride or
// byte order would change the result.
Picture pattern(uint32_t w, uint32_t h) {
  Picture p{w, h, Bytes(size_t{w} * h * 4)};
  for (size_t i = 0; i < p.rgba.size(); ++i) p.rgba[i] = static_cast<uint8_t>(i * 31 + i / 7);
  return p;
}

TEST(Png, RoundTripKeepsEveryPixel) {
  const Picture p = pattern(37, 11);
  auto png = encode_png(p);
  ASSERT_TRUE(png);
  auto back = decode_png(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 11u);
  EXPECT_EQ(back->rgba, p.rgba);
}

TEST(Png, EncodeRefusesPixelsThatDoNotMatchTheSize) {
  Picture p = pattern(4, 4);
  // Now one byte short of 4·4·4 = 64.
  p.rgba.pop_back();
  EXPECT_FALSE(encode_png(p));
  // A zero-sized picture is refused too, even though its empty pixel buffer matches 0·0·4.
  EXPECT_FALSE(encode_png(Picture{0, 0, {}}));
}

// Peer pictures must already be 8-bit RGBA; local programs' pictures of any kind are converted.
TEST(Png, ColourTypesAndDepths) {
  struct Case {
    const char* name;
    int colour, depth;
    bool interlaced;
    bool peer_ok;
  };
  const Case cases[] = {
      {"rgba8", PNG_COLOR_TYPE_RGBA, 8, false, true},
      {"rgba8 interlaced", PNG_COLOR_TYPE_RGBA, 8, true, true},
      {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"palette", PNG_COLOR_TYPE_PALETTE, 2, false, false},
      {"rgba16", PNG_COLOR_TYPE_RGBA, 16, false, false},
      {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey-alpha16 interlaced", PNG_COLOR_TYPE_GRAY_ALPHA, 16, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // make_png returns an empty vector only if libpng failed while writing.
    const auto png = clip_test::make_png(13, 9, c.colour, c.depth, c.interlaced);
    ASSERT_FALSE(png.empty());
    auto peer = decode_png(png);
    if (c.peer_ok) {
      ASSERT_TRUE(peer) << peer.error();
      EXPECT_EQ(peer->rgba.size(), 13u * 9 * 4);
    } else {
      // Every other colour type or depth is refused with the same format error.
      ASSERT_FALSE(peer);
      EXPECT_EQ(peer.error(), "не тот формат");
    }
    auto local = decode_any_png(png);
    ASSERT_TRUE(local) << local.error();
    EXPECT_EQ(local->width, 13u);
    EXPECT_EQ(local->height, 9u);
    ASSERT_EQ(local->rgba.size(), 13u * 9 * 4);
    if (c.peer_ok) {
      EXPECT_EQ(local->rgba, peer->rgba);
    }
    if (c.colour == PNG_COLOR_TYPE_PALETTE) {
      // Row 0 uses palette entry 0 (red), row 1 entry 1 (green); no alpha means opaque.
      EXPECT_EQ((Bytes{local->rgba.begin(), local->rgba.begin() + 4}), (Bytes{255, 0, 0, 255}));
      // Offset 13·4 = 52 is the first pixel of row 1, because each row holds 13 pixels of 4 bytes.
      EXPECT_EQ((Bytes{local->rgba.begin() + 13 * 4, local->rgba.begin() + 13 * 4 + 4}),
                (Bytes{0, 255, 0, 255}));
    }
  }
}

TEST(Png, InterlacedAndPlainDecodeToTheSamePixels) {
  auto a = decode_png(clip_test::make_png(17, 10, PNG_COLOR_TYPE_RGBA, 8, false));
  auto b = decode_png(clip_test::make_png(17, 10, PNG_COLOR_TYPE_RGBA, 8, true));
  // Adam7 interlacing must not change the decoded pixels.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->rgba, b->rgba);
}

// Headers that promise more than the limit are refused before the pixels get any memory: the
// files hold only a few bytes of image data, so reaching the rows would fail differently.
TEST(Png, OversizedHeadersRefusedBeforeAllocation) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{65535, 65535}, {8193, 8192}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    // The header is valid but is followed by only 64 bytes of raw image data.
    const auto png = clip_test::header_only(w, h);
    auto peer = decode_png(png);
    ASSERT_FALSE(peer);
    EXPECT_EQ(peer.error(), "слишком большая");
    auto local = decode_any_png(png);
    ASSERT_FALSE(local);
    EXPECT_EQ(local.error(), "слишком большая");
  }
}

TEST(Png, BrokenFilesGiveTheDecodersText) {
  auto good = *encode_png(pattern(8, 8));
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes bad_crc = good;
  // 8 signature bytes, 4 length bytes, 4 type bytes and 13 IHDR data bytes make 29, so byte 29 is
  // the CRC's first byte.
  bad_crc[29] ^= 0xff;  // inside the IHDR's CRC
  std::vector<Case> cases = {
      {"empty", {}},
      {"not a PNG", Bytes(100, 'x')},
      {"cut in the image data", Bytes(good.begin(), good.begin() + good.size() / 2)},
      {"bad header checksum", bad_crc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_png(c.bytes);
    ASSERT_FALSE(r);
    // The failure must carry an error text, never an empty one.
    EXPECT_FALSE(r.error().empty());
    EXPECT_FALSE(decode_any_png(c.bytes));
  }
}

TEST(Hash, ImageHashCoversSizeAndPixels) {
  const Picture a = pattern(4, 2);
  Picture swapped = a;
  std::swap(swapped.width, swapped.height);
  Picture changed = a;
  changed.rgba.back() ^= 1;
  EXPECT_EQ(image_hash(a), image_hash(pattern(4, 2)));
  // Swapping width and height keeps every pixel byte, so a different hash shows the size is part
  // of the hashed input.
  EXPECT_NE(image_hash(a), image_hash(swapped));
  EXPECT_NE(image_hash(a), image_hash(changed));
  // The same as one SipHash-1-3 over the little-endian header and the pixels.
  Bytes whole;
  // The three header values are width 4, height 2 and the pixel byte count 4·2·4 = 32, each
  // written as 8 little-endian bytes.
  for (uint64_t v : {uint64_t{4}, uint64_t{2}, uint64_t{32}})
    for (int i = 0; i < 8; ++i) whole.push_back(static_cast<uint8_t>(v >> (8 * i)));
  whole.insert(whole.end(), a.rgba.begin(), a.rgba.end());
  common::SipHash13 h;
  h.write(whole);
  EXPECT_EQ(image_hash(a), h.finish());
}

}  // namespace
