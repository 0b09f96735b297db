#pragma once
// The one kind of input of a session attempt: every thread and callback that has something for
// the session posts an Ev into the attempt's channel; only the session loop receives.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tav_engine/chan.h"
#include "tav_engine/clipboard/clip.h"
#include "tav_engine/common/bytes.h"
#include "tav_engine/common/media.h"
#include "tav_engine/input/remote_input.h"
#include "tav_engine/session/transfer.h"
#include "tav_engine/signal/sig.h"
#include "tav_rtc/addr.h"

namespace tav_engine {

struct Ev {
  struct Udp {
    Bytes data;
    tav_rtc::Addr source;
  };
  struct Sig {
    signal::Sig sig;
  };
  struct Frame {
    common::EncodedFrame frame;
  };
  struct Input {
    input::RemoteInput input;
  };
  // The local end of the session: by the user unless `reason` says why.
  struct Close {
    std::string reason;
  };
  struct Audio {
    Bytes packet;
    uint64_t ts = 0;
  };
  struct Approve {
    bool grant = false;
  };
  struct Rights {
    bool control = false, clipboard = false, files = false;
  };
  struct SendFiles {
    std::vector<std::filesystem::path> paths;
  };
  struct Quality {
    uint8_t mode = 0;
  };
  struct Monitor {
    uint8_t index = 0;
  };
  struct Combo {
    std::string id;
  };
  struct CancelTransfers {};
  struct SaveOffer {
    std::filesystem::path folder;
  };
  struct TakeImage {};
  struct ListOffer {
    uint32_t offer = 0;
    Sender<std::vector<std::pair<std::string, uint64_t>>> reply;
  };
  // A paste stream pulls one file of the peer's offer. `token` names the stream: its cancel stops
  // only its own pull, also when another stream reads the same file.
  struct PullStream {
    uint32_t offer = 0;
    uint32_t index = 0;
    Sender<StreamMsg> reply;
    uint64_t token = 0;
  };
  struct CancelPull {
    uint32_t offer = 0;
    uint32_t index = 0;
    uint64_t token = 0;
  };
  struct Clip {
    clipboard::Clip clip;
  };
  // The session's disk queue has results for received files.
  struct Disk {};

  std::variant<Udp, Sig, Frame, Input, Close, Audio, Approve, Rights, SendFiles, Quality, Monitor, Combo,
               CancelTransfers, SaveOffer, TakeImage, ListOffer, PullStream, CancelPull, Clip, Disk>
      v;
};

using EvSender = Sender<Ev>;
using EvReceiver = Receiver<Ev>;

}  // namespace tav_engine
