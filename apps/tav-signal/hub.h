#pragma once
// What the signalling server says and decides, apart from sockets: the challenge of every new
// connection, host registrations checked against their signatures and bound to the first key per
// host ID (a host whose ID belongs to another key is given a free ID of its own), operators'
// connection requests (and passes where required), the pairing of an
// operator with the host it asks for (as often as the pairing limits allow), and the relay of
// "signal" and "bye" within a pairing.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pairing_limits.h"
#include "settings.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"

namespace tav_signal {

using ConnId = uint64_t;

// The transport beneath: text frames to one connection, and the order to close one.
class HubIo {
 public:
  virtual ~HubIo() = default;
  virtual void send_text(ConnId to, std::string text) = 0;
  // Closes after the frames already queued for it (never re-enters the hub synchronously).
  virtual void close(ConnId who) = 0;
};

class Hub {
 public:
  Hub(const Settings& settings, HubIo& io);

  // `source`: the client's address as the pairing limits count it (`source_key`).
  void opened(ConnId c, std::string source);
  void message(ConnId c, std::string_view text);
  void closed(ConnId c);

  size_t online_hosts() const { return online_.size(); }
  // Whether the connection has registered as a host or asked for one.
  bool engaged(ConnId c) const {
    auto it = clients_.find(c);
    return it != clients_.end() && (it->second.role != Role::None || it->second.paired);
  }

 private:
  enum class Role { None, Host, Operator };
  struct Client {
    std::string nonce;
    Role role = Role::None;
    std::string id;  // host: its own ID; operator: the host asked for
    std::string sid;
    ConnId peer = 0;
    bool paired = false;  // stays true after the peer has left: one pairing per connection
    std::string source;
    bool unanswered = false;  // operator: paired, and the host has not answered its offer yet
  };

  void on_register(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_connect(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_relay(ConnId c, Client& cl, const tav_engine::common::Json& msg, std::string_view text);
  void answered(Client& op);
  void error(ConnId c, std::string_view text);
  void bind(const std::string& id, const tav_engine::identity::PublicKey& key);
  // The ID a host with `key` is reached under when the ID it asked for belongs to another key: the
  // one already bound to this key, or a free one bound to it now.
  std::string own_id(const tav_engine::identity::PublicKey& key);
  void load_bindings();

  const Settings& settings_;
  HubIo& io_;
  std::unordered_map<ConnId, Client> clients_;
  std::unordered_map<std::string, ConnId> online_;  // host ID -> its waiting connection
  std::unordered_map<std::string, tav_engine::identity::PublicKey> bound_;  // host ID -> first key
  std::unordered_map<std::string, std::string> by_key_;  // key Base64 -> the first ID bound to it
  PairingLimits limits_;
};

}  // namespace tav_signal
