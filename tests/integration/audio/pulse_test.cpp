// Sound through a real PulseAudio daemon: a 1 kHz tone played into sink "a" is captured from its
// monitor, cut into Opus packets, decoded by the player and played into sink "b", whose monitor
// must show the tone soon after it started, all of it but what the player says it cut.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/pulse.h"
#include "tav_engine/audio/sound.h"
#include "tav_engine/common/counters.h"
#include "tav_engine/common/diag.h"

namespace tav_engine::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double OUT_RATE = 44'100;  // sink b; sink a runs at the daemon's default 44.1 kHz s16
constexpr size_t WINDOW = 882;       // 20 ms at 44.1 kHz: 20 whole cycles of 1 kHz

// Number of sink inputs connected to the sink with this index.
int inputs_on(const tav_test::PulseServer& pa, const std::string& sink_index) {
  auto out = pa.pactl("list short sink-inputs");
  if (!out) return -1;
  std::istringstream lines(*out);
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string index, sink;
    cols >> index >> sink;
    if (sink == sink_index) ++n;
  }
  return n;
}

std::string sink_index(const tav_test::PulseServer& pa, const std::string& name) {
  auto out = pa.pactl("list short sinks");
  std::istringstream lines(out.value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream cols(line);
    std::string index, n;
    cols >> index >> n;
    if (n == name) return index;
  }
  return "";
}

std::vector<float> read_floats(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> v(bytes.size() / sizeof(float));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
  return v;
}

// Records a monitor source as raw 44.1 kHz mono floats. The recording cannot have started after
// its first bytes appeared, so `seen` + position / rate over-estimates when a sample was played.
struct Recorder {
  static std::optional<Recorder> start(const tav_test::PulseServer& pa, const std::string& source) {
    Recorder r;
    r.path = pa.dir() / (source + ".raw");
    auto proc =
        tav_test::Process::start({"pacat", "-r", "--raw", "--device=" + source, "--format=float32le",
                                  "--rate=44100", "--channels=1", "--latency-msec=10", r.path.string()},
                                 pa.client_env(), pa.dir() / (source + ".log"));
    if (!proc) return std::nullopt;
    r.proc = std::move(*proc);
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      std::error_code ec;
      if (std::filesystem::file_size(r.path, ec) > 0 && !ec) {
        r.seen = Clock::now();
        return r;
      }
      std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
  }
  std::vector<float> read() const { return read_floats(path); }
  Clock::time_point at(size_t sample) const {
    return seen +
           std::chrono::microseconds(static_cast<int64_t>(static_cast<double>(sample) / OUT_RATE * 1e6));
  }
  std::filesystem::path path;
  tav_test::Process proc;
  Clock::time_point seen;
};

