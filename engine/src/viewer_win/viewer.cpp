/*
 * Shares state between the threads that hand in pictures and the one viewer window thread, through
 * process-wide objects guarded by their own mutexes. A Registration gives each run a new
 * generation; only the newest may attach its window's Mailbox, clear it or be posted to. present
 * stores the newest Frame and, through SCHEDULED, posts kShow at most once until take_newest runs
 * again. The window thread wakes on the Mailbox's eventfd, takes the merged request bits and pulls
 * the frame. Shown pictures go to a bounded log read through cursors, and pixel buffers go round a
 * small spare pool.
 */
#include "tav_engine/viewer_win/viewer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core.h"
#include "tav_engine/common/clock.h"
#include "tav_engine/common/stamps.h"
#include "tav_engine/win/convert.h"

namespace tav_engine::viewer_win {
namespace {

// The process's window: its mailbox while it exists, and the run that owns ENABLED.
struct Registry {
  std::mutex mu;
  std::shared_ptr<detail::Mailbox> window;
  // Generation of the newest Registration: attach and the destructor of an older one find it
  // changed and do nothing.
  uint64_t owner = 0;
  uint64_t next = 0;
  // `close` came while the newest run had no window yet: it closes as soon as it has one.
  bool close_pending = false;
  // The host's screen, told before or after the window came.
  std::optional<detail::ScreenSize> screen;
};
Registry g_registry;
// The windows kept above the viewer, in the order they came.
struct Above {
  std::mutex mu;
  std::vector<unsigned long> windows;
  std::vector<unsigned long> over_picture;
  std::map<unsigned long, RoomSink> rooms;
} g_above;

// Holding the registry lock keeps the window from being reset mid-post; with no window the request
// is dropped, which is why close keeps its own pending flag.
void post_to_window(uint32_t bits) {
  std::lock_guard lock(g_registry.mu);
  if (g_registry.window) g_registry.window->post(bits);
}

class ViewerSink final : public PictureSink {
 public:
  bool enabled() override { return ENABLED.load(); }
  std::vector<uint8_t> take_buffer(uint64_t len) override { return viewer_win::take_buffer(len); }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> pixels, uint64_t id) override {
    viewer_win::present(w, h, std::move(pixels), id);
  }
};

}  // namespace

