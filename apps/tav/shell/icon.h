#pragma once
// The program's picture, drawn by code at any size: a blue rounded square on a transparent
// ground, a white outline of a screen in its upper middle and a lime dot over the screen's lower
// right corner. Every pixel is fully opaque or fully transparent.
#include <cstdint>
#include <vector>

namespace tav::shell {

// size × size pixels, rows top to bottom, four bytes a pixel: red, green, blue, alpha.
std::vector<uint8_t> draw_icon(int size);

}  // namespace tav::shell
