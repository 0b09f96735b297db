/*
 * Turns the command line and environment into a Settings value. Options are first gathered as raw
 * text, and environment variables fill in those the command line left out. Each value is then
 * checked and converted in a fixed order: listen addresses before the TLS files that depend on
 * them, numeric limits through one range check, the TURN secret from a file, the environment or a
 * random draw, and the bindings path through a chain of fallback directories. The first error ends
 * parsing with a message meant for the user.
 */
#include "settings.h"

#include <charconv>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"
#include "tav_engine/common/random.h"
#include "tav_engine/identity/pass.h"

namespace tav_signal {

using tav_engine::fail;
using tav_engine::Result;

// Returned as the error text for --help and appended to the error for an unknown option.
const char* const kUsage = R"(tav-signal: сервер-справочная Tavro (WebSocket по пути /ws)

  --listen ADDR:PORT        ws без TLS (по умолчанию 127.0.0.1:8080, если не задан --tls-listen;
                            "off" выключает)                                  TAV_SIGNAL_LISTEN
  --tls-listen ADDR:PORT    wss, нужны --cert и --key                         TAV_SIGNAL_TLS_LISTEN
  --cert FILE, --key FILE   сертификат (цепочка PEM) и его ключ                TAV_SIGNAL_CERT, TAV_SIGNAL_KEY
  --turn HOST:PORT          TURN-сервер для списка ICE (127.0.0.1:3478)        TAV_SIGNAL_TURN
  --turn-secret-file FILE   общий секрет coturn (static-auth-secret)          TAV_SIGNAL_TURN_SECRET (сам секрет)
  --turn-ttl SECONDS        срок учётных данных TURN (86400)                  TAV_SIGNAL_TURN_TTL
  --require-pass            операторам нужен пропуск                          TAV_SIGNAL_REQUIRE_PASS=1
  --master-key BASE64       главный ключ пропусков (по умолчанию встроенный)  TAV_SIGNAL_MASTER_KEY
  --bindings FILE           файл привязок ID к ключам и пауз адресов (по умолчанию
                            $STATE_DIRECTORY/bindings, иначе $XDG_STATE_HOME/tav-signal/bindings,
                            иначе ~/.local/state/tav-signal/bindings)        TAV_SIGNAL_BINDINGS
  --no-bindings             не хранить их: после перезапуска любой ключ займёт известный ID
  --max-connections N       предел одновременных соединений (50000)           TAV_SIGNAL_MAX_CONNECTIONS
  --max-per-address N       соединений с одного адреса, IPv6 — с сети /64 (1000)
  --hosts-per-address N     компьютеров, зарегистрированных с одного адреса сразу (500)
  --new-ids-per-address N   новых ID с одного адреса: N сразу, затем один в минуту (200)
  --max-per-network N       соединений из одной сети: IPv4 /24, IPv6 /48 (5000)
  --new-ids-per-network N   новых ID из одной сети: N сразу, затем один в 6 с (1000)
  --network-id-share P      доля всех ID (--max-ids), которую может занять одна сеть, % (1)
  --ids-per-key N           ID одного ключа компьютера (8)
  --max-ids N               ID всего (1000000)
  --forget-after DAYS       забыть ID, не появлявшийся столько дней (365)
  --unbound-time SECONDS    закрыть соединение без регистрации и запроса (60) TAV_SIGNAL_UNBOUND_TIME

Без секрета TURN сервер выдаёт учётные данные со случайным секретом этого запуска:
TURN-сервер их не примет, пока ему не задан тот же секрет.
Порт 0 выбирает свободный порт; адрес печатается строкой "слушаю ws://..." при запуске.
)";