namespace detail {

// Non-blocking eventfd counter for the window thread's poll; if creation fails, fd_ stays negative
// and posts only set bits.
Mailbox::Mailbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Mailbox::~Mailbox() {
  if (fd_ >= 0) ::close(fd_);
}

void Mailbox::post(uint32_t bits) {
  // Bits are OR-ed, so several requests before one take arrive merged.
  bits_.fetch_or(bits);
  uint64_t one = 1;
  if (fd_ >= 0) [[maybe_unused]]
    auto n = ::write(fd_, &one, sizeof one);
}

// Reading resets the eventfd counter so poll stops waking. It must come before the exchange: a
// post landing between them leaves bits and count set, which only costs an empty wake. The other
// order could leave bits behind with no wake.
uint32_t Mailbox::take() {
  uint64_t count;
  if (fd_ >= 0) [[maybe_unused]]
    auto n = ::read(fd_, &count, sizeof count);
  return bits_.exchange(0);
}

// A new run takes ownership and starts clean: no window, no pending close, nothing scheduled.
Registration::Registration() {
  std::lock_guard lock(g_registry.mu);
  generation_ = ++g_registry.next;
  g_registry.owner = generation_;
  g_registry.window.reset();
  g_registry.close_pending = false;
  SCHEDULED.store(false);
  ENABLED.store(true);
}

// Only the current owner tears down; a newer run's state is left alone.
Registration::~Registration() {
  std::lock_guard lock(g_registry.mu);
  if (g_registry.owner != generation_) return;
  ENABLED.store(false);
  g_registry.window.reset();
  g_registry.screen.reset();
}

void Registration::attach(std::shared_ptr<Mailbox> box) {
  {
    std::lock_guard lock(g_registry.mu);
    if (g_registry.owner != generation_) return;
    g_registry.window = box;
    // A close that came before the window existed is delivered now, and nothing else is posted.
    if (std::exchange(g_registry.close_pending, false)) {
      box->post(kClose);
      return;
    }
    if (g_registry.screen) box->post(kScreen);
  }
  // A window to keep above the viewer that came after the new window adopted those there were,
  // and before it could be told, is adopted now.
  {
    std::lock_guard lock(g_above.mu);
    if (!g_above.windows.empty()) box->post(kAbove);
  }
  // A picture presented before the window was registered has posted nothing: show it now.
  bool waiting;
  {
    std::lock_guard lock(LATEST.mu);
    waiting = LATEST.frame.has_value();
  }
  if (waiting) {
    SCHEDULED.store(true);
    box->post(kShow);
  }
}

// SCHEDULED is cleared before the frame is taken, so a present after this point posts kShow again.
std::optional<Frame> take_newest() {
  SCHEDULED.store(false);
  std::optional<Frame> f;
  {
    std::lock_guard lock(LATEST.mu);
    f.swap(LATEST.frame);
  }
  if (!f) return std::nullopt;
  const uint64_t w = f->w, h = f->h;
  // Sides are bounded first, so the sizes below cannot overflow.
  const bool ok = w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0 && w <= (uint64_t{1} << 15) &&
                  h <= (uint64_t{1} << 15) && f->pixels.size() >= w * h * 3 / 2;
  if (!ok) {
    recycle(std::move(f->pixels));
    return std::nullopt;
  }
  return f;
}

// Returns false when a newer frame arrived meanwhile; that frame wins and this buffer is recycled.
bool put_back(Frame f) {
  {
    std::lock_guard lock(LATEST.mu);
    if (!LATEST.frame) {
      LATEST.frame = std::move(f);
      return true;
    }
  }
  recycle(std::move(f.pixels));
  return false;
}

// A buffer is writable when it is not on screen, has not been read since the last marker, and the
// marker that frees it has been answered.
std::optional<size_t> UploadRing::writable() const {
  for (size_t b = 0; b < free_at_.size(); ++b)
    if (b != on_screen_ && !reads_[b] && free_at_[b] <= answered_) return b;
  return std::nullopt;
}

void UploadRing::read(size_t b, bool on_screen) {
  reads_[b] = true;
  if (on_screen) on_screen_ = b;
}

// Each buffer read since the previous marker is freed by this one. If sent_ goes from 4 to 5 while
// buffer 1 was read, buffer 1 is writable once answered_ reaches 5.
uint64_t UploadRing::marker(std::optional<uint64_t> picture) {
  ++sent_;
  for (size_t b = 0; b < reads_.size(); ++b)
    if (reads_[b]) {
      reads_[b] = false;
      free_at_[b] = sent_;
    }
  if (picture) pictures_.emplace_back(sent_, *picture);
  return sent_;
}

std::vector<uint64_t> UploadRing::answered(uint64_t m) {
  // Only markers that were sent count: anything else cannot free a buffer.
  if (m <= sent_) answered_ = std::max(answered_, m);
  std::vector<uint64_t> shown;
  // Pictures are reported in the order their markers were sent.
  while (!pictures_.empty() && pictures_.front().first <= answered_) {
    shown.push_back(pictures_.front().second);
    pictures_.pop_front();
  }
  return shown;
}

// All buffers are treated as released, and every picture still pending is reported as shown.
std::vector<uint64_t> UploadRing::settled() {
  std::fill(reads_.begin(), reads_.end(), false);
  on_screen_.reset();
  return answered(sent_);
}

void note_shown(uint64_t id, std::optional<uint64_t> at_us) {
  const uint64_t at = at_us ? *at_us : common::now_us();
  common::stamp(common::Stamp::Shown, id, at);
  std::lock_guard lock(SHOWN.mu);
  // Keeps only the KEEP newest entries, while recorded counts every entry ever recorded.
  if (SHOWN.items.size() >= ShownList::KEEP) SHOWN.items.pop_front();
  SHOWN.items.emplace_back(id, at);
  ++SHOWN.recorded;
}

void start_shown() {
  std::lock_guard lock(SHOWN.mu);
  SHOWN.items.clear();
  SHOWN.recorded = 0;
  // A new run number makes every reader's cursor restart.
  ++SHOWN.run;
}

std::optional<ScreenSize> host_screen() {
  std::lock_guard lock(g_registry.mu);
  return g_registry.screen;
}

}  // namespace detail

