// The screen grabber's logic: choosing the reader, drawing the cursor, finding the changed rows
// and the statistics line. The readers themselves are the platform's (grab_x11.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/win/grab.h"

namespace tav_engine::win {

void sort_monitors(std::vector<Monitor>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Monitor& a, const Monitor& b) {
    return std::make_tuple(!a.primary, a.left, a.top) < std::make_tuple(!b.primary, b.left, b.top);
  });
  // Exactly one monitor is primary: a server that flags none (Xvfb does) has its first one.
  for (size_t i = 0; i < list.size(); ++i) list[i].primary = i == 0;
}

std::vector<common::MonitorInfo> monitors() {
  std::vector<common::MonitorInfo> out;
  for (const Monitor& m : all_monitors())
    out.push_back({static_cast<uint64_t>(std::max(m.width, 0)), static_cast<uint64_t>(std::max(m.height, 0)),
                   m.primary});
  return out;
}

namespace {

// The standard arrow, drawn while the cursor is hidden but the operator moves the mouse: hot spot
// at its tip, black outline, white inside.
constexpr const char* ARROW[] = {
    "X           ", "XX          ", "X.X         ", "X..X        ", "X...X       ",
    "X....X      ", "X.....X     ", "X......X    ", "X.......X   ", "X........X  ",
    "X.........X ", "X......XXXXX", "X...X..X    ", "X..XX..X    ", "X.X X..X    ",
    "XX   X..X   ", "X    X..X   ", "      X..X  ", "      X..X  ", "       XX   ",
};

constexpr uint64_t ARROW_AFTER_MOVE_US = 2'000'000;
constexpr uint64_t STATS_WINDOW_US = 10'000'000;

CursorImage arrow_at(int32_t x, int32_t y) {
  CursorImage c;
  c.x = x;
  c.y = y;
  c.w = 12;
  c.h = std::size(ARROW);
  for (const char* row : ARROW)
    for (uint32_t i = 0; i < c.w; ++i)
      c.argb.push_back(row[i] == 'X' ? 0xFF000000u : row[i] == '.' ? 0xFFFFFFFFu : 0u);
  return c;
}

bool transparent(const CursorImage& c) {
  return std::all_of(c.argb.begin(), c.argb.end(), [](uint32_t p) { return (p >> 24) == 0; });
}

// What was drawn as the cursor: nothing, the cursor's own image, or the arrow.
struct Drawn {
  int kind = 0;
  int32_t x = 0;
  int32_t y = 0;
  uint64_t serial = 0;
  bool operator==(const Drawn&) const = default;
};

class Gdi final : public Grabber {
 public:
  Gdi(uint32_t w, uint32_t h, SourceFactory sources, std::function<uint64_t()> now,
      std::unique_ptr<ScreenSource> dup, std::unique_ptr<ScreenSource> plain)
      : sources_(std::move(sources)),
        now_(std::move(now)),
        dup_(std::move(dup)),
        plain_(std::move(plain)),
        w_(w),
        h_(h),
        clean_(size_t{w} * h * 4),
        dib_(size_t{w} * h * 4),
        window_start_(now_()) {}

  std::span<const uint8_t> picture() const override { return dib_; }
  void add_convert_time(uint64_t us) override { convert_sum_ += us; }

  Result<Band> grab() override {
    const uint64_t t0 = now_();
    const auto cap = CAPTURED.get();
    const int64_t left = cap ? cap->left : 0;
    const int64_t top = cap ? cap->top : 0;
    std::optional<CursorImage> cursor;
    if (dup_) {
      auto read = dup_->read(clean_);
      if (!read) {
        auto again = sources_.duplication(w_, h_);
        common::diagf("Desktop Duplication: {} — {}", read.error(),
                      again ? "переподключились" : "дальше GDI");
        dup_ = again ? std::move(*again) : nullptr;
        if (auto r = plain_->read(clean_); !r) return fail(r.error());
      } else if (!*read) {
        // The picture stands still: only a cursor that moved or changed makes this grab count.
        cursor = dup_->cursor();
        if (wanted(cursor) == drawn_) {
          note(t0, now_(), {});
          return Band{};
        }
      }
    } else if (auto r = plain_->read(clean_); !r) {
      return fail(r.error());
    }
    if (!cursor) cursor = (dup_ ? dup_ : plain_)->cursor();
    std::memcpy(dib_.data(), clean_.data(), dib_.size());
    drawn_ = wanted(cursor);
    if (drawn_.kind == 1) draw(*cursor, left, top);
    if (drawn_.kind == 2) draw(arrow_at(cursor->x, cursor->y), left, top);
    const uint64_t t1 = now_();
    const Band band = compare();
    note(t0, t1, band);
    return band;
  }

