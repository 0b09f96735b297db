#include "huge_heap.h"

#include <sys/auxv.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tav_engine/common/sys_error.h"

namespace tav_signal {

namespace {

constexpr const char* kName = "GLIBC_TUNABLES";
constexpr std::string_view kSetting = "glibc.malloc.hugetlb";
constexpr std::string_view kWish = "glibc.malloc.hugetlb=1";
// The first argument of the second start; nobody else passes it.
constexpr std::string_view kAgain = "--started-for-huge-pages";

std::string tunables() {
  const char* now = std::getenv(kName);
  return now ? now : "";
}

std::string small_pages(std::string_view why) {
  return fmt::format(
      "tav-signal: память сервера в обычных страницах, не в больших: {}; запуск записи файла привязок может "
      "останавливать сервер на десятки миллисекунд",
      why);
}

}  // namespace

std::string heap_in_huge_pages(int& argc, char** argv) {
  if (argc > 1 && argv[1] == kAgain) {
    // The mark is ours alone: the settings never see it.
    for (int i = 1; i < argc; ++i) argv[i] = argv[i + 1];
    --argc;
    // Started through /proc/self/exe the process would be named "exe": it takes back the name
    // `ps` and `pkill` know it by.
    const char* base = std::strrchr(argv[0], '/');
    ::prctl(PR_SET_NAME, base ? base + 1 : argv[0]);
    if (tunables().find(kWish) != std::string::npos) return {};
    return small_pages(fmt::format("после перезапуска в окружении нет {}={}", kName, kWish));
  }
  const std::string before = tunables();
  // Whatever the administrator set for it stands.
  if (before.find(kSetting) != std::string::npos) return {};
  // With raised privileges the C library drops the wish from the environment of the next start.
  if (::getauxval(AT_SECURE) != 0)
    return small_pages(
        fmt::format("сервер запущен с дополнительными правами (file capability или setuid), а с ними "
                    "библиотека C не принимает {}",
                    kName));
  const auto failed = [&](int err) {
    if (before.empty()) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, before.c_str(), 1);
    }
    return small_pages(fmt::format("не удалось перезапустить сервер с {}={}: {}", kName, kWish,
                                   tav_engine::common::sys_text(err)));
  };
  if (argc < 1) return failed(EINVAL);
  const std::string wish = before.empty() ? std::string(kWish) : before + ":" + std::string(kWish);
  if (::setenv(kName, wish.c_str(), 1) != 0) return failed(errno);
  std::vector<char*> again(argv, argv + argc + 1);
  std::string mark(kAgain);
  again.insert(again.begin() + 1, mark.data());
  ::execv("/proc/self/exe", again.data());
  return failed(errno);
}

}  // namespace tav_signal
