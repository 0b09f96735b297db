// The TURN credentials that tav-signal hands out are accepted by a coturn that shares its secret,
// and refused by one that does not.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/coturn.h"
#include "support/signal_server.h"
#include "tav_engine/identity/keys.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/turn/client.h"

using namespace tav_engine;
using namespace tav_engine::signal;
using namespace std::chrono_literals;

namespace {

// Waits up to 10 s for the next signal; a timeout becomes Sig::Closed, so the callers'
// holds_alternative checks fail and return an empty list instead of blocking.
Sig next(Receiver<Sig>& rx) {
  auto s = rx.recv_for(10s);
  return s ? std::move(*s) : Sig{Sig::Closed{}};
}

// The ICE list of one pairing of a freshly registered host with an operator.
std::vector<IceServer> session_ice(const std::string& url) {
  // Each client's callback pushes its signals into a channel, so the steps below can read them in
  // order with a time limit.
  auto [htx, hrx] = make_chan<Sig>();
  auto [otx, orx] = make_chan<Sig>();
  auto host = SignalClient::connect(url, [htx = htx](Sig s) { htx.send(std::move(s)); });
  if (!host) return {};
  // Registers the host under "777777777" with a new key, signing the text built from the server's
  // challenge nonce and that id; any unexpected answer returns an empty list, which the size
  // assertion then reports.
  auto key = identity::new_key();
  auto ch = next(hrx);
  if (!std::holds_alternative<Sig::Challenge>(ch.v)) return {};
  const auto& nonce = std::get<Sig::Challenge>(ch.v).nonce;
  host->send(register_msg("777777777", key.public_key().b64(),
                          identity::sig_b64(key, identity::register_text(nonce, "777777777"))));
  if (!std::holds_alternative<Sig::Registered>(next(hrx).v)) return {};
  // The operator must also receive its Challenge before it sends connect for the same id; the
  // Session answer that follows carries the ICE list.
  auto op = SignalClient::connect(url, [otx = otx](Sig s) { otx.send(std::move(s)); });
  if (!op || !std::holds_alternative<Sig::Challenge>(next(orx).v)) return {};
  op->send(connect_msg("777777777"));
  auto s = next(orx);
  auto* session = std::get_if<Sig::Session>(&s.v);
  return session ? session->ice : std::vector<IceServer>{};
}

}  // namespace

TEST(TavSignalTurn, CoturnChecksTheHandedOutCredentials) {
  // Coturn keeps one secret for both cases; only the signal server's secret varies, so only the
  // "same secret" case may allocate.
  auto coturn = tav_test::Coturn::start({.auth_secret = "shared-turn-secret"});
  ASSERT_TRUE(coturn) << "coturn did not start";
  std::string relay = "127.0.0.1:" + std::to_string(coturn->port());
  struct Case {
    const char* what;
    std::string secret;
    bool accepted;
  } cases[] = {
      {"same secret", "shared-turn-secret", true},
      {"other secret", "another-secret", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new signal server for each case, so each case's credentials are derived from that case's
    // secret.
    auto server = tav_test::SignalServer::start({.turn_secret = c.secret, .turn = relay});
    ASSERT_TRUE(server);
    auto ice = session_ice(server->ws_url());
    ASSERT_EQ(ice.size(), 1u);
    ASSERT_EQ(ice[0].urls, std::vector<std::string>{"turn:" + relay + "?transport=udp"});
    // The zeroed sockaddr_in binds to any address with port 0, so the kernel picks a free port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    // Absent username or credential are passed as empty strings, so allocate still runs and its
    // result is compared.
    auto alloc = turn::TurnClient::allocate(fd, *tav_rtc::Addr::parse(relay), ice[0].username.value_or(""),
                                            ice[0].credential.value_or(""));
    // On a mismatch, the message shows the allocate error (or "allocated") followed by coturn's
    // log.
    EXPECT_EQ(alloc.has_value(), c.accepted) << (alloc ? "allocated" : alloc.error()) << "\n"
                                             << coturn->log();
    ::close(fd);
  }
}
