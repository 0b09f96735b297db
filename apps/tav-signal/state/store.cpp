#include "store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <memory>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "store_format.h"
#include "tav_engine/common/diag.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"

namespace tav_signal {

namespace common = tav_engine::common;
namespace fs = std::filesystem;
using tav_engine::fail;
using tav_engine::Result;

namespace {

// A writer left by a killed server is ended; the lock is free moments later.
constexpr auto kOrphanWait = std::chrono::seconds(10);
// How often at most a journal whose syncs keep failing is copied to a new file: the copy holds
// everything appended since the fault began.
constexpr std::chrono::seconds kRenewFirst{1};
constexpr std::chrono::seconds kRenewLongest{32};

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Who holds the lock, as its holder noted: the server, and its writer while one runs.
std::pair<pid_t, pid_t> holders_of(int lock_fd) {
  char buf[64] = {};
  const ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
  pid_t server = 0, writer = 0;
  if (n > 0) {
    const char* end = buf + n;
    auto [at, err] = std::from_chars(buf, end, server);
    if (err == std::errc{} && at < end && *at == ' ') std::from_chars(at + 1, end, writer);
  }
  return {server, writer};
}

bool gone(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Whether process `pid` has `file` open: the writer noted in a lock file is that lock's holder, not
// another process that took its number since.
bool holds_open(pid_t pid, const fs::path& file) {
  std::error_code ec;
  const fs::path fds = fmt::format("/proc/{}/fd", pid);
  for (fs::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link;
    if (fs::read_symlink(it->path(), link) == file) return true;
  }
  return false;
}

// Locks "<file>.lock" and notes this process in it. A holder whose server is gone is the writer
// that server, killed, left behind: it is ended and waited for.
Result<int> take_lock(const fs::path& file) {
  const std::string lock_path = file.string() + ".lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("не удалось открыть {}: {}", lock_path, common::sys_text(errno)));
  const auto until = std::chrono::steady_clock::now() + kOrphanWait;
  pid_t ended = 0;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    const auto [server, writer] = err == EWOULDBLOCK ? holders_of(fd) : std::pair<pid_t, pid_t>{};
    const bool server_gone = gone(server);
    if (server_gone && writer > 0 && writer != ended && holds_open(writer, lock_path)) {
      ::kill(writer, SIGKILL);
      ended = writer;
    }
    if (!server_gone || std::chrono::steady_clock::now() >= until) {
      ::close(fd);
      if (err != EWOULDBLOCK)
        return fail(fmt::format("не удалось запереть {}: {}", lock_path, common::sys_text(err)));
      return fail(fmt::format("файл привязок {} занят другим запуском tav-signal", file.string()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended)
    common::diagf(
        "tav-signal: процесс записи {} (pid {}), оставшийся от аварийно завершённого сервера, завершён",
        file.string(), ended);
  return fd;
}

// The whole file locked itself (-1 while there is none).
Result<int> lock_file(const fs::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return fail(fmt::format("не удалось открыть {}: {}", file.string(), common::sys_text(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return fail(fmt::format("файл привязок {} занят другим запуском tav-signal", file.string()));
  }
  return fd;
}

// Temporary files of writes of this file that a crash cut short ("<name>.tmp-XXXXXX"); the folder
// may hold other programs' files, which stay.
void remove_own_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name.starts_with(prefix) && name.size() == prefix.size() + 6 && it->is_regular_file(kind))
      ::unlink(it->path().c_str());
  }
}

// The numbers of the journals next to `path`, in order.
std::vector<uint64_t> journals_of(const fs::path& path) {
  const std::string prefix = path.filename().string() + ".journal-";
  std::vector<uint64_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    uint64_t n = 0;
    if (!name.starts_with(prefix)) continue;
    const char* b = name.data() + prefix.size();
    const char* e = name.data() + name.size();
    auto [at, err] = std::from_chars(b, e, n);
    if (err == std::errc{} && at == e && b != e) out.push_back(n);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reads one of the files; a damaged one is kept aside and logged, and when IDs may be missing from
// it no new ID is given from now on. False when the text is no file of this server.
Result<bool> read_file(const fs::path& path, ReadAs as, Bindings& bindings, WrongCodes& wrong,
                       Store::Clock::time_point now, int64_t unix_now, bool& stale) {
  // Read by pieces into one small buffer: a file of a million IDs needs no copy of its own.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    // Never start without bindings because they merely could not be read.
    return fail(fmt::format("не удалось прочитать {}: {}", path.string(), common::sys_text(err)));
  }
  const size_t before = bindings.size();
  StoreReader reader(as, bindings, wrong, now, unix_now, size_t(std::max<off_t>(st.st_size, 0)));
  constexpr size_t kPiece = size_t(1) << 20;
  const auto piece = std::make_unique<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd, piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("не удалось прочитать {}: {}", path.string(), common::sys_text(err)));
    }
    if (n == 0) break;
    reader.feed(std::string_view(piece.get(), size_t(n)));
  }
  ::close(fd);
  const ReadCount count = reader.finish();
  if (as == ReadAs::Snapshot && !count.ours()) return false;
  const Damage damage = judge(count, as);
  stale = stale || (as == ReadAs::Snapshot && count.version != 2) || !damage.what.empty();
  if (!damage.what.empty()) {
    auto aside = common::link_aside(path);
    if (!aside) return fail(aside.error());
    common::diagf("tav-signal: {} повреждён ({}); отложен как {}; прочитано привязок: {}", path.string(),
                  damage.what, aside->string(), bindings.size() - before);
  }
  if (damage.ids_may_be_missing) bindings.note_loss({unix_now, damage.lines_lost});
  return true;
}

std::string utc_text(int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", fmt::gmtime(std::time_t(unix_seconds)));
}

// In the writing child: every descriptor but `keep` closed, so that the server's sockets end when
// the server closes them.
void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < int(from)) continue;
    if (unsigned(fd) > from) ::close_range(from, unsigned(fd) - 1, 0);
    from = unsigned(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

}  // namespace

