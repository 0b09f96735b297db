#pragma once
// The signalling vocabulary on the wire: reading the server's messages and building the ones the
// program sends. Every message is one JSON object in one text frame, tagged by its member "t".
#include <string>
#include <string_view>

#include "tav_engine/common/json.h"
#include "tav_engine/result.h"
#include "tav_engine/signal/sig.h"

namespace tav_engine::signal {

// Reads the complete text of one frame. Other members are ignored; a duplicated member, a missing
// required field or a field of another JSON type makes the frame unreadable (the error text says
// why). `Closed` is never read from the wire.
Result<Sig> read_sig(std::string_view text);

// The server's side of the vocabulary, for the signalling server and for tests: the JSON object
// of one message (`Closed` has none and gives null).
common::Json sig_json(const Sig& sig);

// The messages the program sends. Values are taken as they are, without trimming.
// `knocks`: the host takes proofs of the code before a pairing ("knocks") and is told of tries the
// server gave up ("knock_gone"); `share`: the operator's
// share of that proof, Base64, or empty when it has no code to prove.
common::Json register_msg(std::string_view id, std::string_view key_b64, std::string_view sig_b64,
                          bool knocks = false);
common::Json connect_msg(std::string_view id, std::string_view cert, std::string_view sig_b64,
                         std::string_view share = {});
common::Json connect_msg(std::string_view id, std::string_view share = {});  // without identity

// The proof of the code, host and operator to the server. The host answers a knock with its share,
// or says why it cannot take one now.
enum class Busy : uint8_t { Pairing, Session };
common::Json knock_share_msg(std::string_view sid, std::string_view share);
common::Json knock_busy_msg(std::string_view sid, Busy why);
common::Json knock_proof_msg(std::string_view sid, std::string_view mac);
// Host: the verdict on a code shown in try or pairing `sid` (a knock's proof, or the code in the
// data channel); with a right proof also the host's own MAC for the operator. `guess` false: the
// try ended without testing any code (no proof in time, it gave way, or its share was unusable),
// so it counts against nobody.
common::Json tried_msg(std::string_view sid, bool right, std::string_view confirm = {}, bool guess = true);
// Host: what holds it now (a request on screen or a running session).
common::Json status_msg(Busy state);
common::Json signal_msg(std::string_view sid, common::Json data);
common::Json bye_msg(std::string_view sid, bool final);

// The compact wire text of a message: no blanks, members sorted by name, non-ASCII as UTF-8.
std::string wire_text(const common::Json& msg);

}  // namespace tav_engine::signal
