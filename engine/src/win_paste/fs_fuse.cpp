// The paste folders as a read-only FUSE file system: "/<number>/<name>". Lists and pulls go to the
// session; several requests are served at once, so one slow pull holds up nothing else.
#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "crash_unmount.h"
#include "tav_engine/common/sys_error.h"
#include "tav_engine/win_paste/paste.h"

namespace tav_engine::win_paste {
namespace {

// With no number the path is the root; with a number and an empty name it is one offer's folder.
struct Where {
  std::optional<uint64_t> number;
  std::string name;  // empty for the root or a folder
};

// Accepts "/", "/N" and "/N/name". N may only be digits, and at most 19 of them, so n cannot
// overflow 64 bits. "/12/a.txt" gives {12, "a.txt"} and "/007" gives 7, while "/12/" and "/12/a/b"
// fail.
std::optional<Where> parse(const char* path) {
  std::string_view p(path);
  if (p == "/") return Where{};
  if (p.empty() || p[0] != '/') return std::nullopt;
  p.remove_prefix(1);
  const size_t slash = p.find('/');
  const std::string_view num = p.substr(0, slash);
  uint64_t n = 0;
  if (num.empty() || num.size() > 19) return std::nullopt;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (slash == std::string_view::npos) return Where{n, {}};
  const std::string_view name = p.substr(slash + 1);
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return Where{n, std::string(name)};
}

class FuseFs final : public PasteFs {
 public:
  // mounted_ becomes the time of the root folder.
  FuseFs(std::filesystem::path root, Wait read_wait, bool remove_folder)
      : root_(std::move(root)),
        read_wait_(read_wait),
        remove_folder_(remove_folder),
        mounted_(std::chrono::system_clock::now()) {}
  // fuse_exit and fuse_unmount come first. Only then is the watcher told the unmount was orderly,
  // so no moment is left uncovered. The loop is joined before fuse_destroy frees f_.
  ~FuseFs() override {
    if (!f_) return;
    fuse_exit(f_);
    fuse_unmount(f_);
    watch_.reset();
    if (loop_.joinable()) loop_.join();
    fuse_destroy(f_);
    // Files still open when the folders went: their pulls end (and are cancelled) here.
    for (Pull* p : open_) delete p;
    if (remove_folder_) ::rmdir(root_.c_str());
  }
  // Started before the mount, so that no moment of it is left unwatched.
  void watch() { watch_ = std::make_unique<CrashUnmount>(root_, remove_folder_); }
  // f_ is set before the thread starts, so even when thread creation fails the destructor still
  // unmounts and destroys it.
  Result<void> run(struct fuse* f) {
    f_ = f;
    try {
      loop_ = std::thread([this] { fuse_loop_mt(f_, 0); });
    } catch (const std::system_error& e) {
      return fail(common::sys_text(e.code()));  // the destructor unmounts
    }
    return {};
  }

  const std::filesystem::path& root() const override { return root_; }
  Wait read_wait() const { return read_wait_; }
  std::chrono::system_clock::time_point mounted() const { return mounted_; }
  // A second add with the same number replaces the first offer.
  void add(uint64_t number, std::shared_ptr<Offer> offer) override {
    std::lock_guard lock(mu_);
    offers_[number] = std::move(offer);
  }
  void remove(uint64_t number) override {
    std::lock_guard lock(mu_);
    offers_.erase(number);
  }
  // One path per listed file, as root/number/name, in list order.
  Result<std::vector<std::filesystem::path>> paths(uint64_t number) override {
    auto o = find(number);
    if (!o) return fail("предложение снято");
    auto l = o->list();
    if (!l) return fail("список файлов не получен");
    std::vector<std::filesystem::path> out;
    for (const auto& [name, size] : *l) out.push_back(root_ / std::to_string(number) / name);
    return out;
  }

  // Hands out shared ownership, so a request keeps its offer alive even if remove runs meanwhile.
  std::shared_ptr<Offer> find(uint64_t number) {
    std::lock_guard lock(mu_);
    auto it = offers_.find(number);
    return it == offers_.end() ? nullptr : it->second;
  }
  // Ownership moves into open_ as a raw pointer until closed or the destructor deletes it.
  Pull* opened(std::unique_ptr<Pull> p) {
    std::lock_guard lock(mu_);
    return *open_.insert(p.release()).first;
  }
  void closed(Pull* p) {
    {
      std::lock_guard lock(mu_);
      open_.erase(p);
    }
    // Deleted after the lock is released, so other requests do not wait on it.
    delete p;
  }

  // A copy of the numbers, so readdir fills entries without holding mu_.
  std::vector<uint64_t> numbers() {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    for (const auto& [n, o] : offers_) out.push_back(n);
    return out;
  }

 private:
  std::filesystem::path root_;
  Wait read_wait_;
  bool remove_folder_;
  std::chrono::system_clock::time_point mounted_;
  struct fuse* f_ = nullptr;
  std::unique_ptr<CrashUnmount> watch_;
  std::thread loop_;
  std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Offer>> offers_;
  std::set<Pull*> open_;
};

FuseFs& self() {
  // private_data is the FuseFs given to fuse_new, which on_init returns again; this is only
  // meaningful inside FUSE callbacks.
  return *static_cast<FuseFs*>(fuse_get_context()->private_data);
}

// The offer and the file's place in its list; errno on failure.
std::expected<std::pair<std::shared_ptr<Offer>, size_t>, int> file_of(const Where& w, FileList& list) {
  // list is filled only once the offer's list was obtained; for a duplicate name the first entry
  // wins.
  auto o = self().find(*w.number);
  if (!o) return std::unexpected(ENOENT);
  auto l = o->list();
  if (!l) return std::unexpected(l.error());
  list = std::move(*l);
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].first == w.name) return std::pair{o, i};
  return std::unexpected(ENOENT);
}