Result<Store> Store::open(const fs::path& path, Bindings& bindings, WrongCodes& wrong, Clock::time_point now,
                          int64_t unix_now) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(fmt::format("путь {}: {}", path.string(), ec.message()));
  if (absolute.has_parent_path()) fs::create_directories(absolute.parent_path(), ec);
  // One file, one lock, whatever symlinks or ".." lead to it (also to a file not made yet).
  fs::path real = fs::weakly_canonical(absolute, ec);
  std::error_code none;  // a file not made yet is none of its errors
  for (int hops = 0; !ec && hops < 40 && fs::is_symlink(fs::symlink_status(real, none)); ++hops)
    real = fs::weakly_canonical(real.parent_path() / fs::read_symlink(real, ec), ec);
  if (ec) return fail(fmt::format("путь {}: {}", path.string(), ec.message()));
  auto lock = take_lock(real);
  if (!lock) return fail(lock.error());
  Store store(real, *lock);
  auto file = lock_file(real);
  if (!file) return fail(file.error());
  store.file_fd_ = *file;
  remove_own_temporaries(real);

  const auto journals = journals_of(real);
  if (!fs::exists(fs::symlink_status(real, ec))) {
    // Journals are numbered on from 1, and those before a whole file go only once it has landed:
    // a later one without a whole file means that file went, and the IDs it held with it.
    if (!journals.empty() && journals.front() > 1) {
      common::diagf(
          "tav-signal: файла привязок {} нет, а журналы после него есть (с {}-го): ID, которые были "
          "только в нём, потеряны",
          real.string(), journals.front());
      bindings.note_loss({unix_now, 0});
      store.stale_ = true;
    }
  } else {
    auto read = read_file(real, ReadAs::Snapshot, bindings, wrong, now, unix_now, store.stale_);
    if (!read) return fail(read.error());
    if (!*read)
      return fail(fmt::format(
          "{} не похож на файл привязок tav-signal: сервер не запущен, а файл не тронут, чтобы не раздать "
          "ID, которых сервер не знает, и не записать поверх чужого файла. Если указан не тот файл, "
          "исправьте --bindings; если он не нужен, удалите его",
          real.string()));
  }
  for (uint64_t n : journals) {
    store.journal_no_ = n;
    if (fs::file_size(store.journal_path(n), ec) == 0 && !ec) {
      ::unlink(store.journal_path(n).c_str());  // nothing to fold in
      continue;
    }
    auto read =
        read_file(store.journal_path(n), ReadAs::Journal, bindings, wrong, now, unix_now, store.stale_);
    if (!read) return fail(read.error());
    store.folding_.push_back(n);
  }
  if (const auto& loss = bindings.loss()) {
    common::diagf(
        "tav-signal: новые ID не выдаются с {}: из файла привязок могли пропасть ID ({}), а пропавший ID "
        "достался бы чужому ключу. Известные компьютеры работают как прежде. Верните файл из резервной "
        "копии либо примите потерю: остановите сервер, удалите из {} строку «lost …» и запустите его снова",
        utc_text(loss->since),
        loss->lines ? fmt::format("потеряно строк: {}", loss->lines) : std::string("сколько, неизвестно"),
        real.string());
  }
  if (auto r = store.open_journal(store.journal_no_ + 1); !r) return fail(r.error());
  return store;
}