// Collects the diagnostic lines printed while it lives.
class DiagLines {
 public:
  DiagLines() {
    common::set_diag_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~DiagLines() { common::set_diag_sink({}); }
  // True once a line starting with `prefix` was printed, waiting up to 10 s.
  bool wait_for(const std::string& prefix) {
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

bool has_tone(std::span<const float> w) {
  const double p = tav_test::tone_power(w, 1'000, OUT_RATE);
  // Amplitude 0.1 or more, and clearly above what lies beside it.
  return p > 0.0025 && p > 20 * tav_test::tone_power(w, 2'500, OUT_RATE);
}

// A whole recording once the tone in it is over: one second without the tone after it began at
// `onset`, waiting up to 20 s.
std::optional<std::vector<float>> tone_over(const Recorder& r, size_t onset) {
  const size_t quiet = static_cast<size_t>(OUT_RATE);
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    const auto rec = r.read();
    size_t last = onset;
    for (size_t w = onset; w + WINDOW <= rec.size(); w += WINDOW)
      if (has_tone(std::span<const float>(rec).subspan(w, WINDOW))) last = w + WINDOW;
    if (rec.size() >= last + quiet) return rec;
  }
  return std::nullopt;
}

// The sound of a recording: its sum of squares, its windows that hold the tone and the tone's sound
// per millisecond.
struct Sound {
  double energy = 0;
  size_t toned = 0;
  double per_ms = 0;
};
Sound sound_of(std::span<const float> rec) {
  Sound s;
  double in_tone = 0;
  for (size_t w = 0; w + WINDOW <= rec.size(); w += WINDOW) {
    double e = 0;
    for (float x : rec.subspan(w, WINDOW)) e += double(x) * x;
    s.energy += e;
    if (has_tone(rec.subspan(w, WINDOW))) {
      ++s.toned;
      in_tone += e;
    }
  }
  if (s.toned) s.per_ms = in_tone / (20.0 * static_cast<double>(s.toned));
  return s;
}

TEST(PulseSound, ToneCrossesCaptureOpusAndPlayback) {
  auto pa = tav_test::PulseServer::start({"sink_name=a", "sink_name=b format=float32le rate=44100"});
  ASSERT_TRUE(pa) << "pulseaudio did not start";
  pa->use_in_this_process();
  const std::string b_index = sink_index(*pa, "b");
  ASSERT_FALSE(b_index.empty());

  // The player takes the default output device when its thread starts: make that "b" first.
  ASSERT_TRUE(pa->pactl("set-default-sink b"));
  auto player = Player::start();
  for (auto until = Clock::now() + 10s; inputs_on(*pa, b_index) < 1 && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(inputs_on(*pa, b_index), 1) << "the player opened no stream on b";

  // The capture takes the monitor of the default output device, now "a".
  ASSERT_TRUE(pa->pactl("set-default-sink a"));
  const uint64_t sent_before = PACKETS_SENT.load(), played_before = PACKETS_PLAYED.load();
  const uint64_t dropped_before = DROPPED_MS.load(), underruns_before = UNDERRUNS.load();
  auto capture = start_capture(false, [&player](Bytes packet, uint64_t) { player.push(std::move(packet)); });
  ASSERT_TRUE(capture) << capture.error();

  // Record both monitors, so that the tone's start in a and its arrival in b are measured alike.
  auto rec_a = Recorder::start(*pa, "a.monitor");
  auto rec_b = Recorder::start(*pa, "b.monitor");
  ASSERT_TRUE(rec_a && rec_b) << "a recorder wrote nothing";
  std::this_thread::sleep_for(300ms);  // some silence first

  // Three seconds of 1 kHz at half scale into a.
  const auto tone_path = pa->dir() / "tone.raw";
  {
    std::ofstream out(tone_path, std::ios::binary);
    for (int i = 0; i < 48'000 * 3; ++i) {
      const auto s =
          static_cast<int16_t>(std::lround(16'000 * std::sin(2 * std::numbers::pi * 1'000.0 * i / 48'000)));
      out.write(reinterpret_cast<const char*>(&s), sizeof s);
    }
  }
  auto source =
      tav_test::Process::start({"pacat", "-p", "--raw", "--device=a", "--format=s16le", "--rate=48000",
                                "--channels=1", "--latency-msec=20", tone_path.string()},
                               pa->client_env(), pa->dir() / "tone.log");
  ASSERT_TRUE(source);

  // The first 20 ms window holding the tone, waiting up to 10 s for it.
  auto onset = [](const Recorder& r, std::vector<float>& rec) {
    for (auto until = Clock::now() + 10s; Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      rec = r.read();
      for (size_t w = 0; w + WINDOW <= rec.size(); w += WINDOW) {
        if (has_tone(std::span<const float>(rec).subspan(w, WINDOW))) return w;
      }
    }
    return SIZE_MAX;
  };
  std::vector<float> in_a, rec;
  const size_t start_a = onset(*rec_a, in_a);
  ASSERT_NE(start_a, SIZE_MAX) << "the tone did not play in a";
  const size_t first_tone = onset(*rec_b, rec);
  ASSERT_NE(first_tone, SIZE_MAX) << "no tone reached b";

  // Before the tone, b played silence. The tone's first trace can come ahead of its onset: a packet
  // late on a loaded machine leaves a gap after the first few milliseconds of it. The window just
  // before that trace may hold a sliver of it.
  const auto window = [&rec](size_t w) { return std::span<const float>(rec).subspan(w, WINDOW); };
  size_t first_trace = first_tone;
  for (size_t w = 0; w < first_tone; w += WINDOW) {
    if (tav_test::tone_power(window(w), 1'000, OUT_RATE) >= 1e-6) {
      first_trace = w;
      break;
    }
  }
  for (size_t w = 0; w + 2 * WINDOW <= first_trace; w += WINDOW) {
    double e = 0;
    for (float x : window(w)) e += double(x) * x;
    ASSERT_LT(e / WINDOW, 1e-4) << "sound in b " << w / WINDOW << " windows before the tone reached it";
  }
  const auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(rec_b->at(first_tone) - rec_a->at(start_a));
  std::cout << "tone delay from a to b " << delay.count() << " ms" << std::endl;
  // Live sound, not a growing queue: the tone reaches b while a still plays it (it lasts 3 s). How
  // short the delay is belongs to the benchmarks.
  EXPECT_LT(delay, 3'000ms);

  // Every packet the capture made so far is decoded and queued for playback.
  const uint64_t made = PACKETS_SENT.load() - sent_before;
  EXPECT_GT(made, 0u);
  bool all_played = false;
  for (auto until = Clock::now() + 10s; !all_played && Clock::now() < until;
       std::this_thread::sleep_for(20ms))
    all_played = PACKETS_PLAYED.load() - played_before >= made;
  EXPECT_TRUE(all_played) << PACKETS_PLAYED.load() - played_before << " of " << made << " packets played";

  // All of the tone reaches b: its sound there (sum of squares, to which gaps and cuts add up
  // exactly) is its sound in a, less what the player cut from an overfull queue. The player does
  // that to keep the delay bounded when sound comes in bursts, as it does when a loaded machine
  // holds up the capture; late sound only comes later. Measured once the tone is over in both.
  const auto a_all = tone_over(*rec_a, start_a), b_all = tone_over(*rec_b, first_tone);
  ASSERT_TRUE(a_all && b_all) << "the tone did not end";
  const Sound a_sound = sound_of(*a_all), b_sound = sound_of(*b_all);
  const uint64_t dropped_ms = DROPPED_MS.load() - dropped_before;
  const double cut = a_sound.per_ms * static_cast<double>(dropped_ms);
  std::cout << "tone: a " << a_sound.energy << " in " << a_sound.toned << " windows, b " << b_sound.energy
            << " in " << b_sound.toned << " windows, cut " << dropped_ms << " ms, underruns "
            << UNDERRUNS.load() - underruns_before << std::endl;
  EXPECT_GT(a_sound.toned, 100u) << "the tone played in a for under 2 s";
  // A sound server whose output ran dry while a starved thread of ours was late plays the late
  // sound from where the device is by then (a few percent of the tone on a machine loaded beyond
  // its cores); losing one packet in ten would take 10 %.
  EXPECT_GE(b_sound.energy, 0.9 * (a_sound.energy - cut));
  EXPECT_LE(b_sound.energy, 1.1 * a_sound.energy);

  // The server goes away mid-session: both streams say so, the player still takes packets, and
  // neither handle hangs when dropped.
  DiagLines diag;
  rec_a.reset();
  rec_b.reset();
  source.reset();
  pa.reset();
  EXPECT_TRUE(diag.wait_for("захват звука: ")) << "capture did not report the lost server";
  EXPECT_TRUE(diag.wait_for("вывод звука: ")) << "playback did not report the lost server";
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(player.push(Bytes(60, 1)));
}

TEST(PulseSound, SilentServerIsGivenUp) {
  // A socket that accepts connections but never answers: the playback thread gives up on it and
  // ends, so packets are refused instead of piling up.
  tav_test::TempDir dir;
  const auto path = (dir.path() / "native").string();
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
  setenv("PULSE_COOKIE", (dir.path() / "cookie").c_str(), 1);
  setenv("PULSE_CLIENTCONFIG", (dir.path() / "client.conf").c_str(), 1);

  auto player = Player::start();
  EXPECT_TRUE(player.push(Bytes(60, 1)));
  bool refused = false;
  for (auto until = Clock::now() + 30s; !refused && Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    refused = !player.push(Bytes(60, 1));
  }
  EXPECT_TRUE(refused);
  close(fd);
}

}  // namespace
}  // namespace tav_engine::audio