 private:
  Drawn wanted(const std::optional<CursorImage>& c) const {
    if (!c) return {};
    if (!transparent(*c)) return {1, c->x, c->y, c->serial};
    const uint64_t moved = LAST_MOVE.load();
    const uint64_t now = now_();
    if (moved != 0 && (now < moved || now - moved < ARROW_AFTER_MOVE_US)) return {2, c->x, c->y, 0};
    return {};
  }

  // Blends the premultiplied cursor image into the picture, clipped to it.
  void draw(const CursorImage& c, int64_t left, int64_t top) {
    const int64_t x0 = int64_t{c.x} - c.xhot - left;
    const int64_t y0 = int64_t{c.y} - c.yhot - top;
    for (uint32_t j = 0; j < c.h; ++j) {
      const int64_t y = y0 + j;
      if (y < 0 || y >= h_) continue;
      for (uint32_t i = 0; i < c.w; ++i) {
        const int64_t x = x0 + i;
        if (x < 0 || x >= w_) continue;
        const uint32_t p = c.argb[size_t{j} * c.w + i];
        const uint32_t a = p >> 24;
        if (a == 0) continue;
        uint8_t* d = &dib_[4 * (static_cast<size_t>(y) * w_ + static_cast<size_t>(x))];
        for (int k = 0; k < 3; ++k) {
          const uint32_t s = (p >> (8 * k)) & 0xFF;
          d[k] = static_cast<uint8_t>(std::min<uint32_t>(255, s + (d[k] * (255 - a) + 127) / 255));
        }
      }
    }
  }

  Band compare() {
    const size_t row = size_t{w_} * 4;
    if (prev_.size() != dib_.size()) {
      prev_ = dib_;
      return {true, 0, h_};
    }
    auto same = [&](uint32_t r) { return std::memcmp(&dib_[r * row], &prev_[r * row], row) == 0; };
    uint32_t r0 = 0;
    while (r0 < h_ && same(r0)) ++r0;
    if (r0 == h_) return {};
    uint32_t r1 = h_ - 1;
    while (r1 > r0 && same(r1)) --r1;
    std::memcpy(&prev_[r0 * row], &dib_[r0 * row], (r1 + 1 - r0) * row);
    return {true, r0, r1 + 1};
  }

  void note(uint64_t start, uint64_t end, const Band& band) {
    ++grabs_;
    grab_sum_ += end - start;
    if (band.changed) {
      ++changed_;
      rows_sum_ += band.end - band.first;
    }
    if (end - window_start_ <= STATS_WINDOW_US) return;
    const double changed = static_cast<double>(std::max<uint64_t>(changed_, 1));
    common::diagf(
        "{} {}x{}: снимок {:.1f} мс, уменьшение и цвета {:.1f} мс, снимков {:.1f}/с, изменились {} из {} "
        "(в среднем {}% строк)",
        dup_ ? "DDA" : "GDI", w_, h_, double(grab_sum_) / double(grabs_) / 1000,
        double(convert_sum_) / changed / 1000, double(grabs_) * 1e6 / double(end - window_start_), changed_,
        grabs_, double(rows_sum_) * 100 / (changed * h_));
    grabs_ = changed_ = grab_sum_ = convert_sum_ = rows_sum_ = 0;
    window_start_ = end;
  }

  SourceFactory sources_;
  std::function<uint64_t()> now_;
  std::unique_ptr<ScreenSource> dup_;
  std::unique_ptr<ScreenSource> plain_;
  uint32_t w_;
  uint32_t h_;
  std::vector<uint8_t> clean_;  // the monitor as read, without the cursor
  std::vector<uint8_t> dib_;    // with the cursor: the picture handed on
  std::vector<uint8_t> prev_;   // the previous picture handed on
  Drawn drawn_;
  uint64_t grabs_ = 0, changed_ = 0, grab_sum_ = 0, convert_sum_ = 0, rows_sum_ = 0;
  uint64_t window_start_;
};

}  // namespace

Result<std::unique_ptr<Grabber>> open_grabber(uint32_t width, uint32_t height, SourceFactory sources,
                                              std::function<uint64_t()> now) {
  if (width == 0 || height == 0) return fail("размер экрана неизвестен");
  std::unique_ptr<ScreenSource> dup;
  if (auto d = sources.duplication(width, height)) {
    dup = std::move(*d);
    common::diag("снимок экрана: Desktop Duplication");
  } else {
    common::diagf("Desktop Duplication недоступен ({}) — снимок через GDI", d.error());
  }
  auto plain = sources.plain(width, height);
  if (!plain) return fail(plain.error());
  return std::unique_ptr<Grabber>(std::make_unique<Gdi>(width, height, std::move(sources), std::move(now),
                                                        std::move(dup), std::move(*plain)));
}

Result<std::unique_ptr<Grabber>> open_grabber(uint32_t width, uint32_t height) {
  return open_grabber(width, height, x11_sources(), common::now_us);
}

}  // namespace tav_engine::win