Store::Store(fs::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {
  note_holders(0);
}

Store::Store(Store&& o) noexcept
    : path_(std::move(o.path_)),
      lock_fd_(std::exchange(o.lock_fd_, -1)),
      file_fd_(std::exchange(o.file_fd_, -1)),
      journal_fd_(std::exchange(o.journal_fd_, -1)),
      journal_no_(o.journal_no_),
      journal_bytes_(o.journal_bytes_),
      folding_(std::move(o.folding_)),
      sys_(o.sys_),
      syncer_(std::move(o.syncer_)),
      seq_(o.seq_),
      files_(std::move(o.files_)),
      file_(o.file_),
      files_opened_(o.files_opened_),
      sync_failing_(o.sync_failing_),
      renew_wait_(o.renew_wait_),
      renew_at_(o.renew_at_),
      stale_(o.stale_),
      child_(std::exchange(o.child_, -1)),
      child_pipe_(std::exchange(o.child_pipe_, -1)),
      child_tmp_(std::move(o.child_tmp_)),
      child_folds_(std::move(o.child_folds_)),
      child_began_(o.child_began_),
      save_took_(o.save_took_) {}

Store::~Store() {
  end_child();
  for (int fd : {journal_fd_, file_fd_, lock_fd_})
    if (fd >= 0) ::close(fd);
}

void Store::use(const Sys& sys) {
  sys_ = sys;
  syncer_ = std::make_unique<Syncer>(sys.sync);
}

void Store::note_holders(pid_t writer) {
  if (lock_fd_ < 0) return;
  // Only a server started after a crash reads it; the lock holds without it.
  const std::string text = writer > 0 ? fmt::format("{} {}", ::getpid(), writer) : std::to_string(::getpid());
  [[maybe_unused]] const bool noted = ::ftruncate(lock_fd_, 0) == 0 &&
                                      ::pwrite(lock_fd_, text.data(), text.size(), 0) == ssize_t(text.size());
}

fs::path Store::journal_path(uint64_t n) const {
  return path_.string() + ".journal-" + std::to_string(n);
}

Result<void> Store::open_journal(uint64_t n) {
  const fs::path p = journal_path(n);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return fail(fmt::format("не удалось открыть {}: {}", p.string(), common::sys_text(errno)));
  if (journal_fd_ >= 0) ::close(journal_fd_);
  journal_fd_ = fd;
  journal_no_ = n;
  journal_bytes_ = 0;
  file_ = ++files_opened_;
  files_[file_] = {n};
  return {};
}

Result<void> Store::renew_journal() {
  const fs::path p = journal_path(journal_no_);
  std::string tmp = path_.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC | O_APPEND);
  if (fd < 0) return fail(fmt::format("не удалось создать {}: {}", tmp, common::sys_text(errno)));
  // Read back through the system's cache, which still holds what the failed syncs could not bring
  // to the disk.
  const int from = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  int err = from < 0 ? errno : 0;
  size_t copied = 0;
  constexpr size_t kPiece = size_t(64) << 10;
  const auto piece = std::make_unique<char[]>(kPiece);
  while (from >= 0 && err == 0) {
    const ssize_t n = ::read(from, piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : 0;
      break;
    }
    if (!write_all(fd, std::string_view(piece.get(), size_t(n)))) err = errno;
    copied += size_t(n);
  }
  if (from >= 0) ::close(from);
  if (err == 0 && ::rename(tmp.c_str(), p.c_str()) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(fmt::format("не удалось переписать {} в новый файл: {}", p.string(), common::sys_text(err)));
  }
  ::close(journal_fd_);
  journal_fd_ = fd;
  journal_bytes_ = copied;
  file_ = ++files_opened_;
  files_[file_] = {journal_no_};
  return {};
}

