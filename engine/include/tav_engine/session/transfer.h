#pragma once
// What the user sees of file and clipboard transfers and offers.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tav_engine/chan.h"
#include "tav_engine/common/bytes.h"

namespace tav_engine {

struct TransferState {
  struct Running {};
  struct Done {
    std::optional<std::filesystem::path> path;
  };
  struct Failed {
    std::string reason;
  };
  std::variant<Running, Done, Failed> v;
};

struct Transfer {
  std::string name;
  TransferState state;
  uint64_t done = 0;
  uint64_t total = 0;
  uint32_t left = 0;
  bool incoming = false;
};

struct OfferKind {
  struct Files {
    uint32_t count = 0;
  };
  struct Image {};
  std::variant<Files, Image> v;
};

// One message to a paste stream.
struct StreamMsg {
  struct Data {
    Bytes bytes;
  };
  struct End {};
  struct Failed {};
  std::variant<Data, End, Failed> v;
};

// A paste stream's queue is bounded by the bytes it holds.
template <>
struct ChanWeight<StreamMsg> {
  static size_t of(const StreamMsg& m) {
    auto* d = std::get_if<StreamMsg::Data>(&m.v);
    return d ? d->bytes.size() : 0;
  }
};

}  // namespace tav_engine
