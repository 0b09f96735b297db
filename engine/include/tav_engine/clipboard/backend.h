#pragma once
// What the clipboard watcher needs of the local clipboard. The desktop's clipboard implements it
// (system.h); tests put a fake in its place.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tav_engine/clipboard/picture.h"
#include "tav_engine/result.h"

namespace tav_engine::clipboard {

// Marks on the current content that decide whether it may travel at all.
struct Marks {
  bool own = false;     // this program placed it (peer content or an offer): never sent back
  bool secret = false;  // a password manager asked that it not be recorded
};

struct LocalText {
  std::string utf8;
  bool too_long = false;  // more than the limit asked for; `utf8` is then incomplete
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Grows with every change of the clipboard's owner, our own writes included.
  virtual uint64_t sequence() = 0;
  // Gives the program that just copied time to finish writing.
  virtual void settle() = 0;
  virtual Marks marks() = 0;
  // The copied files; empty when the content is no file list.
  virtual std::vector<std::filesystem::path> files() = 0;
  // The text, read up to `limit` bytes; nothing when there is no text.
  virtual std::optional<LocalText> text(size_t limit) = 0;
  // The picture as 8-bit RGBA; nothing when there is none or it cannot be read.
  virtual std::optional<Picture> picture() = 0;
  virtual Result<void> write_text(const std::string& text) = 0;
  // `png` is the picture as checked PNG bytes; each back end serves the form its desktop wants.
  virtual Result<void> write_picture(const Picture& picture, const Bytes& png) = 0;
};

}  // namespace tav_engine::clipboard
