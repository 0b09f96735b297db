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
common::Json register_msg(std::string_view id, std::string_view key_b64, std::string_view sig_b64);
common::Json connect_msg(std::string_view id, std::string_view cert, std::string_view sig_b64);
common::Json connect_msg(std::string_view id);  // an operator without identity
common::Json signal_msg(std::string_view sid, common::Json data);
common::Json bye_msg(std::string_view sid, bool final);

// The compact wire text of a message: no blanks, members sorted by name, non-ASCII as UTF-8.
std::string wire_text(const common::Json& msg);

}  // namespace tav_engine::signal