Result<Store::Ticket> Store::append(const std::string& text) {
  if (text.empty()) return Ticket{file_, 0};
  if (journal_fd_ >= 0 && files_[file_].failed && now() >= renew_at_) {
    // Until it is renewed, what is appended still outlives a crash of the server.
    if (auto r = renew_journal(); !r) {
      common::diagf("tav-signal: {}", r.error());
      renew_wait_ = std::clamp<Clock::duration>(2 * renew_wait_, kRenewFirst, kRenewLongest);
      renew_at_ = now() + renew_wait_;
    }
  }
  if (journal_fd_ < 0 && !open_journal(journal_no_ + 1))
    return fail(fmt::format("не удалось дописать {}: журнал не открыт", journal_path(journal_no_).string()));
  if (!write_all(journal_fd_, text)) {
    const int err = errno;
    // A line cut by a full disk would run into the next one (and the reader drops a cut line).
    [[maybe_unused]] const bool cut = ::ftruncate(journal_fd_, off_t(journal_bytes_)) == 0;
    return fail(
        fmt::format("не удалось дописать {}: {}", journal_path(journal_no_).string(), common::sys_text(err)));
  }
  journal_bytes_ += text.size();
  const Ticket t{file_, ++seq_};
  syncer_->ask(t.file, journal_fd_, t.seq);
  return t;
}

Result<Store::Ticket> Store::journal(const Bindings& bindings, const std::vector<std::string>& ids) {
  return append(journal_text(bindings, ids));
}

Result<Store::Ticket> Store::journal(const std::vector<WrongCodes::Saved>& records) {
  return append(pause_text(records));
}

std::optional<bool> Store::landed(const Ticket& t) const {
  if (t.seq == 0) return true;
  const auto f = files_.find(t.file);
  if (f == files_.end()) return std::nullopt;
  if (f->second.landed >= t.seq) return true;
  if (f->second.failed) return false;
  return std::nullopt;
}

std::vector<std::string> Store::take_syncs() {
  std::vector<std::string> failed;
  for (const Syncer::Done& d : syncer_->take_done()) {
    const auto it = files_.find(d.file);
    if (it == files_.end()) continue;
    JournalFile& f = it->second;
    if (d.error == 0) {
      // A file whose sync failed may have lost pages that a later sync no longer knows of.
      if (f.failed) continue;
      f.landed = std::max(f.landed, d.seq);
      sync_failing_ = false;
      renew_wait_ = {};
      continue;
    }
    failed.push_back(fmt::format("не удалось записать на диск {}: {}", journal_path(f.journal).string(),
                                 common::sys_text(d.error)));
    const bool lasting = std::exchange(sync_failing_, true);
    if (std::exchange(f.failed, true) || d.file != file_) continue;
    if (lasting && f.landed == 0) {
      // Syncs keep failing and this journal never landed: it stays the current one, its appends
      // fail at once, and it is renewed before an append once the wait is over.
      renew_wait_ = std::clamp<Clock::duration>(2 * renew_wait_, kRenewFirst, kRenewLongest);
      renew_at_ = now() + renew_wait_;
      continue;
    }
    // The next whole file takes in everything it held.
    folding_.push_back(journal_no_);
    if (auto r = open_journal(journal_no_ + 1); !r) {
      failed.push_back(r.error());
      ::close(std::exchange(journal_fd_, -1));  // the next append tries again
    }
  }
  return failed;
}

Result<std::vector<uint64_t>> Store::rotate() {
  // An empty journal holds nothing for the whole file to take in: it stays the current one, so
  // that failed writes tried again and again leave no trail of files.
  if (journal_bytes_ == 0 && journal_fd_ >= 0) return folding_;
  const uint64_t current = journal_no_;
  if (auto r = open_journal(current + 1); !r) return fail(r.error());
  folding_.push_back(current);
  return folding_;
}

void Store::folded(const std::vector<uint64_t>& journals) {
  for (uint64_t n : journals) {
    ::unlink(journal_path(n).c_str());
    std::erase(folding_, n);  // what its syncs said stays known: a host may still wait for it
  }
  // The lock moves to the file now in place.
  if (auto file = lock_file(path_); file && *file >= 0) {
    if (file_fd_ >= 0) ::close(file_fd_);
    file_fd_ = *file;
  }
  stale_ = false;
}

