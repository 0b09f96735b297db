#pragma once
// The viewer's arithmetic: where the picture goes in the window, how big the window is made for
// the host's screen, and how pointer positions over the picture become host coordinates.
#include <cstdint>
#include <vector>

namespace tav_engine::viewer_win {

struct Rect {
  int64_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The client size for pictures of the host's screen (pic_w x pic_h): 85 % of the work area's smaller
// ratio, which may enlarge a small picture; and the window's position centring `outer` (the client
// plus the frame) in it.
struct Size {
  int64_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
Size first_client_size(int64_t work_w, int64_t work_h, uint64_t pic_w, uint64_t pic_h);
Rect centred(const Rect& work, Size outer);

// The picture's rectangle in a `cw` x `ch` client: fitted and centred, or at 1:1 (native) where a
// picture larger than the client is panned by the pointer's relative position (0..1 each).
Rect place_picture(int64_t cw, int64_t ch, uint64_t pic_w, uint64_t pic_h, bool native, double pointer_x,
                   double pointer_y);
// The parts of the client the picture leaves uncovered: top, bottom, left, right (when not empty).
std::vector<Rect> black_bands(int64_t cw, int64_t ch, const Rect& dest);

// A client position over `dest` as 0..65535: left of or above the picture 0, right of or below
// it 65535, the last column or row exactly 65535.
uint16_t normalise(int64_t p, int64_t start, int64_t size);

}  // namespace tav_engine::viewer_win
