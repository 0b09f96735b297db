// The screen grabber's logic: choosing the reader, drawing the cursor, finding the changed rows
// and the statistics line. The readers themselves are the platform's (grab_x11.cpp).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "tav_engine/common/clock.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/stamps.h"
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

// Rows first <= r < end of the monitor.
struct Rows {
  uint32_t first = 0;
  uint32_t end = 0;
};

// Sorted, with ranges that overlap or lie at most `gap` rows apart joined; then, while there are
// more than `most`, the two closest are joined.
std::vector<Rows> join(std::vector<Rows> v, uint32_t gap, size_t most) {
  std::erase_if(v, [](const Rows& r) { return r.end <= r.first; });
  std::sort(v.begin(), v.end(), [](const Rows& a, const Rows& b) { return a.first < b.first; });
  std::vector<Rows> out;
  for (const Rows& r : v) {
    if (!out.empty() && r.first <= out.back().end + uint64_t{gap})
      out.back().end = std::max(out.back().end, r.end);
    else
      out.push_back(r);
  }
  while (out.size() > std::max<size_t>(most, 1)) {
    size_t best = 0;
    for (size_t i = 1; i + 1 < out.size(); ++i)
      if (out[i + 1].first - out[i].end < out[best + 1].first - out[best].end) best = i;
    out[best].end = out[best + 1].end;
    out.erase(out.begin() + static_cast<ptrdiff_t>(best) + 1);
  }
  return out;
}

