#include "tav_engine/common/diag.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace tav_engine::common {
namespace {

std::mutex& mu() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// A diagnostic is one line whatever text it quotes: a text of a peer or a server cannot start
// lines of its own in the log, nor move the terminal's cursor.
std::string one_line(std::string_view line) {
  std::string out(line);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

}  // namespace

void diag(std::string_view text) {
  const std::string line = one_line(text);
  std::lock_guard lock(mu());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (sink()) sink()(line);
}

void set_diag_sink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(mu());
  sink() = std::move(s);
}

}  // namespace tav_engine::common
