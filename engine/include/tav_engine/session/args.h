#pragma once
// Everything one session attempt is given, and the slot for its result.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tav_engine/session/ui_event.h"

namespace tav_engine {

using Instant = std::chrono::steady_clock::time_point;
using PublicKey = std::array<uint8_t, 32>;

// "No limit" for Args::time_limit. Deadlines are computed with `deadline_after`, which saturates,
// so this value never overflows the clock's arithmetic.
inline constexpr uint64_t NO_LIMIT = 4'611'686'018'427'387'903ull;

// start + seconds, saturated at the latest representable instant.
Instant deadline_after(Instant start, uint64_t seconds);
// Same on the microsecond clock of common::now_us.
uint64_t deadline_after_us(uint64_t start_us, uint64_t seconds);

// Rate-control mode of an attempt.
enum class Cc : uint8_t { Own = 0, Stack = 1, Off = 2 };
const char* cc_name(Cc cc);

// The operator of a lost approved session, let in again without approval until the deadline.
struct Remembered {
  PublicKey key{};
  Instant deadline{};
};

struct Outcome {
  std::optional<PublicKey> operator_key;
  bool approved = false;
  bool lost = false;
  bool given_up = false;
};

// Shared between run() and the façade; read and written only under its mutex.
struct OutcomeSlot {
  Outcome get() {
    std::lock_guard lock(mu);
    return value;
  }
  template <class F>
  void update(F&& f) {
    std::lock_guard lock(mu);
    f(value);
  }
  std::mutex mu;
  Outcome value;
};

// The host's current access code, shared between the service and a waiting attempt, so that a
// renewal while the attempt waits is the code the attempt checks.
class CodeCell {
 public:
  explicit CodeCell(std::string code = {}) : code_(std::move(code)) {}
  std::string get() const {
    std::lock_guard lock(mu_);
    return code_;
  }
  void set(std::string code) {
    std::lock_guard lock(mu_);
    code_ = std::move(code);
  }

 private:
  mutable std::mutex mu_;
  std::string code_;
};

// The built-in signalling URL used when TAV_SERVER is not set.
inline constexpr const char* BUILTIN_SERVER = "wss://signal.tavro.ru/ws";

struct Args {
  std::string id;
  std::string server;
  std::optional<std::string> code;
  // Host: when set, the access code is read from here at the moment it is checked (it wins over
  // `code`, which then only records the code the attempt began with).
  std::shared_ptr<CodeCell> live_code;
  std::optional<std::string> identity_dir;
  std::chrono::microseconds connect_timeout = std::chrono::seconds(20);
  std::optional<Remembered> remembered;
  uint64_t time_limit = 300;
  unsigned max_width = 1920;
  uint64_t max_bitrate = 6'000'000;
  double narrow_mbps = 0;
  double loss_percent = 0;
  uint64_t video_reorder = 12;
  double keyframe_every = 0;
  UiCallback ui;
  std::shared_ptr<OutcomeSlot> outcome;
  uint32_t fps = 60;
  bool operator_role = false;  // true = operator, false = host
  bool relay_only = false;
  bool no_turn = false;
  bool synthetic = false;
  bool fixed_width = false;
  bool viewer = false;
  bool no_audio = false;
  bool clipboard_allowed = false;
  Cc cc = Cc::Own;
};

// Defaults for the role (true = operator); reads TAV_SERVER and TAV_NO_TURN at every call.
Args base_args(bool operator_role);

}  // namespace tav_engine
