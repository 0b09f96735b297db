#include "settings.h"

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "tav_engine/common/base64.h"
#include "tav_engine/common/random.h"
#include "tav_engine/identity/pass.h"

namespace tav_signal {

using tav_engine::fail;
using tav_engine::Result;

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
  --bindings FILE           хранить привязки ID к ключам между запусками      TAV_SIGNAL_BINDINGS
  --max-connections N       предел одновременных соединений (50000)           TAV_SIGNAL_MAX_CONNECTIONS
  --unbound-time SECONDS    закрыть соединение без регистрации и запроса (60) TAV_SIGNAL_UNBOUND_TIME

Без секрета TURN сервер выдаёт учётные данные со случайным секретом этого запуска:
TURN-сервер их не примет, пока ему не задан тот же секрет.
Порт 0 выбирает свободный порт; адрес печатается строкой "слушаю ws://..." при запуске.
)";

namespace {

Result<uint64_t> number(const std::string& name, const std::string& text, uint64_t lo, uint64_t hi) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc{} || end != text.data() + text.size() || v < lo || v > hi)
    return fail(fmt::format("{}: нужно число от {} до {}, а не «{}»", name, lo, hi, text));
  return v;
}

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
  };
  std::map<std::string, std::string> given;
  bool require_pass = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return fail(kUsage);
    if (a == "--require-pass") {
      require_pass = true;
      continue;
    }
    std::string name = a, value;
    bool inline_value = false;
    if (size_t eq = a.find('='); a.starts_with("--") && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    if (!valued.contains(name)) return fail("неизвестный параметр " + a + "\n\n" + kUsage);
    if (!inline_value) {
      if (i + 1 >= args.size()) return fail("параметру " + name + " нужно значение");
      value = args[++i];
    }
    given[name] = value;
  }
  for (const auto& [name, var] : valued) {
    if (given.contains(name) || !var) continue;
    if (auto v = env(var)) given[name] = *v;
  }
  if (auto v = env("TAV_SIGNAL_REQUIRE_PASS"); v && *v == "1") require_pass = true;

  Settings s;
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = given.find(name);
    if (it == given.end()) return std::nullopt;
    return it->second;
  };
  if (auto v = get("--listen"); v && *v != "off") s.listen = *v;
  if (auto v = get("--tls-listen")) s.tls_listen = *v;
  if (!get("--listen") && !s.tls_listen) s.listen = "127.0.0.1:8080";
  if (!s.listen && !s.tls_listen) return fail("нечего слушать: задайте --listen или --tls-listen");
  s.cert_file = get("--cert").value_or("");
  s.key_file = get("--key").value_or("");
  if (s.tls_listen && (s.cert_file.empty() || s.key_file.empty()))
    return fail("для --tls-listen нужны --cert и --key");
  if (auto v = get("--turn")) s.turn = *v;
  if (s.turn.empty() || s.turn.find_first_of("?# /") != std::string::npos)
    return fail("неверный адрес TURN: " + s.turn);
  if (auto v = get("--turn-ttl")) {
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
  // The TURN secret never goes on the command line, where every user of the machine can read it.
  if (auto f = get("--turn-secret-file")) {
    std::ifstream in(*f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (!in) return fail("не удалось прочитать секрет TURN из " + *f);
    s.turn_secret = trim(ss.str());
    if (s.turn_secret.empty()) return fail("файл секрета TURN пуст: " + *f);
  } else if (auto v = env("TAV_SIGNAL_TURN_SECRET"); v && !v->empty()) {
    s.turn_secret = *v;
  } else {
    uint8_t raw[32];
    tav_engine::common::random_fill(raw);
    s.turn_secret = tav_engine::common::b64_encode(raw);
    s.turn_secret_generated = true;
  }
  if (auto v = get("--master-key")) {
    auto k = tav_engine::identity::public_from_b64(*v);
    if (!k) return fail("--master-key: " + k.error());
    s.master = *k;
  } else if (auto k = tav_engine::identity::master_key()) {
    s.master = *k;
  }
  s.require_pass = require_pass;
  if (s.require_pass && !s.master) return fail("--require-pass: нет главного ключа, задайте --master-key");
  s.bindings_file = get("--bindings").value_or("");
  return s;
}

}  // namespace tav_signal