// The change-tracking reader is trusted for where the screen changed, but a change it never
// reports must not stay hidden: a stripe of rows is read and compared on every grab as well, so
// that the whole monitor is checked again within this many grabs (a second at 30 per second).
constexpr uint32_t SWEEP_GRABS = 30;
// Reported rows this close together are read in one request: a request costs more than a few
// rows.
constexpr uint32_t READ_GAP = 32;
constexpr size_t MOST_READS = 8;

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
        dib_(size_t{w} * h * 4),
        row_(size_t{w} * 4),
        window_start_(now_()) {}

  std::span<const uint8_t> picture() const override { return dib_; }
  void add_convert_time(uint64_t us) override { convert_sum_ += us; }
  // Only the change-tracking reader knows when the screen is drawn on.
  std::optional<bool> wait_change(uint64_t timeout_us) override {
    if (!dup_) return std::nullopt;
    return dup_->wait_change(timeout_us);
  }

  Result<Band> grab() override {
    const uint64_t t0 = now_();
    const auto cap = CAPTURED.get();
    const int64_t left = cap ? cap->left : 0;
    const int64_t top = cap ? cap->top : 0;
    ScreenSource* src = nullptr;
    std::vector<Rows> read;
    if (dup_) {
      if (auto got = read_changes(left, top)) {
        src = dup_.get();
        read = std::move(*got);
      } else {
        auto again = sources_.duplication(w_, h_);
        common::diagf("Desktop Duplication: {} — {}", got.error(), again ? "переподключились" : "дальше GDI");
        dup_ = again ? std::move(*again) : nullptr;
        dup_fresh_ = true;
      }
    }
    if (!src) {
      if (auto r = plain_->read(0, h_); !r) return fail(r.error());
      src = plain_.get();
      read = {{0, h_}};
    }
    if (!primed_) read = {{0, h_}};
    const size_t row = size_t{w_} * 4;
    if (src->pitch() < row || src->picture().size() < (size_t{h_} - 1) * src->pitch() + row)
      return fail("снимок экрана: картинка меньше экрана");

    common::stamp(common::Stamp::Read, 0, now_());
    std::optional<CursorImage> cursor = src->cursor();
    common::stamp(common::Stamp::Cursor, 0, now_());
    const Drawn want = wanted(cursor);
    std::optional<CursorImage> image;
    if (want.kind == 1) image = std::move(cursor);
    if (want.kind == 2) image = arrow_at(cursor->x, cursor->y);
    const Rows cursor_rows = image ? rows_of(*image, top) : Rows{};
    std::vector<Rows> look = std::move(read);
    if (want != drawn_) {
      // The rows of the old cursor get their clean pixels back, those of the new one the cursor.
      look.push_back(drawn_rows_);
      look.push_back(cursor_rows);
    }
    drawn_ = want;
    drawn_rows_ = cursor_rows;
    Band band = compose(*src, join(std::move(look), 0, SIZE_MAX), image ? &*image : nullptr, left, top);
    if (!primed_) band = {true, 0, h_};
    primed_ = true;
    const uint64_t t1 = now_();
    common::stamp(common::Stamp::Compose, 0, t1);
    note(t0, t1, band);
    return band;
  }

 private:
  // Asks the change-tracking reader where the screen changed and reads those rows and the
  // stripe of this grab; returns the rows read.
  Result<std::vector<Rows>> read_changes(int64_t left, int64_t top) {
    auto changes = dup_->changes();
    if (!changes) return fail(changes.error());
    common::stamp(common::Stamp::Changes, 0, now_());
    std::vector<Rows> rows;
    if (!*changes || dup_fresh_) {
      rows.push_back({0, h_});
    } else {
      for (const Area& a : **changes) {
        const int64_t x0 = std::max<int64_t>(a.x, left),
                      x1 = std::min<int64_t>(int64_t{a.x} + a.w, left + w_);
        const int64_t y0 = std::max<int64_t>(int64_t{a.y} - top, 0);
        const int64_t y1 = std::min<int64_t>(int64_t{a.y} + a.h - top, h_);
        if (x0 < x1 && y0 < y1) rows.push_back({static_cast<uint32_t>(y0), static_cast<uint32_t>(y1)});
      }
    }
    const uint32_t stripe = (h_ + SWEEP_GRABS - 1) / SWEEP_GRABS;
    const uint32_t sweep_end = std::min(h_, sweep_ + stripe);
    rows.push_back({sweep_, sweep_end});
    sweep_ = sweep_end >= h_ ? 0 : sweep_end;
    rows = join(std::move(rows), READ_GAP, MOST_READS);
    for (const Rows& r : rows)
      if (auto ok = dup_->read(r.first, r.end); !ok) return fail(ok.error());
    dup_fresh_ = false;
    return rows;
  }

  Drawn wanted(const std::optional<CursorImage>& c) const {
    if (!c) return {};
    if (!transparent(*c)) return {1, c->x, c->y, c->serial};
    const uint64_t moved = LAST_MOVE.load();
    const uint64_t now = now_();
    if (moved != 0 && (now < moved || now - moved < ARROW_AFTER_MOVE_US)) return {2, c->x, c->y, 0};
    return {};
  }

  // The monitor rows a cursor image covers.
  Rows rows_of(const CursorImage& c, int64_t top) const {
    const int64_t y0 = int64_t{c.y} - c.yhot - top;
    const int64_t first = std::clamp<int64_t>(y0, 0, h_), end = std::clamp<int64_t>(y0 + c.h, 0, h_);
    return {static_cast<uint32_t>(first), static_cast<uint32_t>(end)};
  }

  // Blends the premultiplied cursor image's part on monitor row `r` into that row's pixels.
  void blend(const CursorImage& c, int64_t left, int64_t top, uint32_t r, uint8_t* out) const {
    const int64_t j = int64_t{r} - (int64_t{c.y} - c.yhot - top);
    if (j < 0 || j >= c.h) return;
    const int64_t x0 = int64_t{c.x} - c.xhot - left;
    for (uint32_t i = 0; i < c.w; ++i) {
      const int64_t x = x0 + i;
      if (x < 0 || x >= w_) continue;
      const uint32_t p = c.argb[static_cast<size_t>(j) * c.w + i];
      const uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = out + 4 * static_cast<size_t>(x);
      for (int k = 0; k < 3; ++k) {
        const uint32_t s = (p >> (8 * k)) & 0xFF;
        d[k] = static_cast<uint8_t>(std::min<uint32_t>(255, s + (d[k] * (255 - a) + 127) / 255));
      }
    }
  }

  // Brings the rows `look` of the picture handed on up to date (the reader's rows with the
  // cursor drawn in) and returns the band of those that changed.
  Band compose(const ScreenSource& src, const std::vector<Rows>& look, const CursorImage* image, int64_t left,
               int64_t top) {
    const size_t row = size_t{w_} * 4;
    const auto pic = src.picture();
    const size_t pitch = src.pitch();
    const Rows under = image ? rows_of(*image, top) : Rows{};
    uint32_t r0 = h_, r1 = 0;
    for (const Rows& rows : look) {
      for (uint32_t r = rows.first; r < rows.end; ++r) {
        const uint8_t* s = &pic[r * pitch];
        if (r >= under.first && r < under.end) {
          std::memcpy(row_.data(), s, row);
          blend(*image, left, top, r, row_.data());
          s = row_.data();
        }
        uint8_t* d = &dib_[r * row];
        if (std::memcmp(s, d, row) == 0) continue;
        std::memcpy(d, s, row);
        r0 = std::min(r0, r);
        r1 = r + 1;
      }
    }
    if (r0 >= r1) return {};
    return {true, r0, r1};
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
  std::vector<uint8_t> dib_;  // the picture handed on: the monitor with the cursor drawn in
  std::vector<uint8_t> row_;  // one row being drawn on
  bool primed_ = false;       // the picture handed on was made whole once
  bool dup_fresh_ = true;     // the change-tracking reader has not read the whole monitor yet
  uint32_t sweep_ = 0;        // the first row of the next grab's stripe
  Drawn drawn_;
  Rows drawn_rows_;  // the rows the drawn cursor covers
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
