#pragma once
// The host's side of the proof of the code before a pairing. Operators open tries ("knocks")
// through the server; the host answers each with its share and decides it by the operator's MAC.
// A stranger's knock costs a hash to the group and two scalar multiplications, and a place among
// at most kOpen open tries for at most kProofTime. Only a MAC tests a code: a try whose MAC has not
// come in time, one that gave way to newer tries (when every place is taken the oldest goes) and
// one whose share is unusable end void, counted against nobody; its operator may simply try again.
// An operator who knows the code proves it within a round trip. Nothing here holds the host's one
// attempt: only a right proof does that.
#include <chrono>
#include <map>
#include <optional>
#include <string>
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
  static constexpr size_t kOpen = 64;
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
  // Tries that ended void (a bad share, no MAC in time, gave way); taken once.
  std::vector<Verdict> verdicts(Instant now);
  std::optional<Instant> next_deadline() const;

 private:
  struct Try {
    identity::CodeProof proof;
    std::string tag;
    Instant until;
  };
  std::string host_id_;
  std::map<std::string, Try> open_;
  std::vector<Verdict> decided_;
};

// Tells the server each verdict, and the application each wrong code (never a void try).
void report_verdicts(const std::vector<KnockDesk::Verdict>& verdicts, const signal::SignalClient& sig,
                     const UiCallback& ui);

}  // namespace tav_engine
