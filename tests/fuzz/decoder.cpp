// H.264 access units from the peer into the operator's decoder and on to a viewer: the parameter sets
// say how large a picture is, and the decoder must refuse sizes it cannot hold before taking memory
// for them. Every picture handed on has the size the buffer was taken for.
//
// Opening a decoder clears large buffers (as long as some 300 inputs take), so while fuzzing
// (TAV_FUZZING) one decoder takes the inputs of 10,000 runs in turn, as a session's decoder takes one
// access unit after another. The replay opens a fresh decoder for every input. The decoder itself
// opens OpenH264 anew after every unit it could not decode; under AddressSanitizer that took fresh
// mappings for its buffers each time until reuse_large.cpp handed its freed blocks back to it.
//
// A fault may then need everything that decoder took before it. So while fuzzing the harness keeps
// the units the current decoder has taken, written as one input of this harness, and when the
// process aborts (a sanitizer report, a crash inside the decoder, a broken check) it writes them to
// the folder TAV_FUZZ_TRAILS names: that file alone, replayed through a fresh decoder, takes it the
// same way.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "input.h"
#include "tav_engine/win/decoder.h"

namespace {

struct Sink final : tav_engine::viewer_win::PictureSink {
  bool enabled() override { return true; }
  std::vector<uint8_t> take_buffer(uint64_t len) override {
    if (len > tav_engine::win::Decoder::MAX_SIDE * tav_engine::win::Decoder::MAX_SIDE * 3 / 2) std::abort();
    return std::vector<uint8_t>(len);
  }
  void present(uint64_t w, uint64_t h, std::vector<uint8_t> nv12, uint64_t) override {
    if (nv12.size() != w * h * 3 / 2) std::abort();
  }
};

struct Open {
  std::shared_ptr<tav_engine::win::DecodedList> decoded = std::make_shared<tav_engine::win::DecodedList>();
  Sink sink;
  tav_engine::win::Decoder decoder{decoded, &sink};
  uint64_t rtp = 0;
  int served = 0;
};

#ifdef TAV_FUZZING
// The units the open decoder has taken, each as a chunk (two-byte length, then the unit).
std::vector<uint8_t> trail;
char trail_path[512];

void write_trail(int sig) {
  if (trail_path[0]) {
    const int fd = ::open(trail_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      for (size_t at = 0; at < trail.size();) {
        const ssize_t n = ::write(fd, trail.data() + at, trail.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Each process the fuzzer starts (it forks them from one that has not fuzzed yet) writes its own file.
void keep_trail() {
  static pid_t armed_for = 0;
  if (armed_for == ::getpid()) return;
  armed_for = ::getpid();
  if (const char* dir = std::getenv("TAV_FUZZ_TRAILS")) {
    std::snprintf(trail_path, sizeof trail_path, "%s/trail-%d", dir, static_cast<int>(::getpid()));
    std::signal(SIGABRT, write_trail);
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#ifdef TAV_FUZZING
  constexpr int kServes = 10000;
  // A longer trail is not kept in memory: the decoder is opened anew before it grows past this.
  constexpr size_t kTrailMax = size_t{64} << 20;
  keep_trail();
#else
  constexpr int kServes = 1;
#endif
  static std::unique_ptr<Open> open;
  if (!open) open = std::make_unique<Open>();
  tav_fuzz::Input in(data, size);
  while (!in.empty()) {
    auto unit = in.chunk();
#ifdef TAV_FUZZING
    trail.push_back(static_cast<uint8_t>(unit.size() >> 8));
    trail.push_back(static_cast<uint8_t>(unit.size()));
    trail.insert(trail.end(), unit.begin(), unit.end());
#endif
    (void)open->decoder.decode(unit, open->rtp, 0);
    open->rtp += 3000;
  }
  bool done = ++open->served >= kServes;
#ifdef TAV_FUZZING
  done |= trail.size() > kTrailMax;
  if (done) trail.clear();
#endif
  if (done) open.reset();
  return 0;
}
