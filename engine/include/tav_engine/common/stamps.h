#pragma once
// Points on the way of a picture from the host's screen to the operator's window where a
// benchmark takes the time. The program's own recorder does nothing; a benchmark build links one
// that keeps every stamp (bench/session/stage_recorder.cpp), so the program pays one empty call
// per point and picture.
#include <cstdint>

namespace tav_engine::common {

enum class Stamp : uint32_t {
  // Host, capture thread; the key is the capture time of the period (Tick's own value). Grab
  // stamps carry the key 0: they belong to the last Tick on their thread.
  Tick,
  Changes,  // the server said where the screen was drawn on
  Read,     // those rows are read
  Cursor,   // the cursor is read
  Compose,  // the changed rows are found and copied into the picture handed on
  Convert,  // the changed rows are converted for the encoder
  Staged,   // and handed to the encoder's picture
  Encoded,
  Rtp,  // value: the picture's RTP time stamp
  // Host, session loop; the key is the capture time.
  Dispatched,  // the loop took the encoded picture
  Written,     // its packets left for the socket (or the pacer)
  Paced,       // value: bytes the pacer held after writing it
  // Operator; the key is the RTP time stamp.
  Received,     // the whole picture is reassembled
  DecodeStart,  // the decoder thread took it
  Decoded,      // the decoder gave the picture out
  HandedOver,   // its copy for the window is made
  Taken,        // the window thread took it
  Converted,    // it is in the memory the server draws from
  Requested,    // the drawing requests are written
  Shown,        // the server answered the marker after them
};

// Records `value` (a time on now_us's clock, unless the point says otherwise) at point `s` for
// the picture `key`.
void stamp(Stamp s, uint64_t key, uint64_t value);

}  // namespace tav_engine::common