namespace {

// In the writing child: the whole text into `fd` (the temporary file `tmp`), synced, and renamed
// over `path`. The error text, or nothing.
std::string write_whole(int fd, const std::string& tmp, const fs::path& path, const std::string& text) {
  if (!write_all(fd, text) || ::fdatasync(fd) != 0 || ::close(fd) != 0)
    return fmt::format("не удалось записать {}: {}", tmp, common::sys_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0)
    return fmt::format("не удалось записать {}: {}", path.string(), common::sys_text(errno));
  const fs::path dir = path.parent_path();
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    const bool synced = ::fsync(d) == 0;
    const int err = errno;
    ::close(d);
    if (!synced) return fmt::format("не удалось записать {}: {}", dir.string(), common::sys_text(err));
  }
  return {};
}

}  // namespace

Result<void> Store::begin_save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                               int64_t unix_now) {
  if (saving()) return {};
  // While syncs fail, a write that starts a new journal would most likely fail too, and leave one
  // more journal each time it is tried; it waits for a sync that lands.
  if (sync_failing_ && journal_bytes_ > 0) {
    stale_ = true;
    return {};
  }
  const auto failed = [&](int err) {
    return fail(fmt::format("не удалось начать запись {}: {}", path_.string(), common::sys_text(err)));
  };
  // Made here, so that the server knows its name and removes it whatever becomes of the writer.
  std::string tmp = path_.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(err);
  }
  const pid_t server = ::getpid();
  const pid_t pid = sys_.fork ? sys_.fork() : ::fork();
  if (pid < 0) {
    const int err = errno;
    for (int d : {fd, p[0], p[1]}) ::close(d);
    ::unlink(tmp.c_str());
    return failed(err);
  }
  if (pid == 0) {
    // The writer dies with its server. It keeps the locks while it writes: a server started after
    // a crash ends it before it reads the files.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != server) ::_exit(1);
    close_all_but({lock_fd_, file_fd_, fd, p[1]});
    // Answers first: the write may take its time.
    [[maybe_unused]] const int niced = ::nice(10);
    ::syscall(SYS_ioprio_set, 1 /* IOPRIO_WHO_PROCESS */, 0, 2 << 13 | 7 /* best effort, lowest */);
    const std::string err = write_whole(fd, tmp, path_, store_text(bindings, wrong, now, unix_now));
    if (!err.empty()) write_all(p[1], err);
    ::_exit(err.empty() ? 0 : 1);
  }
  ::close(fd);
  ::close(p[1]);
  child_ = pid;
  child_pipe_ = p[0];
  child_tmp_ = std::move(tmp);
  child_began_ = Clock::now();
  note_holders(pid);
  // Only now that the writer runs does a new journal begin: a write that could not begin leaves
  // no file behind.
  auto folds = rotate();
  if (!folds) {
    end_child();
    return fail(folds.error());
  }
  child_folds_ = std::move(*folds);
  return {};
}

void Store::end_child() {
  if (child_ <= 0) return;
  ::kill(child_, SIGKILL);
  bool ended = false;
  (void)wait_child(true, ended);
}

Result<void> Store::wait_child(bool block, bool& ended) {
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(child_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  ended = got != 0;
  if (!ended) return {};
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(child_pipe_, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(child_pipe_);
  child_pipe_ = -1;
  child_ = -1;
  save_took_ = Clock::now() - child_began_;
  note_holders(0);
  if (got > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    child_tmp_.clear();
    folded(child_folds_);
    return {};
  }
  // Renamed or not, the name is free again.
  ::unlink(child_tmp_.c_str());
  child_tmp_.clear();
  if (text.empty()) {
    text = got > 0 && WIFSIGNALED(status)
               ? fmt::format("не удалось записать {}: процесс записи завершён сигналом {}", path_.string(),
                             WTERMSIG(status))
               : fmt::format("не удалось записать {}: процесс записи прерван", path_.string());
  }
  return fail(text);
}

std::optional<Result<void>> Store::save_ended() {
  if (!saving()) return std::nullopt;
  bool ended = false;
  auto r = wait_child(false, ended);
  if (!ended) return std::nullopt;
  return r;
}

Result<void> Store::save(const Bindings& bindings, const WrongCodes& wrong, Clock::time_point now,
                         int64_t unix_now) {
  end_child();  // this write takes its place
  auto r = common::write_atomic(path_, store_text(bindings, wrong, now, unix_now), 0600);
  if (!r) return r;
  // Nothing changed while it was written: every journal is in it.
  std::vector<uint64_t> all = folding_;
  folded(all);
  if (journal_fd_ >= 0 && ::ftruncate(journal_fd_, 0) == 0) journal_bytes_ = 0;
  return {};
}

}  // namespace tav_signal
