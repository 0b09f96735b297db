#pragma once
// What the signalling server says and decides, apart from sockets: the challenge of every new
// connection, host registrations checked against their signatures and bound to the first key per
// host ID (a host whose ID belongs to another key is given a free ID of its own), operators'
// connection requests (and passes where required), the pairing of an operator with the host it
// asks for (as often as the pairing limits allow), and the relay of "signal" and "bye" within a
// pairing.
//
// Proof of the code first: an operator that brings a share of the code proof, asking a host that
// takes them, is not paired at once. The hub passes a "knock" to the host (even while the host
// holds a pairing whose operator has not shown the code yet), the host's share back, and the
// operator's MAC to the host; the host's verdict decides. A right proof pairs the two, or, when
// the host first has to end its current attempt, holds the operator for the host's next
// registration, before anyone else (a pairing whose operator has shown no right code is ended for
// it at once). A wrong one is told to the operator and counted against its source (`WrongCodes`),
// as are wrong codes the host reports from the data channel, also when the verdict comes after the
// guesser has gone (`LateVerdicts`). Only those are guesses: a try that gave way, ran out of time,
// brought a malformed share or was open at a host whose connection ended tested no code and counts
// for nothing ("knock_void" to its operator; "knock_gone" to a host that takes it).
//
// One address takes no more than its share: hosts registered at once, and new IDs; one network no
// more than its share of new IDs (`Bindings`).
// Bindings and wrong-code records outlive a restart in the server's file (`Keeping`).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings.h"
#include "keeping.h"
#include "late_verdicts.h"
#include "networks.h"
#include "open_tries.h"
#include "pairing_limits.h"
#include "places.h"
#include "settings.h"
#include "tav_engine/common/json.h"
#include "tav_engine/identity/keys.h"
#include "wait_line.h"
#include "wrong_codes.h"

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
  // Tries open at one host at a time; each costs the host a hash and two scalar multiplications and
  // about a kilobyte (`bench/pairing`). A source holds one try per host, so thousands of addresses each find
  // a place; beyond that the network holding the most gives way (`OpenTries`), and at the pace each address
  // is allowed (one try in 3 s) a try from many networks still lives over a second, far longer than an
  // operator who knows the code needs for its proof. As many as the host keeps.
  static constexpr size_t kOpenTriesPerHost = 4096;

  Hub(const Settings& settings, HubIo& io);

  // Reads the server's file and keeps it locked (when the settings name one).
  tav_engine::Result<void> open_store();
  // Writes the whole file now, if anything is not in it yet (at the end, and for tests).
  void flush();
  // Readable when journal appends have reached the disk (-1 without a file): `store_synced` then
  // tells the hosts whose new IDs waited for it.
  int store_fd() const { return keeping_.sync_fd(); }
  void store_synced();

  // `source`: the client's address as the pairing limits count it (`source_key`).
  void opened(ConnId c, std::string source);
  void message(ConnId c, std::string_view text);
  void closed(ConnId c);

  // Time-outs of tries, held operators and unanswered pairings; called about once a second.
  void tick();

  size_t online_hosts() const { return online_.size(); }
  // Whether the connection has registered as a host or asked for one.
  bool engaged(ConnId c) const {
    auto it = clients_.find(c);
    return it != clients_.end() && (it->second.role != Role::None || it->second.paired);
  }
  // What the connection is doing, for who gives way when the server's places run out (`Places`):
  // a registered host; waiting for others (its try at the host, its pairing, the host's next
  // registration, its own registration reaching the disk); or owing its next step.
  Places::Standing standing(ConnId c) const;

 private:
  using Clock = PairingLimits::Clock;
  enum class Role { None, Host, Operator };
  struct Client {
    std::string nonce;
    Role role = Role::None;
    std::string id;  // host: its own ID; operator: the host asked for
    std::string sid;
    ConnId peer = 0;
    bool paired = false;  // stays true after the peer has left: one pairing per connection
    std::string source;
    std::string label;        // operator: how the host is told its name
    std::string host_source;  // operator: the address its host registered from
    bool unanswered = false;  // operator: paired, and the host has not answered its offer yet
    Clock::time_point paired_at{};
    // Host.
    bool knocks = false;      // takes proofs of the code
    bool told_gone = false;   // takes "knock_gone" for tries given up without its verdict
    bool in_session = false;  // said that a session runs
    OpenTries tries;          // knocks passed to it and not yet decided
    // Operator with a proof of the code.
    std::string share;
    ConnId try_host = 0;  // while its try is open
    std::string try_sid;
    Clock::time_point try_until{};
    uint64_t try_seq = 0;       // tries in the order they were opened
    std::string try_network;    // its source's network, by which tries give way
    bool share_passed = false;  // the host's share went to it: its MAC is awaited
    bool proof_sent = false;    // its MAC went to the host: the try is a guess now
    bool held = false;          // proven, waiting for the host's next registration
    // Paired: the host's verdict on its code was counted, or is awaited in `late_`.
    bool decided = false;
    bool code_right = false;  // the host reported the right code from it
    // Asked for a host between two of its attempts: its "connect", until the host registers again.
    std::optional<tav_engine::common::Json> waiting_msg;
    Clock::time_point waiting_until{};
    std::string confirm;
    // Host: registered under a new ID that is on its way to the disk; told once it is there.
    bool registering = false;
  };

  void on_register(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_connect(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_relay(ConnId c, Client& cl, const tav_engine::common::Json& msg, std::string_view text);
  void on_knock_answer(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_knock_proof(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_tried(ConnId c, Client& cl, const tav_engine::common::Json& msg);
  void on_status(Client& cl, const tav_engine::common::Json& msg);
  void knock(ConnId c, Client& cl, ConnId host, Client& h);
  void give_way(Client& h);
  void went_away(const std::string& id, ConnId host);
  void take_waiting(const std::string& id);
  std::optional<std::string> wait_in_line(ConnId c, const Client& cl, const std::string& id);
  void leave_line(ConnId c, Client& cl);
  static bool brings_proof(const Client& cl);
  void pair(ConnId op, ConnId host, const std::string& sid, bool proven);
  // How a try ends: by the host's verdict; undecided, with the host told unless it knows already
  // (it answered "busy", or its connection is gone). A MAC already sent to the host is kept for
  // its late verdict unless the try was decided.
  enum class End { Decided, Undecided, HostKnows };
  void close_try(Client& op, End end = End::Undecided);
  void void_try(ConnId op, Client& o, End end);
  // `owner`: the address host `id` registered from.
  void count_verdict(const std::string& source, const std::string& id, const std::string& owner, bool right);
  void keep_for_late_verdict(const std::string& sid, const Client& op);
  void pairing_over(Client& op);
  void pairing_ended(Client& op);
  void end_pairing_for_proven(ConnId host, Client& h);
  std::string tag_of(const std::string& source) const;
  void error(ConnId c, std::string_view text);
  void set_role(Client& cl, Role role);

  const Settings& settings_;
  HubIo& io_;
  std::unordered_map<ConnId, Client> clients_;
  std::unordered_map<std::string, ConnId> online_;  // host ID -> its waiting connection
  Bindings bindings_;
  std::unordered_map<std::string, size_t> hosts_from_;  // source -> its host connections
  std::unordered_map<std::string, ConnId> tries_;       // open try's sid -> the operator
  std::unordered_map<std::string, ConnId> held_;        // host ID -> the proven operator it owes a pairing
  std::unordered_map<std::string, Clock::time_point> away_;  // host ID -> when its attempt ended
  std::unordered_map<std::string, WaitLine> waiting_;        // host ID -> operators waiting for it
  std::unordered_set<std::string> trying_;                   // "source host-ID" of every open try
  uint64_t tries_opened_ = 0;
  PairingLimits limits_;
  WrongCodes wrong_;
  LateVerdicts late_;
  Keeping keeping_;      // the file, its journal and what is forgotten
  std::string tag_key_;  // per run: source tags mean nothing outside it
};

}  // namespace tav_signal
