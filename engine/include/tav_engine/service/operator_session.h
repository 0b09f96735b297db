#pragma once
// One operator session: retries within a reconnect window, opens the viewer on the first start and
// reports exactly one Ended.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tav_engine/service/hooks.h"
#include "tav_engine/session/ui_event.h"

namespace tav_engine {
// The last quality mode the user chose; sent to the host after each approval when not 0.
inline std::atomic<uint8_t> QUALITY{0};
}  // namespace tav_engine

namespace tav_engine::service {

class OperatorSession {
 public:
  void save_offer(std::filesystem::path folder);
  void send_files(std::vector<std::filesystem::path> paths);
  void take_image();
  void set_monitor(uint8_t index);
  void set_quality(uint8_t mode);
  void cancel_transfers();
  void press_special_key(std::string id);
  void close();

 private:
  friend OperatorSession connect_with_hooks(std::string, std::string, UiCallback, std::function<void()>,
                                            Hooks);
  std::shared_ptr<EvSlot> tx_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

// Starts the operator session thread (detached) for the host ID and code the user typed.
OperatorSession connect(std::string id, std::string code, UiCallback ui,
                        std::function<void()> run_on_ui = {});
OperatorSession connect_with_hooks(std::string id, std::string code, UiCallback ui,
                                   std::function<void()> run_on_ui, Hooks hooks);

// The session's end when the viewer window was taken away because it stopped answering (the
// watchdog gave the operator the keyboard back): the window is gone, and with it the session.
inline constexpr const char* kViewerUnresponsive = "окно просмотра не отвечало — сеанс остановлен";

// Sets `closed`, then sends Ev::Close into the running attempt, with why when it was not the user.
void close_session(const std::shared_ptr<EvSlot>& tx, const std::shared_ptr<std::atomic<bool>>& closed,
                   std::string reason = {});

}  // namespace tav_engine::service
