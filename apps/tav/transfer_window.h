#pragma once
// The shell's side of file transfers for both roles: the transfer record and its window, the
// per-session counts, offers, and files chosen in a dialog or dropped on a window.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.h"
#include "tav_engine/session/transfer.h"

namespace tav {

// {incoming, name, done, total, left, state, reason, path}.
Json transfer_record(const tav_engine::Transfer& item);

// The transfer window's left edge: 20 logical pixels inside the primary monitor's right edge.
double transfer_x(const std::optional<Monitor>& monitor);

// Which session reported a transfer: it decides where a new transfer window goes.
enum class TransferSide { host, operator_side };

// Remembers the record, with the count of files received while the window is up ("received"),
// opens the transfer window when it is missing and sends "transfer".
void on_transfer(App& app, tav_engine::Transfer item, TransferSide side);
// Counts a finished item as received or sent.
void count_transfer(Guarded<Counts>& counts, const tav_engine::TransferState& state, bool incoming);
// The peer withdrew its clipboard offer.
void on_offer_gone(App& app);
// "operator": the operator session (dropped without one); anything else: the host session.
void send_files_to(App& app, std::string_view side, std::vector<std::filesystem::path> paths);

// Page command bodies: a dialog, whose outcome is handled on the dialog's thread.
void pick_files(App& app, std::string side);
void take_offer(App& app);

}  // namespace tav
