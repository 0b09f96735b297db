#pragma once
// The clipboard watcher of one session: local copies go to the session, peer content onto the
// local clipboard, and neither comes back as an echo.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tav_engine/chan.h"
#include "tav_engine/clipboard/backend.h"
#include "tav_engine/clipboard/clip.h"

namespace tav_engine::clipboard {

inline constexpr size_t TEXT_LIMIT = 61'440;         // bytes of text sent to the peer
inline constexpr size_t PICTURE_LIMIT = 20'971'520;  // bytes of a picture's PNG offered
inline constexpr auto POLL = std::chrono::milliseconds(300);

using ClipSink = std::function<void(Clip)>;

// The watcher's decisions, one step at a time; the thread of ClipboardSync drives it.
class Watcher {
 public:
  // Whatever is on the clipboard now counts as seen.
  Watcher(ClipboardBackend& clipboard, ClipSink sink);
  // The wait for the session ran out: look for a local change.
  void tick();
  // Content from the peer.
  void from_peer(Clip clip);

 private:
  void local_change();
  void posted_text(std::string text);
  void posted_picture(uint64_t hash);

  ClipboardBackend& cb_;
  ClipSink sink_;
  uint64_t last_seq_;
  std::string last_text_;
  uint64_t last_hash_ = 0;
};

// The session's handle of its watcher thread; dropping it ends the thread.
class ClipboardSync {
 public:
  // Nothing when this computer has no clipboard to watch (the reason is printed once).
  static std::optional<ClipboardSync> start(ClipSink sink);
  static ClipboardSync start(ClipSink sink, std::shared_ptr<ClipboardBackend> clipboard);

  ClipboardSync(ClipboardSync&&) noexcept = default;
  ClipboardSync& operator=(ClipboardSync&&) noexcept = default;
  ~ClipboardSync();

  // Hands content from the peer to the watcher; dropped when the watcher has ended.
  void set(Clip clip);

 private:
  struct Running {
    Sender<Clip> tx;
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  explicit ClipboardSync(std::unique_ptr<Running> r) : r_(std::move(r)) {}
  std::unique_ptr<Running> r_;
};

}  // namespace tav_engine::clipboard
