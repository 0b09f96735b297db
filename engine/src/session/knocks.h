#pragma once
// The host's side of the proof of the code before a pairing. Operators open tries ("knocks")
// through the server; the host answers each with its share and decides it by the operator's MAC.
// A stranger's knock costs a hash to the group and two scalar multiplications, and a place among
// at most kOpen open tries for at most kProofTime. Only a MAC tests a code: a try whose MAC has not
// come in time, one that gave way to newer tries and one whose share is unusable end void, counted
// against nobody; its operator may simply try again. An operator who knows the code proves it
// within a round trip. Nothing here holds the host's one attempt: only a right proof does that.
//
// The server keeps one open try per source and host, gives way by its own rule, and says which try
// it gave up ("knock_gone"), so the places here follow its. With a server that does not say so,
// tries it gave up stay here until their time runs out; when every place is taken, the source
// holding the most open tries then gives way first (its oldest try), else the oldest try of all:
// a source that knocks again and again pushes out only its own stale tries.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tav_engine/common/json.h"
#include "tav_engine/identity/code_proof.h"
#include "tav_engine/session/args.h"
#include "tav_engine/signal/client.h"
#include "tav_engine/signal/messages.h"
#include "tav_engine/signal/sig.h"

namespace tav_engine {

class KnockDesk {
 public:
  // As many as the server keeps open per host: thousands of addresses each holding a try find a
  // place, and one more still outlives any operator's round trip.
  static constexpr size_t kOpen = 4096;
  static constexpr std::chrono::seconds kProofTime{8};

  explicit KnockDesk(std::string host_id) : host_id_(std::move(host_id)) {}
  // The server reaches the host under this ID (operators prove the code with it).
  void reached_as(std::string id) { host_id_ = std::move(id); }

  // The answer to a knock: the host's share, or "busy" when `busy` is set;
  // null for a share that is no valid group element, whose try ends void (`verdicts`).
  common::Json on_knock(const signal::Sig::Knock& k, const std::string& code,
                        std::optional<signal::Busy> busy, Instant now);

  struct Verdict {
    std::string sid;
    bool right = false;
    bool guess = true;    // false: the try ended void, no code was tested
    std::string tag;      // the operator's source
    std::string confirm;  // right: the host's MAC, Base64
  };
  // The operator's MAC for an open try decides and closes it; nothing for a try not open here.
  std::optional<Verdict> on_proof(const signal::Sig::KnockProof& p);
  // The server gave up the try: its place is free, with no verdict to report.
  void gone(const signal::Sig::KnockGone& g);
  // Tries that ended void (a bad share, no MAC in time, gave way); taken once.
  std::vector<Verdict> verdicts(Instant now);
  std::optional<Instant> next_deadline() const;

 private:
  struct Try {
    identity::CodeProof proof;
    std::string tag;
    Instant until;
  };
  using Open = std::unordered_map<std::string, Try>;
  void close(Open::iterator it);
  void give_way();

  std::string host_id_;
  Open open_;
  std::set<std::pair<Instant, std::string>> by_time_;  // (until, sid) of every open try
  std::unordered_map<std::string, size_t> tag_tries_;  // open tries per source
  std::vector<Verdict> decided_;
};

// Tells the server each verdict, and the application each wrong code (never a void try).
void report_verdicts(const std::vector<KnockDesk::Verdict>& verdicts, const signal::SignalClient& sig,
                     const UiCallback& ui);

}  // namespace tav_engine
