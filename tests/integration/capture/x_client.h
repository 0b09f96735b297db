#pragma once
// A test client of an X display that draws on the root window and moves the pointer.
#include <cstdint>
#include <memory>
#include <string>

namespace tav_test {

class XClient {
 public:
  static std::unique_ptr<XClient> open(const std::string& display);
  ~XClient();
  // Fills a rectangle of the root window with 0xRRGGBB and waits until the server did it.
  void fill(int x, int y, int w, int h, uint32_t rgb);
  // Moves the pointer as a user would (XTest) and waits until the server did it.
  void move_pointer(int x, int y);

 private:
  struct Impl;
  explicit XClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tav_test
