#pragma once
// The host side: runs host attempts one after another for the life of the process and takes the
// user's commands for the running attempt.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tav_engine/service/hooks.h"
#include "tav_engine/session/args.h"
#include "tav_engine/session/ui_event.h"

namespace tav_engine::service {

class HostService {
 public:
  // Starts the host service thread (detached, it runs for the life of the process).
  static HostService start_with(std::string id, bool synthetic, bool no_audio, UiCallback ui);
  static HostService start_with_hooks(std::string id, bool synthetic, bool no_audio, UiCallback ui,
                                      Hooks hooks);

  void disconnect();
  void approve(bool grant);
  void set_rights(bool control, bool clipboard, bool files);
  void send_files(std::vector<std::filesystem::path> paths);
  void save_offer(std::filesystem::path folder);
  void take_image();
  void cancel_transfers();

  std::string code() const;
  std::string renew_code();

 private:
  std::shared_ptr<CodeCell> code_;
  std::shared_ptr<EvSlot> tx_;
};

}  // namespace tav_engine::service
