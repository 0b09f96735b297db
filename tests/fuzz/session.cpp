// What the other side of a session sends on the data channels, as the host and as the operator sees
// it, before admission and after it. The first byte picks the role and the stage; every chunk after
// it is one binary channel message. Nothing here reaches a screen, a sound device or the user's
// folders: the harness runs without a display and with a throw-away data folder.
#include <cstdlib>
#include <filesystem>

#include "input.h"
#include "peer.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"

using namespace tav_engine;

namespace {

struct Setup {
  Setup() {
    ::unsetenv("DISPLAY");
    ::unsetenv("PULSE_SERVER");
    auto dir = std::filesystem::temp_directory_path() / ("tav-fuzz-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TAV_DATA_DIR", dir.c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
  }
};

struct Side {
  Args args;
  std::optional<UdpSocket> socket;
  std::optional<tav_rtc::Rtc> other;
  identity::SigningKey other_key = identity::new_key();
  std::unique_ptr<Peer> peer;

  explicit Side(bool operator_role) : args(base_args(operator_role)) {
    args.code = "123456";
    args.ui = [](UiEvent) {};
    auto now = std::chrono::steady_clock::now();
    other.emplace(std::move(*tav_rtc::Rtc::create({}, now)));
    auto mine = tav_rtc::Rtc::create({}, now);
    auto offer = other->create_offer(tav_rtc::default_offer_spec());
    if (!mine->accept_offer(offer->sdp)) std::abort();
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
  void admit_operator() {
    auto b =
        identity::binding("s1", other->fingerprints().local.digest, peer->rtc.fingerprints().local.digest);
    common::Json j = {{"cert", ""},
                      {"device", "ноутбук"},
                      {"key", other_key.public_key().b64()},
                      {"sig", identity::sig_b64(other_key, *b)}};
    send(make_msg(MsgTag::OperatorHello, as_bytes(common::json_dump(j))));
    send(make_msg(MsgTag::AccessCode, as_bytes(std::string("123456"))));
    peer->approve(true);
    if (!peer->approved) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  tav_fuzz::Input in(data, size);
  const uint8_t mode = in.byte();
  Side side(mode & 1);
  if (mode & 2) {
    if (mode & 1)
      side.send(make_msg(MsgTag::Verdict, std::vector<uint8_t>{static_cast<uint8_t>(Verdict::Approved)}));
    else
      side.admit_operator();
  }
  while (!in.empty()) {
    auto msg = in.chunk();
    if (!msg.empty()) side.peer->on_message(0, msg);
  }
  side.peer->ending.check(UINT64_MAX);
  return 0;
}
