// tav-pass: the deployer's tool for operator passes. It makes the project's master key pair (its
// public half is built into the program with -DTAV_MASTER_KEY=...) and issues passes: a pass and
// a new operator key for a name and an expiry, signed with the master key.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pass_tool.h"
#include "tav_engine/identity/pass.h"

namespace {

constexpr const char* kUsage =
    "tav-pass — главный ключ проекта и пропуска операторов Tavro\n"
    "\n"
    "  tav-pass master ПАПКА\n"
    "      делает пару главного ключа: ПАПКА/master.key (секретный, доступен только владельцу;\n"
    "      храните его отдельно) и ПАПКА/master.pub (открытый; программу собирают с ним:\n"
    "      cmake -DTAV_MASTER_KEY=<текст master.pub>)\n"
    "\n"
    "  tav-pass issue --master ФАЙЛ --name ИМЯ (--days N | --until ГГГГ-ММ-ДД) [--serial НОМЕР] --out ПАПКА\n"
    "      выдаёт оператору пропуск, подписанный главным ключом из ФАЙЛА: ПАПКА/operator.cert и\n"
    "      ПАПКА/operator.key (секретный ключ оператора, доступен только владельцу). Оба файла\n"
    "      кладут в папку данных программы оператора. --until: пропуск действует по этот день\n"
    "      включительно (UTC). Без --serial номер пропуска выбирается случайно.\n"
    "\n"
    "Существующие файлы никогда не заменяются.\n";

// Prints the reason and then the full usage text; status 2 marks a usage mistake, apart from the 1
// that error() gives.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "tav-pass: %s\n\n%s", text.c_str(), kUsage);
  return 2;
}

int error(const std::string& text) {
  std::fprintf(stderr, "tav-pass: %s\n", text.c_str());
  return 1;
}

// Whole seconds on the system clock; a clock set before 1970 gives 0, not a wrapped huge value.
uint64_t unix_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<uint64_t>(s.count());
}

// `args` holds what follows the command word: exactly one folder. The printed paths and key come
// from make_master's result.
int master(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error("команде master нужна одна папка");
  auto m = tav_pass::make_master(args[0]);
  if (!m) return error(m.error());
  std::printf(
      "Главный ключ записан в %s — он секретный: храните его отдельно от программы.\n"
      "Открытый ключ: %s (%s)\n"
      "Соберите программу с ним: cmake -DTAV_MASTER_KEY=%s ...\n",
      m->secret_file.c_str(), m->public_b64.c_str(), m->public_file.c_str(), m->public_b64.c_str());
  return 0;
}

int issue(const std::vector<std::string>& args) {
  tav_pass::IssueRequest req;
  req.now = unix_now();
  // An option that was not given stays std::nullopt, and that is how a second use of the same
  // option is told apart below.
  std::optional<std::string> master, name, days, until, out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Maps the option to the optional it fills; --serial writes straight into the request, and an
    // unknown option gives nullptr.
    std::optional<std::string>* slot = a == "--master"   ? &master
                                       : a == "--name"   ? &name
                                       : a == "--days"   ? &days
                                       : a == "--until"  ? &until
                                       : a == "--serial" ? &req.serial
                                       : a == "--out"    ? &out
                                                         : nullptr;
    if (!slot) return usage_error("непонятный параметр «" + a + "»");
    // An option that is the last argument has no value, so "--name" alone is refused here instead
    // of reading past the end.
    if (i + 1 >= args.size()) return usage_error("после " + a + " нужно значение");
    if (*slot) return usage_error(a + " задан дважды");
    *slot = args[++i];
  }
  if (!master) return usage_error("нужен --master: файл главного ключа");
  if (!name) return usage_error("нужно --name: имя оператора");
  if (!out) return usage_error("нужна --out: папка для пропуска");
  // Equal has_value results mean both or neither were given; for example "--days 30 --until
  // 2027-12-31" is refused.
  if (days.has_value() == until.has_value())
    return usage_error("нужен срок: --days или --until (одно из двух)");
  // --days counts from the same req.now that issue() checks expiry against, and --until gives the
  // midnight after that date.
  auto exp = days ? tav_pass::expiry_after_days(*days, req.now) : tav_pass::expiry_through_date(*until);
  if (!exp) return usage_error(exp.error());
  req.master_file = *master;
  req.name = *name;
  req.exp = *exp;
  req.out = *out;
  // Built with the project's master key, the tool signs with its secret half only.
  if (auto built_in = tav_engine::identity::master_key()) req.expected_master = built_in->b64();
  // Any refusal here, from the name and serial checks to reading the master key and writing files,
  // exits with status 1.
  auto issued = tav_pass::issue(req);
  if (!issued) return error(issued.error());
  // The day the user gave, as given: the pass ends at the following midnight, UTC.
  const std::string valid =
      until ? "по " + *until + " включительно (UTC)" : "до " + tav_pass::utc_text(req.exp);
  // The serial is taken from the result because issue() draws a random one when --serial was not
  // given.
  std::printf(
      "Пропуск оператора «%s» (номер %s) действует %s.\n"
      "Записаны: %s и %s (секретный ключ оператора).\n"
      "Положите оба файла в папку данных программы оператора.\n",
      req.name.c_str(), issued->serial.c_str(), valid.c_str(), issued->cert_file.c_str(),
      issued->key_file.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Without arguments the usage goes to stderr with status 2; an explicit --help or -h goes to
  // stdout with status 0.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // Copied before the erase, since erasing the first element would leave a reference to it
  // pointing at the next argument.
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "master") return master(args);
  if (command == "issue") return issue(args);
  return usage_error("непонятная команда «" + command + "»");
}
