/*
 * Unit tests for win::Decoder that use a scripted backend and a recording sink in place of a real
 * codec. Rig wires a shared DecodedList, a Sink and a Scripted backend into one Decoder. Each test
 * feeds Annex B units through decode and checks four things: its return value, the entries
 * recorded in the list, the frames presented and the change in global counters. The backend queues
 * whatever its outputs function yields for each submitted sample time, and take hands those
 * results back in order. A test therefore controls which units give pictures, which give failures
 * and which give nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "tav_engine/common/counters.h"
#include "tav_engine/win/decoder.h"

namespace {

using namespace tav_engine;
using Bytes = std::vector<uint8_t>;

// An implementation whose pictures the test scripts: after a unit with sample time t is handed
// over, `outputs(t)` says what comes out.
struct Scripted : win::DecoderBackend {
  // Refusal is checked before outputs is called, so a refused unit queues nothing and its sample
  // time never reaches the script.
  Result<void> submit(std::span<const uint8_t>, int64_t t) override {
    if (refuse) return fail("refused");
    // Every result from outputs is queued, so one submit can yield several pictures, a failure or
    // none; take returns them in submit order.
    for (auto& o : outputs(t)) out.push_back(o);
    return {};
  }
  Result<std::optional<win::Picture>> take() override {
    if (out.empty()) return std::nullopt;
    auto o = out.front();
    out.pop_front();
    return o;
  }
  win::Picture picture(int64_t t, uint64_t w, uint64_t h) {
    win::Picture p;
    p.width = w;
    p.height = h;
    // All three planes point into one buffer, one byte apart: u starts at offset 1 and v at offset
    // 2. PictureSizes reads chroma back from those offsets.
    p.y = plane.data();
    p.u = plane.data() + 1;
    p.v = plane.data() + 2;
    // Strides wider than the picture leave padding at the end of each row, so the shown frame has
    // to be built row by row, skipping that padding.
    p.y_stride = w + 32;
    p.uv_stride = w / 2 + 16;
    p.sample_time = t;
    return p;
  }
  // By default every submitted unit yields one 64x32 picture that carries the unit's sample time.
  std::function<std::vector<Result<std::optional<win::Picture>>>(int64_t)> outputs = [this](int64_t t) {
    return std::vector<Result<std::optional<win::Picture>>>{picture(t, 64, 32)};
  };
  std::deque<Result<std::optional<win::Picture>>> out;
  bool refuse = false;
  // The byte pattern varies, and the buffer is large enough for the strided rows that PictureSizes
  // reads, so a row taken from the wrong offset shows up as a mismatch.
  Bytes plane = [] {
    Bytes b(1400 * 800);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return b;
  }();
};

struct Sink : viewer_win::PictureSink {
  bool enabled() override { return on; }
  // Counts buffer requests so that DisabledViewerTakesNoBuffer can check that none are made while
  // the sink is off.
  std::vector<uint8_t> take_buffer(uint64_t len) override {
    ++taken;
    return Bytes(len);
  }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> nv12, uint64_t id) override {
    frames.push_back({std::move(nv12), w, h, id});
  }
  bool on = true;
  int taken = 0;
  std::vector<viewer_win::Frame> frames;
};

// Each unit has a four-byte start code; the low five bits of the header byte give the NAL type: 5
// (IDR slice) here, then 7 (sequence parameter set) and 1 (non-IDR slice) below.
const Bytes IDR = {0, 0, 0, 1, 0x65, 0x88};
const Bytes SPS_ONLY = {0, 0, 0, 1, 0x67, 0x4d};
const Bytes P_SLICE = {0, 0, 0, 1, 0x41, 0x9a};
// Two start codes come back to back, so the first NAL is empty and the first slice is a P slice.
const Bytes EMPTY_THEN_P = {0, 0, 1, 0, 0, 1, 0x41, 0x9a};

// dec is declared last, so it is destroyed before the sink and the list it was given.
struct Rig {
  // The raw pointer is taken before the unique_ptr moves into the decoder, so tests can still
  // change the script afterwards.
  explicit Rig(std::unique_ptr<Scripted> b = std::make_unique<Scripted>()) : backend(b.get()) {
    dec.emplace(list, &sink, std::move(b));
  }
  size_t recorded() {
    std::lock_guard lock(list->mu);
    return list->items.size();
  }
  std::shared_ptr<win::DecodedList> list = std::make_shared<win::DecodedList>();
  Sink sink;
  Scripted* backend;
  std::optional<win::Decoder> dec;
};

TEST(Decoder, WaitsForFirstKeyframe) {
  struct Case {
    const char* what;
    Bytes first;
    bool accepted;
  } cases[] = {{"P slice", P_SLICE, false},
               {"empty unit before a P slice", EMPTY_THEN_P, false},
               {"no start code", {0x65, 0x88}, false},
               {"IDR slice", IDR, true},
               {"parameter set alone", SPS_ONLY, true}};
  for (const Case& c : cases) {
    Rig rig;
    // The counters are process-wide, so tests compare the change from a value read first rather
    // than absolute values.
    const uint64_t before = common::DEC_NO_SESSION;
    EXPECT_EQ(rig.dec->decode(c.first, 1, 2), c.accepted) << c.what;
    // A refused first unit adds one to DEC_NO_SESSION; an accepted one adds nothing.
    EXPECT_EQ(common::DEC_NO_SESSION - before, c.accepted ? 0u : 1u) << c.what;
    // Once a keyframe came, every unit goes in.
    EXPECT_EQ(rig.dec->decode(P_SLICE, 3, 4), c.accepted) << c.what;
    // Both units are recorded only when the first one opened decoding, since the backend yields
    // one picture per submitted unit.
    EXPECT_EQ(rig.recorded(), c.accepted ? 2u : 0u) << c.what;
  }
}

// A sequence parameter set written bit by bit: profile, then the fields up to the picture size.
Bytes sps_unit(uint8_t profile, uint32_t width_mbs, uint32_t height_units, bool frame_mbs_only) {
  std::vector<bool> bits;
  // u writes the low n bits of v, most significant first.
  auto u = [&](uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
  };
  auto ue = [&](uint32_t v) {
    // Exp-Golomb code. For v = 3, x = 4 has len 2, so the code is 00 followed by 100.
    uint64_t x = uint64_t{v} + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(0, len);
    // Writes the len + 1 bits of x; its top bit is 1 and ends the run of zeros.
    for (int i = len; i >= 0; --i) bits.push_back((x >> i) & 1);
  };
  // Writes profile_idc, eight zero constraint bits, level_idc 40 and seq_parameter_set_id 0.
  u(profile, 8), u(0, 8), u(40, 8), ue(0);
  // High profile adds chroma format 1, both bit depths 0 and no bypass. It then sets a scaling
  // matrix whose first list is present with delta ue(16), the code of -8. That delta takes the
  // scale from 8 to 0 and ends the list, and the seven remaining lists are absent.
  if (profile == 100)
    ue(1), ue(0), ue(0), u(0, 1), u(1, 1), u(1, 1), ue(16), u(0, 7);  // one scaling list, ended at once
  // Writes log2_max_frame_num_minus4, pic_order_cnt_type 0, its lsb length, one reference frame
  // and no gaps in frame_num.
  ue(0), ue(0), ue(0), ue(1), u(0, 1);
  // Width and height are written minus one. The picture is 16 x width_mbs pixels wide; with
  // frame_mbs_only false its height is 2 x 16 x height_units, so 300 units give 9600.
  ue(width_mbs - 1), ue(height_units - 1), u(frame_mbs_only, 1), u(1, 1), u(0, 1), u(0, 1), u(1, 1);
  while (bits.size() % 8) bits.push_back(false);
  // The output opens with a start code and a header byte of NAL type 7.
  Bytes out = {0, 0, 0, 1, 0x67};
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t byte = 0;
    for (size_t k = 0; k < 8; ++k) byte = uint8_t(byte << 1 | bits[i + k]);
    // Emulation prevention, as an encoder writes it.
    if (out.size() >= 2 && out[out.size() - 1] == 0 && out[out.size() - 2] == 0 && byte <= 3)
      out.push_back(3);
    out.push_back(byte);
  }
  // An IDR slice follows in the same unit; it is the keyframe that the accepted cases open
  // decoding with.
  out.insert(out.end(), IDR.begin(), IDR.end());
  return out;
}

// The picture size in the parameter sets is checked before the decoder is handed the stream.
TEST(Decoder, RefusesParameterSetsBeyondTheSizeLimit) {
  struct Case {
    const char* what;
    Bytes unit;
    bool handed_over;
  } cases[] = {
      {"1920x1088", sps_unit(66, 120, 68, true), true},
      {"8192 wide, high profile with a scaling list", sps_unit(100, 512, 16, true), true},
      {"16384 wide", sps_unit(66, 1024, 16, true), false},
      {"8208 wide, high profile", sps_unit(100, 513, 16, true), false},
      {"field-coded 9600 high", sps_unit(66, 16, 300, false), false},
      {"widest value the field can hold", sps_unit(66, 0xFFFFFFFF, 1, true), false},
  };
  // In the last case, width_mbs - 1 is 0xFFFFFFFE, so ue writes x = 0xFFFFFFFF with 31 leading
  // zeros; 16 times that width does not fit in 32 bits.
  for (const Case& c : cases) {
    Rig rig;
    rig.dec->decode(c.unit, 1, 2);
    EXPECT_EQ(rig.recorded(), c.handed_over ? 1u : 0u) << c.what;
    // Nothing decodes on the refused parameters: the next unit waits for a key frame.
    rig.dec->decode(P_SLICE, 3, 4);
    EXPECT_EQ(rig.recorded(), c.handed_over ? 2u : 0u) << c.what;
  }
}

// One call is one access unit: a parameter set or delimiter after a slice would start a second one
// inside it (the software decoder crashes on such units), so the unit is refused and decoding waits
// for a key frame.
TEST(Decoder, RefusesASecondAccessUnitInsideOne) {
  // These are NAL types 8 (picture parameter set), 9 (access unit delimiter) and 6 (SEI).
  const Bytes PPS = {0, 0, 0, 1, 0x68, 0xce};
  const Bytes AUD = {0, 0, 0, 1, 0x09, 0xf0};
  const Bytes SEI = {0, 0, 0, 1, 0x06, 0x05};
  const auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes unit;
    bool handed_over;
  } cases[] = {
      {"parameter sets, then the key frame's slices", cat({AUD, SPS_ONLY, PPS, SEI, IDR, IDR}), true},
      {"a parameter set after the key frame", cat({SPS_ONLY, PPS, IDR, SPS_ONLY, PPS, IDR}), false},
      {"a picture parameter set after a slice", cat({IDR, P_SLICE, PPS}), false},
      {"a delimiter after a slice", cat({IDR, AUD, P_SLICE}), false},
  };
  for (const Case& c : cases) {
    Rig rig;
    // The first case shows that a delimiter, parameter sets and SEI before the first slice,
    // followed by two slices, still count as one unit.
    EXPECT_EQ(rig.dec->decode(c.unit, 1, 2), c.handed_over) << c.what;
    EXPECT_EQ(rig.recorded(), c.handed_over ? 1u : 0u) << c.what;
    rig.dec->decode(P_SLICE, 3, 4);
    EXPECT_EQ(rig.recorded(), c.handed_over ? 2u : 0u) << c.what;
  }
}

// A picture with sample time 5 while units 3, 4, 5 wait: 3 and 4 are dropped, 5 is matched.
TEST(Decoder, MatchesPicturesToUnits) {
  Rig rig;
  // Only sample times 1 and 5 yield a picture, so the units given times 2, 3 and 4 never get one.
  rig.backend->outputs = [&](int64_t t) {
    std::vector<Result<std::optional<win::Picture>>> o;
    if (t == 1 || t == 5) o.push_back(rig.backend->picture(t, 64, 32));
    return o;
  };
  const uint64_t dropped = common::DEC_DROPPED;
  // The sample times passed to the backend are not the rtp values: the test expects the first unit
  // to get 1 and the fifth to get 5.
  rig.dec->decode(IDR, 100, 1000);
  for (uint64_t i = 2; i <= 5; ++i) rig.dec->decode(P_SLICE, 100 * i, 1000 * i);
  EXPECT_EQ(common::DEC_DROPPED - dropped, 3u);  // 2, 3 and 4
  std::lock_guard lock(rig.list->mu);
  ASSERT_EQ(rig.list->items.size(), 2u);
  // The second entry carries the rtp and receive time of the fifth unit, the one whose sample time
  // matched.
  EXPECT_EQ(rig.list->items[1].rtp, 500u);
  EXPECT_EQ(rig.list->items[1].recv_us, 5000u);
  // Matching picture 5 also clears the older waiting entries, leaving none pending.
  EXPECT_EQ(rig.dec->pending(), 0u);
}

TEST(Decoder, PendingStaysBoundedWithoutPictures) {
  Rig rig;
  // The backend never yields a picture, so every accepted unit stays pending.
  rig.backend->outputs = [](int64_t) { return std::vector<Result<std::optional<win::Picture>>>{}; };
  const uint64_t dropped = common::DEC_DROPPED;
  rig.dec->decode(IDR, 0, 0);
  for (int i = 0; i < 500; ++i) rig.dec->decode(P_SLICE, i, i);
  // The IDR plus 500 P slices make 501 entries; pending never grows past MAX_PENDING, and each
  // entry pushed out counts as dropped.
  EXPECT_EQ(rig.dec->pending(), win::Decoder::MAX_PENDING);
  EXPECT_EQ(common::DEC_DROPPED - dropped, 501 - win::Decoder::MAX_PENDING);
}

// Odd sizes are shown trimmed to even, so 1281x721 is shown as 1280x720. A width of 1, a 0x0
// picture and a width of 8194 are not shown, and each counts in DEC_FAILED.
TEST(Decoder, PictureSizes) {
  struct Case {
    uint64_t w, h;
    bool shown;
    uint64_t shown_w, shown_h;
  } cases[] = {{1281, 721, true, 1280, 720},
               {64, 32, true, 64, 32},
               {1, 32, false, 0, 0},
               {0, 0, false, 0, 0},
               {8194, 16, false, 0, 0}};
  for (const Case& c : cases) {
    Rig rig;
    rig.backend->outputs = [&](int64_t t) {
      return std::vector<Result<std::optional<win::Picture>>>{rig.backend->picture(t, c.w, c.h)};
    };
    const uint64_t failed = common::DEC_FAILED;
    rig.dec->decode(IDR, 9, 0);
    EXPECT_EQ(rig.recorded(), 1u) << c.w << "x" << c.h;  // recorded whether shown or not
    ASSERT_EQ(rig.sink.frames.size(), c.shown ? 1u : 0u) << c.w << "x" << c.h;
    EXPECT_EQ(common::DEC_FAILED - failed, c.shown ? 0u : 1u);
    if (!c.shown) continue;
    const viewer_win::Frame& f = rig.sink.frames[0];
    EXPECT_EQ(f.w, c.shown_w);
    EXPECT_EQ(f.h, c.shown_h);
    EXPECT_EQ(f.id, 9u);
    // Tight planes: every row of each plane from its own rows, strides left out.
    const Bytes& plane = rig.backend->plane;
    // These are the strides Scripted::picture sets for this size, used to locate each source row.
    const uint64_t w = c.shown_w, h = c.shown_h, y_stride = c.w + 32, uv_stride = c.w / 2 + 16;
    // The output is tight: w x h luma bytes, then two chroma planes of w/2 x h/2 each, so 1280x720
    // gives 1,382,400 bytes.
    ASSERT_EQ(f.pixels.size(), w * h * 3 / 2);
    for (uint64_t r = 0; r < h; ++r)
      ASSERT_TRUE(
          std::equal(f.pixels.begin() + r * w, f.pixels.begin() + (r + 1) * w, plane.begin() + r * y_stride))
          << "luma row " << r;
    for (uint64_t k = 0; k < h / 2; ++k)
      for (uint64_t p = 0; p < 2; ++p) {
        // Chroma plane p (0 for u, 1 for v) starts at w*h + p*w*h/4. Its row k holds w/2 bytes
        // read from offset 1 + p + k*uv_stride of the source buffer.
        const auto row = f.pixels.begin() + w * h + p * (w * h / 4) + k * (w / 2);
        ASSERT_TRUE(std::equal(row, row + w / 2, plane.begin() + 1 + p + k * uv_stride))
            << "chroma " << p << " row " << k;
      }
  }
}

TEST(Decoder, DisabledViewerTakesNoBuffer) {
  Rig rig;
  // With the sink off no buffer is taken, yet the decoded picture is still recorded in the list.
  rig.sink.on = false;
  rig.dec->decode(IDR, 1, 1);
  EXPECT_EQ(rig.sink.taken, 0);
  EXPECT_EQ(rig.recorded(), 1u);
}

// What follows a unit the implementation failed on builds on it: units wait for a key frame (the
// software decoder crashed on a later unit after such trouble).
TEST(Decoder, AfterAFailedUnitWaitsForAKeyFrame) {
  // Runs twice: in one pass unit 2 is refused by submit, in the other it is accepted and its
  // picture comes back as a failure.
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused when handed over" : "failed when decoded");
    Rig rig;
    rig.backend->outputs = [&](int64_t t) {
      std::vector<Result<std::optional<win::Picture>>> o;
      if (t == 2)
        o.push_back(fail("broken"));
      else
        o.push_back(rig.backend->picture(t, 64, 32));
      return o;
    };
    EXPECT_TRUE(rig.dec->decode(IDR, 1, 1));
    rig.backend->refuse = refused;
    // The failing unit itself still counts as accepted; the trouble shows in the units after it.
    EXPECT_TRUE(rig.dec->decode(P_SLICE, 2, 2));
    rig.backend->refuse = false;
    // Units 3 and 4 are P slices after the failure, so they are refused until a keyframe arrives.
    EXPECT_FALSE(rig.dec->decode(P_SLICE, 3, 3));
    EXPECT_FALSE(rig.dec->decode(P_SLICE, 4, 4));
    // The IDR at 5 reopens decoding; with units 1 and 6 that makes the three recorded entries.
    EXPECT_TRUE(rig.dec->decode(IDR, 5, 5));
    EXPECT_TRUE(rig.dec->decode(P_SLICE, 6, 6));
    EXPECT_EQ(rig.recorded(), 3u);
  }
}

TEST(Decoder, FailuresAreCounted) {
  {  // refused input: counted, its entry waits to be dropped
    Rig rig;
    // After a refused submit, decode still returns true. The error shows in DEC_SUBMIT_ERR and
    // failed(), and the unit's entry stays pending.
    rig.backend->refuse = true;
    const uint64_t submit = common::DEC_SUBMIT_ERR;
    EXPECT_TRUE(rig.dec->decode(IDR, 1, 1));
    EXPECT_EQ(common::DEC_SUBMIT_ERR - submit, 1u);
    EXPECT_EQ(rig.dec->failed(), 1u);
    EXPECT_EQ(rig.dec->pending(), 1u);
  }
  {  // a failed decode
    Rig rig;
    // The only output is a failure, so nothing is recorded and DEC_FAILED rises by one.
    rig.backend->outputs = [](int64_t) {
      return std::vector<Result<std::optional<win::Picture>>>{fail("broken")};
    };
    const uint64_t failed = common::DEC_FAILED;
    rig.dec->decode(IDR, 1, 1);
    EXPECT_EQ(common::DEC_FAILED - failed, 1u);
    EXPECT_EQ(rig.recorded(), 0u);
  }
  {  // no implementation at all
    auto list = std::make_shared<win::DecodedList>();
    // With a null sink and a null backend, decode still returns true for both units, and each one
    // counts in failed().
    win::Decoder dec(list, nullptr, nullptr);
    EXPECT_TRUE(dec.decode(IDR, 1, 1));
    EXPECT_TRUE(dec.decode(P_SLICE, 1, 1));
    EXPECT_EQ(dec.failed(), 2u);
  }
}

}  // namespace
