// What the other side of a session sends on the data channels, as the host and as the operator sees
// it, before admission and after it. The first byte picks the role and the stage; every chunk after
// it is one binary channel message. Nothing here reaches a screen, a sound device or the user's
// folders: the harness runs without a display and with a throw-away data folder, and what the peer
// manages to save there is removed again.
//
// Making a session is slow, so while fuzzing (TAV_FUZZING) a session of each role and stage serves
// many inputs in turn, until it ends or has served 64 of them. The replay makes a fresh session for
// every input, so that a saved input shows its fault on its own. Every session presents one
// certificate, made once: making one was the larger part of making a session.
#include <cstdlib>
#include <filesystem>

#include "input.h"
#include "peer.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"

using namespace tav_engine;

namespace {

namespace fs = std::filesystem;

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("tav-fuzz-session-" + std::to_string(::getpid()));
  Setup() {
    ::unsetenv("DISPLAY");
    ::unsetenv("PULSE_SERVER");
    fs::create_directories(dir);
    ::setenv("TAV_DATA_DIR", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
  }
  ~Setup() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Files the peer sent end up in the folder; they go, the folder stays.
  void sweep() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  }
};

// The other end of the connection: its certificate, its offer and its identity key, made once; and
// the certificate our sides present.
struct Other {
  tav_rtc::Rtc rtc;
  std::string offer;
  identity::SigningKey key = identity::new_key();
  tav_rtc::Config ours;

  Other() : rtc(std::move(*tav_rtc::Rtc::create({}, std::chrono::steady_clock::now()))) {
    auto o = rtc.create_offer(tav_rtc::default_offer_spec());
    if (!o) std::abort();
    offer = o->sdp;
    ours.certificate = tav_rtc::Rtc::create({}, std::chrono::steady_clock::now())->certificate();
  }
};

struct Side {
  Args args;
  std::optional<UdpSocket> socket;
  std::unique_ptr<Peer> peer;
  int served = 0;

  Side(bool operator_role, const Other& other) : args(base_args(operator_role)) {
    args.code = "123456";
    args.ui = [](UiEvent) {};
    auto now = std::chrono::steady_clock::now();
    auto mine = tav_rtc::Rtc::create(other.ours, now);
    if (!mine->accept_offer(other.offer)) std::abort();
    socket.emplace(std::move(*UdpSocket::bind_any()));
    auto [tx, rx] = make_chan<Ev>();
    std::optional<identity::SigningKey> host_key;
    if (!operator_role) host_key = identity::new_key();
    peer = std::make_unique<Peer>(PeerInit{args,
                                           "s1",
                                           "собеседник",
                                           now,
                                           std::move(*mine),
                                           signal::SignalClient::to_queue({}),
                                           *socket,
                                           {},
                                           std::nullopt,
                                           std::move(host_key),
                                           std::nullopt,
                                           tx});
  }
  void send(const Bytes& msg) { peer->on_message(0, msg); }

  // The operator's hello, signed for this connection, and the right code; then the host approves.
  void admit_operator(const Other& other) {
    auto b =
        identity::binding("s1", other.rtc.fingerprints().local.digest, peer->rtc.fingerprints().local.digest);
    common::Json j = {{"cert", ""},
                      {"device", "ноутбук"},
                      {"key", other.key.public_key().b64()},
                      {"sig", identity::sig_b64(other.key, *b)}};
    send(make_msg(MsgTag::OperatorHello, as_bytes(common::json_dump(j))));
    send(make_msg(MsgTag::AccessCode, as_bytes(std::string("123456"))));
    peer->approve(true);
    if (!peer->approved) std::abort();
    peer->start_admitted();  // as the session loop does on its next turn
  }
};

std::unique_ptr<Side> make_side(uint8_t mode, const Other& other) {
  auto side = std::make_unique<Side>(mode & 1, other);
  if (mode & 2) {
    if (mode & 1)
      side->send(make_msg(MsgTag::Verdict, std::vector<uint8_t>{static_cast<uint8_t>(Verdict::Approved)}));
    else
      side->admit_operator(other);
  }
  return side;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  static Other other;
  static std::unique_ptr<Side> sides[4];
  tav_fuzz::Input in(data, size);
  const uint8_t mode = in.byte() & 3;
  auto& side = sides[mode];
  if (!side) side = make_side(mode, other);
  while (!in.empty()) {
    auto msg = in.chunk();
    if (!msg.empty()) side->peer->on_message(0, msg);
  }
  side->peer->ending.check(UINT64_MAX);
#ifdef TAV_FUZZING
  constexpr int kServes = 64;
#else
  constexpr int kServes = 1;
#endif
  if (side->peer->ending.stop() || ++side->served >= kServes) {
    side.reset();
    setup.sweep();
  }
  return 0;
}
