#include "commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include "held_events.h"
#include "host_events.h"
#include "lifecycle_link.h"
#include "notices.h"
#include "operator_events.h"
#include "recent.h"
#include "session_end.h"
#include "state_push.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/text.h"
#include "tav_engine/identity/label.h"
#include "tav_engine/identity/pass.h"
#include "tav_engine/journal/journal.h"
#include "tav_engine/service/data.h"
#include "tav_engine/service/operator_session.h"
#include "tav_engine/service/viewer.h"
#include "transfer_window.h"
#include "update_check.h"

namespace tav {

using tav_engine::fail;
using tav_engine::Result;
namespace service = tav_engine::service;

namespace {

// The fixed addresses behind the pages' links.
const std::unordered_map<std::string_view, std::string_view> kLinks = {
    {"dev", "https://tavro.example/dev/"},
    {"donate", "https://tavro.example/donate/"},
    {"site", "https://tavro.example/"},
    {"mail", "mailto:help@tavro.example"},
};

// Reads the named arguments of one command; the first bad one makes the whole call fail.
class Args {
 public:
  Args(std::string_view command, const Json& args) : command_(command), args_(args) {}

  std::optional<bool> boolean(std::string_view key) {
    const Json* v = find(key);
    if (!v || !v->is_boolean()) return bad(key);
    return v->get<bool>();
  }
  std::optional<std::string> text(std::string_view key) {
    const Json* v = find(key);
    if (!v || !v->is_string()) return bad(key);
    return v->get<std::string>();
  }
  std::optional<uint8_t> small(std::string_view key) {
    const Json* v = find(key);
    if (!v || !v->is_number_integer()) return bad(key);
    if (v->is_number_unsigned() ? v->get<uint64_t>() > 255
                                : (v->get<int64_t>() < 0 || v->get<int64_t>() > 255)) {
      return bad(key);
    }
    return static_cast<uint8_t>(v->get<int64_t>());
  }
  const std::optional<std::string>& error() const { return error_; }
  // A key the page may leave out: its value as it came, or null when it is not there.
  const Json* given(std::string_view key) const { return find(key); }

 private:
  const Json* find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
  }
  std::nullopt_t bad(std::string_view key) {
    if (!error_) {
      error_ = "команда " + std::string(command_) + ": аргумент " + std::string(key) +
               " не передан или неверного типа";
    }
    return std::nullopt;
  }

  std::string_view command_;
  const Json& args_;
  std::optional<std::string> error_;
};

// True when a pass file lies in one of the folders passes are read from: a failed load then means
// a pass that is not used, which its operator should hear of.
bool pass_files_placed() {
  std::error_code ec;
  for (const auto& folder : tav_engine::identity::PassSource::product().folders)
    for (const char* name : {"operator.cert", "operator.key"})
      if (std::filesystem::exists(folder / name, ec)) return true;
  return false;
}

}  // namespace

Json state_record(App& app) {
  Json op;
  if (auto identity = tav_engine::identity::Operator::load()) {
    op = Json{{"name", identity->cert.name}, {"expires", identity->cert.exp}, {"can", true}};
    if (!identity->warning.empty()) op["note"] = identity->warning;
  } else {
    const bool can = !tav_engine::identity::pass_required();
    op = Json{{"missing", identity.error()}, {"can", can}};
    // Connecting goes on without the pass (unless one is required); the page says why. Where one
    // is required, the page has no connect form to offer, only this reason.
    if (pass_files_placed())
      op["note"] = "Пропуск не используется: " + identity.error();
    else if (!can)
      op["note"] = "Подключаться отсюда можно только с пропуском оператора: " + identity.error();
  }
  const Json permissions{
      {"needed", false}, {"screen", false}, {"restart", false}, {"control", false}, {"holder", ""}};
  // A host that cannot register offers no code: nobody could connect with it.
  const std::string code = app.identity.blocked ? std::string() : app.host.code();
  const Json status = app.status.get();
  const auto last = app.last_session.get();
  // The request that waits for an answer: a page that was still loading when it came (and so
  // missed its event) shows it from here.
  const auto pending = app.pending.get();
  return Json{{"id", app.my_id.get()},
              {"code", code},
              {"status", status},
              {"operator", op},
              {"permissions", permissions},
              {"recent", load_recent()},
              {"last_session", last ? *last : Json(nullptr)},
              {"pending", pending ? Json{{"peer", pending->first},
                                         {"device", pending->second},
                                         {"verified", app.pending_verified.get()}}
                                  : Json(nullptr)}};
}