void* on_init(struct fuse_conn_info*, struct fuse_config* cfg) {
  // Nothing cached: a withdrawn offer disappears at once, and every read reaches the pull.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  // Returning it keeps the FuseFs as private_data for every later callback.
  return fuse_get_context()->private_data;
}

// Every time of an entry: when its offer came (the root: when it was mounted).
void set_times(struct stat* st, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // 1.5 s after the epoch gives {1, 500000000}.
  const struct timespec ts { static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000) };
  st->st_atim = st->st_mtim = st->st_ctim = ts;
}

int on_getattr(const char* path, struct stat* st, struct fuse_file_info*) {
  auto w = parse(path);
  if (!w) return -ENOENT;
  std::memset(st, 0, sizeof *st);
  // The entries belong to the process's user; with default_permissions the kernel checks these
  // modes itself.
  st->st_uid = getuid();
  st->st_gid = getgid();
  if (!w->number) {
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    set_times(st, self().mounted());
    return 0;
  }
  if (w->name.empty()) {
    auto o = self().find(*w->number);
    if (!o) return -ENOENT;
    st->st_mode = S_IFDIR | 0555;
    st->st_nlink = 2;
    set_times(st, o->placed());
    return 0;
  }
  FileList list;
  auto f = file_of(*w, list);
  if (!f) return -f.error();
  st->st_mode = S_IFREG | 0444;
  st->st_nlink = 1;
  // The size comes from the offer's list, not from any pulled data.
  st->st_size = static_cast<off_t>(list[f->second].second);
  set_times(st, f->first->placed());
  return 0;
}

int on_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
               enum fuse_readdir_flags) {
  auto w = parse(path);
  // Only the root and offer folders can be listed; a file path gives ENOENT.
  if (!w || !w->name.empty()) return -ENOENT;
  fill(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  // The offset is ignored and each entry is filled with offset 0, so the whole listing goes in one
  // call.
  if (!w->number) {
    for (uint64_t n : self().numbers())
      fill(buf, std::to_string(n).c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
  }
  auto o = self().find(*w->number);
  if (!o) return -ENOENT;
  auto l = o->list();
  if (!l) return -l.error();
  for (const auto& [name, size] : *l)
    fill(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int on_open(const char* path, struct fuse_file_info* fi) {
  // Any write access is refused before the path is even looked at.
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  auto w = parse(path);
  if (!w || !w->number || w->name.empty()) return -ENOENT;
  FileList list;
  auto f = file_of(*w, list);
  if (!f) return -f.error();
  // The pull gets the offer's sender, its id, the file's index in the list, its size and the read
  // wait.
  Pull* p =
      self().opened(std::make_unique<Pull>(f->first->tx(), f->first->id(), static_cast<uint32_t>(f->second),
                                           list[f->second].second, self().read_wait()));
  // fh carries the Pull until release hands it back.
  fi->fh = reinterpret_cast<uint64_t>(p);
  fi->direct_io = 1;
  return 0;
}

int on_read(const char*, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
  auto* p = reinterpret_cast<Pull*>(fi->fh);
  // A negative offset is refused before it is cast to unsigned.
  if (offset < 0) return -EINVAL;
  auto n = p->read(reinterpret_cast<uint8_t*>(buf), size, static_cast<uint64_t>(offset));
  if (!n) return -n.error();
  return static_cast<int>(*n);
}

int on_release(const char*, struct fuse_file_info* fi) {
  // The Pull is removed from open_ and deleted; the destructor deletes only those never released.
  self().closed(reinterpret_cast<Pull*>(fi->fh));
  return 0;
}

// Only these six operations are set; every other one stays null.
const struct fuse_operations OPS = [] {
  struct fuse_operations o {};
  o.init = on_init;
  o.getattr = on_getattr;
  o.readdir = on_readdir;
  o.open = on_open;
  o.read = on_read;
  o.release = on_release;
  return o;
}();

}  // namespace

Result<std::unique_ptr<PasteFs>> PasteFs::mount(const std::filesystem::path& at, Wait read_wait,
                                                bool remove_folder) {
  struct stat dev {};
  // The device is checked up front, so a missing or inaccessible /dev/fuse gets its own message.
  if (::stat("/dev/fuse", &dev) != 0 || !S_ISCHR(dev.st_mode) || ::access("/dev/fuse", R_OK | W_OK) != 0)
    return fail("нет доступа к /dev/fuse");
  // The mount goes away with the process, also when it crashes: fusermount3 watches it, and
  // CrashUnmount where fusermount3 gives up.
  const char* argv[] = {"tavro", "-o", "ro,fsname=tavro,subtype=tavro,auto_unmount,default_permissions"};
  struct fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
  auto fs = std::make_unique<FuseFs>(at, read_wait, remove_folder);
  struct fuse* f = fuse_new(&args, &OPS, sizeof OPS, fs.get());
  // fuse_new may have added entries to args; they are freed here.
  fuse_opt_free_args(&args);  // what fuse_new added to them
  if (!f) return fail("FUSE не запустился");
  // The watcher starts before fuse_mount, so the mount is never unwatched.
  fs->watch();
  if (fuse_mount(f, at.c_str()) != 0) {
    // f_ is still null here, so fs's destructor returns at once; the watcher still ends through
    // its own destructor, and the folder is not removed.
    fuse_destroy(f);
    return fail("FUSE не смонтировался в " + at.string() +
                " (нужны /dev/fuse и fusermount3 из пакета fuse3)");
  }
  // f_ is already set, so destroying fs unmounts and frees f.
  if (auto r = fs->run(f); !r) return fail(r.error());
  return std::unique_ptr<PasteFs>(std::move(fs));
}

}  // namespace tav_engine::win_paste
