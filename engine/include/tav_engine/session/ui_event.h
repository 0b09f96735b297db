#pragma once
// What the engine tells the application.
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "tav_engine/session/transfer.h"

namespace tav_engine {

struct UiEvent {
  struct Ready {
    std::string id;
  };
  struct Incoming {
    std::string name, device;
  };
  struct WrongCode {
    std::string source;  // the server's opaque tag of where the code came from; empty when unknown
  };
  struct Started {
    std::string name, device;
  };
  struct Ended {
    std::string reason;
  };
  struct Paused {
    uint64_t seconds = 0;
  };
  struct TransferUpdate {
    Transfer transfer;
  };
  struct MonitorEntry {
    uint64_t w = 0, h = 0;
    bool primary = false;
  };
  struct Monitors {
    std::vector<MonitorEntry> list;
    uint64_t current = 0;
  };
  struct SpecialKey {
    std::string id, label, hint;
  };
  struct SpecialKeys {
    std::vector<SpecialKey> keys;
  };
  struct Offer {
    OfferKind kind;
  };
  struct OfferGone {};
  struct Reconnecting {};

  std::variant<Ready, Incoming, WrongCode, Started, Ended, Paused, TransferUpdate, Monitors, SpecialKeys,
               Offer, OfferGone, Reconnecting>
      v;
};

// Where UiEvents go. Must be safe to call from any thread; an empty callback drops the event.
using UiCallback = std::function<void(UiEvent)>;

}  // namespace tav_engine
