// The session's side of the clipboard watcher: it starts with the admitted session, takes the
// peer's text onto the local clipboard and sends what is copied here.
#include "peer.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/text.h"

namespace tav_engine {

using common::diagf;

void Peer::start_clipboard() {
  if (!clipboard_allowed || clipboard) return;
  auto sink = [events = events](clipboard::Clip c) { events.send(Ev{Ev::Clip{std::move(c)}}); };
  if (auto sync = clipboard::ClipboardSync::start(std::move(sink))) clipboard.emplace(std::move(*sync));
}

bool Peer::to_clipboard(clipboard::Clip clip) {
  if (!clipboard) return false;
  clipboard->set(std::move(clip));
  return true;
}

void Peer::on_clip_text(std::span<const uint8_t> payload) {
  const std::string_view text = as_text(payload);
  if (!common::valid_utf8(text) || !clipboard) return;
  diagf("буфер обмена: получено {} байт", payload.size());
  to_clipboard(clipboard::Clip{clipboard::Clip::Text{std::string(text)}});
  offer_gone();  // the peer's earlier offer is no longer what its clipboard holds
}

void Peer::on_local_clip(clipboard::Clip clip) {
  if (!allow_clipboard) return;
  if (auto* t = std::get_if<clipboard::Clip::Text>(&clip.v)) {
    own_offer.reset();
    diagf("буфер обмена: передано {} байт", t->text.size());
    send_msg(MsgTag::ClipText, as_bytes(t->text));
  } else if (auto* f = std::get_if<clipboard::Clip::Files>(&clip.v)) {
    if (allow_files) offer_files(f->paths);
  } else {
    offer_image(std::move(std::get<clipboard::Clip::Image>(clip.v).png));
  }
}

}  // namespace tav_engine
