/*
 * Turns errno values, std::error_code values and getaddrinfo codes into short Russian messages
 * meant for people. A number is looked up in a fixed table. With a path, a table text containing
 * "{}" gets the path put in its place; otherwise the plain text is followed by the path in
 * brackets. A number missing from the table is given as "системная ошибка N". Error codes outside
 * the system and generic categories keep their own message.
 */
#include "tav_engine/common/sys_error.h"

#include <netdb.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace tav_engine::common {

namespace {

// One table row: a number, its text on its own, and optionally a template that names a path.
struct Wording {
  int err;
  std::string_view plain;
  // With "{}" for the file or folder; empty: the plain text followed by it in brackets.
  std::string_view about = {};
};

// The numbers a person meets with files and connections; the rest is told by number.
constexpr Wording kWordings[] = {
    {EACCES, "нет прав доступа", "нет прав на доступ к {}"},
    {EPERM, "нет прав на это действие", "нет прав на доступ к {}"},
    {EROFS, "диск доступен только для чтения", "{}: диск доступен только для чтения"},
    {ENOSPC, "на диске не осталось места"},
    {EDQUOT, "исчерпана квота на диске"},
    {EFBIG, "файл слишком велик для этого диска", "{} слишком велик для этого диска"},
    {ENOENT, "нет такого файла или папки", "нет такого файла или папки: {}"},
    {ENOTDIR, "часть пути — не папка", "часть пути {} — не папка"},
    {EISDIR, "это папка, а не файл", "{} — папка, а не файл"},
    {EEXIST, "такое имя уже занято", "{} уже существует"},
    {ENOTEMPTY, "папка не пуста", "папка {} не пуста"},
    {ENAMETOOLONG, "слишком длинное имя", "слишком длинное имя: {}"},
    {ELOOP, "на пути символическая ссылка", "{} — символическая ссылка, а не файл"},
    {EBUSY, "файл занят", "{} занят другой программой"},
    {ETXTBSY, "файл занят", "{} занят другой программой"},
    {EXDEV, "нельзя перенести на другой диск", "нельзя перенести {} на другой диск"},
    {EIO, "ошибка чтения или записи на диске"},
    {ENOEXEC, "это не программа для этой системы", "{} — не программа для этой системы"},
    {E2BIG, "слишком длинная командная строка"},
    {EMFILE, "открыто слишком много файлов"},
    {ENFILE, "открыто слишком много файлов"},
    {ENOMEM, "не хватает памяти"},
    {EAGAIN, "ресурс временно недоступен"},
    {EINVAL, "недопустимое значение"},
    {ENODEV, "нет такого устройства"},
    {ENXIO, "нет такого устройства"},
    {ENOTSUP, "действие не поддерживается"},
    {ENOSYS, "действие не поддерживается"},
    {ECONNREFUSED, "в соединении отказано"},
    {ECONNRESET, "соединение сброшено"},
    {ECONNABORTED, "соединение прервано"},
    {EPIPE, "соединение прервано"},
    {ENOTCONN, "нет соединения"},
    {ETIMEDOUT, "время ожидания истекло"},
    {ENETUNREACH, "сеть недоступна"},
    {ENETDOWN, "сеть недоступна"},
    {EHOSTUNREACH, "компьютер недоступен по сети"},
    {EADDRINUSE, "адрес уже занят"},
    {EADDRNOTAVAIL, "адрес недоступен"},
};

// Scans the table linearly, and the first row with the number wins.
const Wording* wording(int err) {
  for (const Wording& w : kWordings)
    if (w.err == err) return &w;
  return nullptr;
}

// Only these two categories carry errno numbers; codes from any other category are numbered by
// that category and described by its own message.
bool from_system(const std::error_code& ec) {
  return ec.category() == std::system_category() || ec.category() == std::generic_category();
}

}  // namespace

std::string sys_text(int err) {
  if (const Wording* w = wording(err)) return std::string(w->plain);
  return fmt::format("системная ошибка {}", err);
}

std::string sys_text(int err, const std::filesystem::path& about) {
  const Wording* w = wording(err);
  // fmt::runtime is needed because the template is chosen at run time. For example, EACCES with
  // "/x" gives "нет прав на доступ к /x".
  if (w && !w->about.empty()) return fmt::format(fmt::runtime(w->about), about.string());
  // For example, ENOSPC with "/x" gives "на диске не осталось места (/x)", and an unlisted 9999
  // gives "системная ошибка 9999 (/x)".
  return fmt::format("{} ({})", sys_text(err), about.string());
}

std::string sys_text(const std::error_code& ec) {
  return from_system(ec) ? sys_text(ec.value()) : ec.message();
}

std::string sys_text(const std::error_code& ec, const std::filesystem::path& about) {
  return from_system(ec) ? sys_text(ec.value(), about) : fmt::format("{} ({})", ec.message(), about.string());
}

std::string resolver_text(int eai) {
  switch (eai) {
    case EAI_NONAME:
    case EAI_NODATA:
      return "такого имени нет";
    case EAI_AGAIN:
      return "сервер имён не отвечает";
    case EAI_FAIL:
      return "сервер имён отказал";
    case EAI_SERVICE:
      return "неизвестный порт";
    case EAI_MEMORY:
      return sys_text(ENOMEM);
    case EAI_SYSTEM:
      // EAI_SYSTEM leaves the cause in errno, so this must run before anything else changes errno
      // after the lookup.
      return sys_text(errno);
    default:
      return fmt::format("ошибка поиска имени {}", eai);
  }
}

}  // namespace tav_engine::common
