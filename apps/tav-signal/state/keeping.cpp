#include "keeping.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "tav_engine/common/diag.h"

namespace tav_signal {

using namespace std::chrono_literals;

namespace {

// IDs looked at per tick for those unseen for too long: a few milliseconds at most.
constexpr size_t kForgetSteps = 4096;

int64_t unix_now() {
  auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

}  // namespace

Keeping::Keeping(Bindings& bindings, WrongCodes& wrong)
    : bindings_(bindings), wrong_(wrong), days_(0, uint32_t(unix_now() / 86400), Clock::now()) {}

tav_engine::Result<void> Keeping::open(const std::string& file) {
  auto store = Store::open(file, bindings_, wrong_, Clock::now(), unix_now());
  if (!store) return tav_engine::fail(store.error());
  store_.emplace(std::move(*store));
  dirty_ = store_->stale();
  const uint32_t wall = uint32_t(unix_now() / 86400);
  days_ = ServiceDays(bindings_.newest_day(), wall, Clock::now());
  if (days_.skipped() > 0)
    tav_engine::common::diagf(
        "tav-signal: часы сервера на {} дн. впереди последнего дня в файле привязок (сервер не работал или "
        "часы спешат): для забывания ID эти дни не засчитываются, считаются только дни работы сервера",
        days_.skipped());
  return {};
}

std::optional<Store::Ticket> Keeping::journal_bindings() {
  auto changed = bindings_.take_changed();
  if (!store_ || changed.empty()) return Store::Ticket{};
  auto r = store_->journal(bindings_, changed);
  if (r) return *r;
  journal_failed_.say(fmt::format("tav-signal: {}", r.error()), Clock::now());
  dirty_ = true;  // the next whole file takes them
  return std::nullopt;
}

// Pauses outlive a restart, also a crash: the records go into the journal as they change (also
// those a verdict folded to make room), and so does their clearing.
void Keeping::journal_wrong_codes(Clock::time_point now) {
  if (!store_) return;
  const auto records = wrong_.changes(now, unix_now());
  if (records.empty()) return;
  if (auto r = store_->journal(records); !r) {
    journal_failed_.say(fmt::format("tav-signal: {}", r.error()), now);
    dirty_ = true;
  }
}

// A new binding is on the disk before the host hears of it: none told is lost in a crash, of the
// server or of the machine. A host that registers again while its binding is on its way waits for
// the same sync.
Keeping::Told Keeping::bound(size_t before, const std::string& id, uint64_t conn,
                             tav_engine::common::Json msg) {
  const auto ticket = journal_bindings();
  if (!ticket && bindings_.size() > before) {
    bindings_.forget(id);
    return Told::Never;
  }
  auto waits =
      std::find_if(unsynced_.begin(), unsynced_.end(), [&](const Unsynced& u) { return u.id == id; });
  if (!store_ || (bindings_.size() <= before && waits == unsynced_.end())) return Told::Now;
  const Store::Ticket t = waits != unsynced_.end() ? waits->ticket : ticket.value_or(Store::Ticket{});
  if (store_->landed(t).value_or(false)) return Told::Now;
  unsynced_.push_back({t, conn, id, std::move(msg)});
  return Told::AfterSync;
}

std::vector<Keeping::Ended> Keeping::synced() {
  if (!store_) return {};
  const auto now = Clock::now();
  for (auto& text : store_->take_syncs()) sync_failed_.say(fmt::format("tav-signal: {}", text), now);
  std::vector<Ended> ended;
  std::erase_if(unsynced_, [&](Unsynced& u) {
    auto landed = store_->landed(u.ticket);
    if (!landed) return false;
    if (!*landed) {
      // Never told, and perhaps lost to the disk: as if never made.
      bindings_.forget(u.id);
      journal_bindings();
    }
    ended.push_back({u.conn, std::move(u.msg), *landed});
    return true;
  });
  return ended;
}

void Keeping::store_ended(const tav_engine::Result<void>& saved, Clock::time_point now) {
  if (saved) {
    save_backoff_ = {};
    return;
  }
  save_failed_.say(fmt::format("tav-signal: {}", saved.error()), now);
  // Tried again, less often while it keeps failing: each try costs a fork and a whole write.
  save_backoff_ = std::clamp<Clock::duration>(2 * save_backoff_, 1s, 5min);
  save_after_ = now + save_backoff_;
}

// The whole file is written in the background when it is damaged or old, when journals wait to be
// folded in, and when the journal has grown to a good part of it; however large it is, its writes
// take a small share of the time. Nothing a client does asks for it by itself: every change is in
// the journal.
void Keeping::keep_store(Clock::time_point now) {
  if (auto ended = store_->save_ended()) {
    save_after_ = now + std::max<Clock::duration>(1s, 20 * store_->save_took());
    store_ended(*ended, now);
  }
  if (store_->saving() || now < save_after_) return;
  const size_t journal_due = std::max<size_t>(1 << 20, bindings_.size() * 72 / 4);
  if (!store_->stale() && !dirty_ && store_->journal_bytes() < journal_due) return;
  auto begun = store_->begin_save(bindings_, wrong_, now, unix_now());
  if (!begun) return store_ended(begun, now);
  dirty_ = false;
}

void Keeping::tick(Clock::time_point now) {
  // Records live for a year: an hourly look for old ones keeps the tick cheap however many there
  // are. The IDs are walked a bounded piece per tick, so that no tick holds the loop for long (a
  // million IDs take some minutes).
  if (now - swept_at_ >= 1h) {
    wrong_.sweep(now);
    dirty_ = dirty_ || days_.today(now) > bindings_.newest_day();  // the file keeps the count of days
    forgetting_ = true;
    swept_at_ = now;
  }
  if (forgetting_) {
    forgetting_ = !bindings_.forget_unseen(days_.today(now), kForgetSteps);
    journal_bindings();
  }
  if (store_) keep_store(now);
  for (DiagEvery* d : {&journal_failed_, &save_failed_, &sync_failed_}) d->tick(now);
}

void Keeping::flush() {
  if (!store_) return;
  journal_bindings();
  if (store_->saving()) {
    if (auto ended = store_->save_ended(); ended) store_ended(*ended, Clock::now());
  }
  if (!dirty_ && !store_->stale() && store_->journal_bytes() == 0 && !store_->saving()) return;
  auto saved = store_->save(bindings_, wrong_, Clock::now(), unix_now());
  if (!saved) {
    tav_engine::common::diagf("tav-signal: {}", saved.error());
    return;
  }
  dirty_ = false;
}

}  // namespace tav_signal