namespace {

Result<Json> connect(App& app, std::string id, std::string code) {
  return app.operator_session.with([&](auto& session) -> Result<Json> {
    if (session) return fail("Уже подключено к другому компьютеру");
    // The session's thread only queues its events: the handlers may wait for the event loop.
    auto events = std::make_shared<HeldEvents>();
    events->open([&app, id](tav_engine::UiEvent ev) { on_operator_event(app, id, std::move(ev)); });
    session = service::connect_with_hooks(
        id, std::move(code), [events](tav_engine::UiEvent ev) { events->push(std::move(ev)); }, {},
        noting_hooks([&app] { return &app; }));
    return nullptr;
  });
}

// Starts this program again with the same arguments once this process has ended: a copy of the
// process waits for the end of a pipe that only this process holds, then becomes the program.
// Started earlier, the new program would find this one still holding the single instance and
// hand over to it.
void restart_process() {
  std::vector<std::string> args = own_arguments();
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string name;
  std::getline(cmdline, name, '\0');
  args.insert(args.begin(), name.empty() ? std::string("tav") : name);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only calls that are safe after fork() in a threaded process, up to exec.
    ::close(ends[1]);
    char c;
    for (;;) {
      const ssize_t n = ::read(ends[0], &c, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    // The program itself with an argument vector: nothing is interpreted by a shell.
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(ends[0]);
  // ends[1] stays open until this process ends.
}

void save_support_report(App& app) {
  const std::string header = std::string("Версия: ") + kVersion +
                             "\nСистема: linux x86_64\nID: " + app.my_id.get() +
                             "\nКомпьютер: " + tav_engine::identity::device_label();
  app.shell.save_file(
      "Сохранить отчёт для поддержки", "Отчёт Tavro.txt",
      [&app, header](std::optional<std::filesystem::path> path) {
        if (!path) return;
        const std::string text = tav_engine::journal::support_report(service::data_dir(), header);
        // Whole or not at all: a full disk never leaves half a report under the user's name.
        const auto saved = tav_engine::common::write_atomic(*path, text, 0644);
        if (!saved) diag(saved.error());
        Json note{{"ok", saved.has_value()}, {"path", tav_engine::common::lossy_utf8(path->string())}};
        if (!saved) note["reason"] = tav_engine::common::lossy_utf8(saved.error());
        app.shell.emit("report-saved", note);
      });
}

// Every command that answers at once; nullopt for a name that is no command.
std::optional<Result<Json>> run_now(App& app, std::string_view name, Args& a) {
  Shell& shell = app.shell;
  auto window = [&](std::string_view label, auto op) -> Result<Json> {
    if (shell.has_window(label)) op(label);
    return nullptr;
  };
  auto with_operator = [&](auto op) {
    app.operator_session.with([&](auto& session) {
      if (session) op(*session);
    });
  };

  if (name == "state") {
    Json record = state_record(app);
    state_given(app, record);
    return record;
  }
  if (name == "approve") {
    auto yes = a.boolean("yes");
    if (!yes) return fail(*a.error());
    app.host.approve(*yes);
    return nullptr;
  }
  if (name == "disconnect") {
    app.host.disconnect();
    return nullptr;
  }
  if (name == "set_rights") {
    auto control = a.boolean("control");
    auto clipboard = a.boolean("clipboard");
    auto files = a.boolean("files");
    if (a.error()) return fail(*a.error());
    app.host_rights.set(Rights{*control, *clipboard, *files});
    app.host.set_rights(*control, *clipboard, *files);
    return nullptr;
  }
  if (name == "renew_code") {
    if (app.identity.blocked) return fail("Этот компьютер не подключается к серверу: кода нет");
    const std::string code = app.host.renew_code();
    const std::string line = "новый код " + service::grouped(code) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return code;
  }
  if (name == "connect") {
    auto id = a.text("id");
    auto code = a.text("code");
    if (a.error()) return fail(*a.error());
    return connect(app, std::move(*id), std::move(*code));
  }
  if (name == "hide_main") return window("main", [&](auto l) { shell.hide(l); });
  if (name == "quit_app") {
    quit_program(app);
    return nullptr;
  }
  if (name == "restart_app") {
    app.host.disconnect();
    restart_process();
    shell.exit(0);
    return nullptr;
  }
  if (name == "release_on_top") return window("main", [&](auto l) { shell.set_always_on_top(l, false); });
  if (name == "ask_permission") {
    if (!a.boolean("screen")) return fail(*a.error());
    return nullptr;
  }
  if (name == "app_info") {
    const auto ready = app.update.get();
    return Json{{"version", kVersion},
                {"update", ready ? update_msg(*ready) : Json(nullptr)},
                {"system", "Linux x64"},
                {"webview", shell.webview_version()}};
  }
  if (name == "open_link") {
    auto which = a.text("which");
    if (!which) return fail(*a.error());
    auto it = kLinks.find(*which);
    if (it == kLinks.end()) return fail("Неизвестная ссылка");
    if (auto opened = shell.open_uri(std::string(it->second)); !opened)
      return fail("Не удалось открыть: " + opened.error());
    return nullptr;
  }
  if (name == "notices") return app.notices.list();
  if (name == "dismiss_notice") {
    auto key = a.text("key");
    if (!key) return fail(*a.error());
    dismiss_notice(app, *key);
    return nullptr;
  }
  if (name == "session_journal") return Json(tav_engine::journal::load(service::data_dir()));
  if (name == "save_support_report") {
    save_support_report(app);
    return nullptr;
  }
  if (name == "forget_recent") {
    auto id = a.text("id");
    if (!id) return fail(*a.error());
    auto saved = forget_recent(*id);
    note_unsaved(app, saved);
    if (!saved) return fail(saved.error());
    return nullptr;
  }
  if (name == "transfer_state") return app.transfer.get();
  if (name == "close_transfer_window") {
    // The window's own timer closes it only while it shows the last report: one that came after
    // the timer was set is shown in it (and counted on) instead of going with the closing window.
    if (const Json* shown = a.given("shown")) {
      const Json last = app.transfer.get();
      if (last.is_object() && last.value("seq", Json()) != *shown) return nullptr;
    }
    return window("transfer", [&](auto l) { shell.close(l); });
  }
  if (name == "cancel_transfers") {
    app.host.cancel_transfers();
    with_operator([](auto& s) { s.cancel_transfers(); });
    return nullptr;
  }
  if (name == "reveal_received") {
    if (auto path = app.last_received.get()) shell.reveal_file(*path);
    return nullptr;
  }
  if (name == "pick_files") {
    auto side = a.text("side");
    if (!side) return fail(*a.error());
    pick_files(app, std::move(*side));
    return nullptr;
  }
  if (name == "take_offer") {
    take_offer(app);
    return nullptr;
  }
  if (name == "set_quality" || name == "set_monitor") {
    auto value = a.small(name == "set_quality" ? "mode" : "index");
    if (!value) return fail(*a.error());
    with_operator([&](auto& s) { name == "set_quality" ? s.set_quality(*value) : s.set_monitor(*value); });
    service::viewer_focus();
    return nullptr;
  }
  if (name == "press_special_key") {
    auto id = a.text("id");
    if (!id) return fail(*a.error());
    with_operator([&](auto& s) { s.press_special_key(*id); });
    service::viewer_focus();
    return nullptr;
  }
  if (name == "close_operator") {
    with_operator([](auto& s) { s.close(); });
    return nullptr;
  }
  if (name == "set_view") {
    auto native = a.boolean("native");
    auto fullscreen = a.boolean("fullscreen");
    if (a.error()) return fail(*a.error());
    service::viewer_set_native(*native);
    service::viewer_set_fullscreen(*fullscreen);
    service::viewer_focus();
    return nullptr;
  }
  if (name == "focus_viewer") {
    service::viewer_focus();
    return nullptr;
  }
  if (name == "monitors_state") return app.monitors.get();
  if (name == "special_keys_state") return app.special_keys.get();
  return std::nullopt;
}

}  // namespace

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  if (!args.empty()) args.erase(args.begin());
  return args;
}

void run_command(App& app, std::string_view name, const Json& args, Reply reply) {
  if (name == "apply_update") {
    // Hashing and copying a build of up to 200 MiB must not hold up the windows.
    app.tasks.start([&app, reply = std::move(reply)](std::stop_token) {
      auto applied = apply_update(app, product_updater());
      reply(applied ? Result<Json>(nullptr) : Result<Json>(fail(applied.error())));
    });
    return;
  }
  Args a(name, args);
  auto answer = run_now(app, name, a);
  if (!answer) {
    reply(fail("неизвестная команда: " + std::string(name)));
    return;
  }
  reply(std::move(*answer));
}

Result<Json> run_command(App& app, std::string_view name, const Json& args) {
  std::promise<Result<Json>> answer;
  auto result = answer.get_future();
  run_command(app, name, args, [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
  return result.get();
}

}  // namespace tav