namespace {

// Accepts only the whole of `text` as a decimal within [lo, hi]: a sign, a leading space, trailing
// characters or overflow all fail. For example, "60s" stops at 's' and fails, and "0" fails when
// lo is 1.
Result<uint64_t> number(const std::string& name, const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
    return fail(fmt::format("{}: нужно число от {} до {}, а не «{}»", name, lo, hi, text));
  return v;
}

// Trims the back first, so substr copies only what is left; an all-blank string becomes empty.
std::string trim(std::string s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

Result<Settings> parse_settings(const std::vector<std::string>& args, EnvLookup env) {
  // Options that take a value, with their environment variables.
  const std::map<std::string, const char*> valued = {
      {"--listen", "TAV_SIGNAL_LISTEN"},
      {"--tls-listen", "TAV_SIGNAL_TLS_LISTEN"},
      {"--cert", "TAV_SIGNAL_CERT"},
      {"--key", "TAV_SIGNAL_KEY"},
      {"--turn", "TAV_SIGNAL_TURN"},
      {"--turn-secret-file", nullptr},
      {"--turn-ttl", "TAV_SIGNAL_TURN_TTL"},
      {"--master-key", "TAV_SIGNAL_MASTER_KEY"},
      {"--bindings", "TAV_SIGNAL_BINDINGS"},
      {"--max-connections", "TAV_SIGNAL_MAX_CONNECTIONS"},
      {"--unbound-time", "TAV_SIGNAL_UNBOUND_TIME"},
      {"--max-per-address", nullptr},
      {"--hosts-per-address", nullptr},
      {"--new-ids-per-address", nullptr},
      {"--max-per-network", nullptr},
      {"--new-ids-per-network", nullptr},
      {"--network-id-share", nullptr},
      {"--ids-per-key", nullptr},
      {"--max-ids", nullptr},
      {"--forget-after", nullptr},
  };
  // Raw text per option; an option given twice keeps its last value.
  std::map<std::string, std::string> given;
  bool require_pass = false, no_bindings = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Help ends parsing at once, even after other options, and the usage text goes back as the
    // error.
    if (a == "--help" || a == "-h") return fail(kUsage);
    if (a == "--require-pass") {
      require_pass = true;
      continue;
    }
    if (a == "--no-bindings") {
      no_bindings = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    // Only a "--" argument splits, and at its first '='. "--turn-ttl=3600" gives name "--turn-ttl"
    // and value "3600"; "--max-ids=" gives an empty value, which the range check later rejects.
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // Flags written with '=', such as "--require-pass=1", keep the whole text as their name and
    // fail here.
    if (!valued.contains(name)) return fail("неизвестный параметр " + a + "\n\n" + kUsage);
    if (!inline_value) {
      if (i + 1 >= args.size()) return fail("параметру " + name + " нужно значение");
      // The next argument is taken as it is, even when it begins with "--".
      value = args[++i];
    }
    given[name] = value;
  }
  // Environment values fill only options missing from the command line that have a variable, so
  // the command line always wins.
  for (const auto& [name, var] : valued) {
    if (given.contains(name) || !var) continue;
    if (auto v = env(var)) given[name] = *v;
  }
  // Only exactly "1" sets it; the variable can never clear a --require-pass from the command line.
  if (auto v = env("TAV_SIGNAL_REQUIRE_PASS"); v && *v == "1") require_pass = true;

  Settings s;
  // Returns the value from the command line or environment, or nullopt when neither gave the
  // option.
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
  // "off" leaves plain ws unset.
  if (auto v = get("--listen"); v && *v != "off") s.listen = *v;
  if (auto v = get("--tls-listen")) s.tls_listen = *v;
  // The default applies only when --listen is absent altogether. "--listen off" without
  // --tls-listen therefore listens nowhere and fails on the next line.
  if (!get("--listen") && !s.tls_listen) s.listen = "127.0.0.1:8080";
  if (!s.listen && !s.tls_listen) return fail("нечего слушать: задайте --listen или --tls-listen");
  s.cert_file = get("--cert").value_or("");
  s.key_file = get("--key").value_or("");
  // Cert and key are demanded only when TLS is on.
  if (s.tls_listen && (s.cert_file.empty() || s.key_file.empty()))
    return fail("для --tls-listen нужны --cert и --key");
  if (auto v = get("--turn")) s.turn = *v;
  // Checked even at its default. An empty value, or one with a path, query, fragment or space, is
  // not a HOST:PORT.
  if (s.turn.empty() || s.turn.find_first_of("?# /") != std::string::npos)
    return fail("неверный адрес TURN: " + s.turn);
  if (auto v = get("--turn-ttl")) {
    // The range is 60 s to 30 days, which is 2,592,000 s.
    auto n = number("--turn-ttl", *v, 60, 30ull * 86400);
    if (!n) return fail(n.error());
    s.turn_ttl = *n;
  }
  if (auto v = get("--max-connections")) {
    auto n = number("--max-connections", *v, 1, 10'000'000);
    if (!n) return fail(n.error());
    s.max_connections = *n;
  }
  if (auto v = get("--unbound-time")) {
    auto n = number("--unbound-time", *v, 1, 86400);
    if (!n) return fail(n.error());
    s.unbound_time_s = *n;
  }
  // Count options share one parse loop, and each setter narrows to its field's type. The highs
  // keep the narrowing exact: 1,000,000 fits unsigned, and 36,500 days fits uint32_t.
  const struct {
    const char* name;
    uint64_t lo, hi;
    std::function<void(uint64_t)> set;
  } counts[] = {
      {"--max-per-address", 1, 10'000'000, [&](uint64_t n) { s.max_per_address = n; }},
      {"--hosts-per-address", 1, 10'000'000, [&](uint64_t n) { s.hosts_per_address = n; }},
      {"--new-ids-per-address", 1, 1'000'000, [&](uint64_t n) { s.new_ids_per_address = unsigned(n); }},
      {"--max-per-network", 1, 10'000'000, [&](uint64_t n) { s.max_per_network = n; }},
      {"--new-ids-per-network", 1, 1'000'000, [&](uint64_t n) { s.new_ids_per_network = unsigned(n); }},
      {"--network-id-share", 1, 100, [&](uint64_t n) { s.network_id_share = unsigned(n); }},
      {"--ids-per-key", 1, 1'000'000, [&](uint64_t n) { s.ids_per_key = n; }},
      {"--max-ids", 1, 100'000'000, [&](uint64_t n) { s.max_ids = n; }},
      {"--forget-after", 1, 100 * 365, [&](uint64_t n) { s.forget_days = uint32_t(n); }},
  };
  // Checked in table order; the first bad value ends parsing.
  for (const auto& c : counts) {
    auto v = get(c.name);
    if (!v) continue;
    auto n = number(c.name, *v, c.lo, c.hi);
    if (!n) return fail(n.error());
    c.set(*n);
  }
  // The TURN secret never goes on the command line, where every user of the machine can read it.
  if (auto f = get("--turn-secret-file")) {
    std::ifstream in(*f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Catches a file that could not be opened. An empty or all-blank file is caught after
    // trimming.
    if (!in) return fail("не удалось прочитать секрет TURN из " + *f);
    // Strips the trailing newline a file written by echo would carry.
    s.turn_secret = trim(ss.str());
    if (s.turn_secret.empty()) return fail("файл секрета TURN пуст: " + *f);
  } else if (auto v = env("TAV_SIGNAL_TURN_SECRET"); v && !v->empty()) {
    // The environment value is used untrimmed; an empty one counts as unset.
    s.turn_secret = *v;
  } else {
    // 32 random bytes encode to 44 base64 characters, a secret no TURN server shares unless given
    // it; turn_secret_generated records this.
    uint8_t raw[32];
    tav_engine::common::random_fill(raw);
    s.turn_secret = tav_engine::common::b64_encode(raw);
    s.turn_secret_generated = true;
  }
  // An explicit key must decode or parsing fails. Otherwise the built-in key is used when
  // master_key() has one, and master stays empty when it has none.
  if (auto v = get("--master-key")) {
    auto k = tav_engine::identity::public_from_b64(*v);
    if (!k) return fail("--master-key: " + k.error());
    s.master = *k;
  } else if (auto k = tav_engine::identity::master_key()) {
    s.master = *k;
  }
  s.require_pass = require_pass;
  // A pass check needs a key from either source.
  if (s.require_pass && !s.master) return fail("--require-pass: нет главного ключа, задайте --master-key");
  // Without its bindings a restarted server gives a known ID to whichever key asks first: running
  // without them must be asked for.
  if (no_bindings) {
    // Asked for: nothing is stored.
  } else if (auto v = get("--bindings")) {
    // An empty value, whether from "--bindings=" or from the environment, is refused rather than
    // falling through to the defaults.
    if (v->empty()) return fail("--bindings: нужен путь к файлу");
    s.bindings_file = *v;
  } else if (auto state = env("STATE_DIRECTORY"); state && !state->empty()) {
    // A systemd unit's StateDirectory= (the first of them when there are several).
    s.bindings_file = state->substr(0, state->find(':')) + "/bindings";
  } else if (auto xdg = env("XDG_STATE_HOME"); xdg && xdg->starts_with('/')) {
    // Relative XDG_STATE_HOME or HOME values are skipped, so the path is always absolute. For
    // example, XDG_STATE_HOME=/var/x gives /var/x/tav-signal/bindings.
    s.bindings_file = *xdg + "/tav-signal/bindings";
  } else if (auto home = env("HOME"); home && home->starts_with('/')) {
    s.bindings_file = *home + "/.local/state/tav-signal/bindings";
  } else {
    // No absolute base is left, so running without bindings must be asked for explicitly.
    return fail("некуда сохранять привязки ID: задайте --bindings FILE (или --no-bindings)");
  }
  return s;
}

}  // namespace tav_signal