void close() {
  std::lock_guard lock(g_registry.mu);
  ENABLED.store(false);
  g_registry.screen.reset();
  // Without a window the close is remembered, and attach delivers it.
  if (g_registry.window)
    g_registry.window->post(detail::kClose);
  else
    g_registry.close_pending = true;
}

void host_screen(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0) return;
  std::lock_guard lock(g_registry.mu);
  // Only the first nonzero size is taken; zero sides are ignored.
  if (g_registry.screen) return;  // the window keeps the size it took
  g_registry.screen = detail::ScreenSize{w, h};
  if (g_registry.window) g_registry.window->post(detail::kScreen);
}

void apply_view() {
  post_to_window(detail::kView);
}
void focus() {
  post_to_window(detail::kFocus);
}
void keep_above(unsigned long window, bool on, bool over_picture, RoomSink room) {
  if (!window) return;
  {
    std::lock_guard lock(g_above.mu);
    // Erasing first makes a repeated call move the window to the end, and on=false simply removes
    // it.
    std::erase(g_above.windows, window);
    std::erase(g_above.over_picture, window);
    g_above.rooms.erase(window);
    if (on) g_above.windows.push_back(window);
    if (on && over_picture) g_above.over_picture.push_back(window);
    if (on && over_picture && room) g_above.rooms.emplace(window, std::move(room));
  }
  if (on) post_to_window(detail::kAbove);
}
std::vector<unsigned long> detail::above() {
  std::lock_guard lock(g_above.mu);
  return g_above.windows;
}
std::vector<unsigned long> detail::over_picture() {
  std::lock_guard lock(g_above.mu);
  return g_above.over_picture;
}
void detail::tell_room(unsigned long window, int width) {
  RoomSink sink;
  {
    std::lock_guard lock(g_above.mu);
    // The sink is copied out so the callback runs without the lock held.
    if (auto it = g_above.rooms.find(window); it != g_above.rooms.end()) sink = it->second;
  }
  if (sink) sink(width);
}

bool has_window() {
  std::lock_guard lock(g_registry.mu);
  return g_registry.window != nullptr;
}

std::vector<std::pair<uint64_t, uint64_t>> read_shown(ShownCursor& cursor) {
  std::lock_guard lock(SHOWN.mu);
  if (cursor.run != SHOWN.run) cursor = ShownCursor{SHOWN.run, 0};
  // With recorded=10 and 4 items, the log holds numbers 6 through 9. A cursor at 3 reads from 6,
  // so older entries are skipped, and afterwards next is 10.
  const uint64_t first = SHOWN.recorded - SHOWN.items.size();  // the number of items.front()
  const uint64_t from = std::max(cursor.next, first);
  cursor.next = SHOWN.recorded;
  if (from >= SHOWN.recorded) return {};
  return {SHOWN.items.begin() + static_cast<std::ptrdiff_t>(from - first), SHOWN.items.end()};
}

uint64_t shown_count() {
  std::lock_guard lock(SHOWN.mu);
  return SHOWN.recorded;
}

std::vector<uint8_t> take_buffer(uint64_t len) {
  std::vector<uint8_t> buf;
  {
    std::lock_guard lock(SPARE.mu);
    if (!SPARE.buffers.empty()) {
      // Reuses a spare buffer's capacity when one is available.
      buf = std::move(SPARE.buffers.back());
      SPARE.buffers.pop_back();
    }
  }
  buf.resize(len);
  return buf;
}

void present(uint64_t w, uint64_t h, std::vector<uint8_t> pixels, uint64_t id) {
  {
    std::lock_guard lock(LATEST.mu);
    std::optional<Frame> older = std::exchange(LATEST.frame, Frame{std::move(pixels), w, h, id});
    // A frame replaced before it was taken is never shown; its buffer returns to the pool.
    if (older) recycle(std::move(older->pixels));
  }
  if (!SCHEDULED.exchange(true)) post_to_window(detail::kShow);
}

void recycle(std::vector<uint8_t> buffer) {
  std::lock_guard lock(SPARE.mu);
  // At most three spare buffers are kept; extra ones are freed.
  if (SPARE.buffers.size() < 3) SPARE.buffers.push_back(std::move(buffer));
}

PictureSink& picture_sink() {
  static ViewerSink sink;
  return sink;
}

}  // namespace tav_engine::viewer_win
