// The system's errors as the user reads them: Russian sentences that name the file or folder.
#include <gtest/gtest.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>

#include "support/process.h"
#include "tav_engine/common/files.h"
#include "tav_engine/common/sys_error.h"

namespace {

namespace fs = std::filesystem;
using namespace tav_engine::common;

bool has_latin(const std::string& s) {
  return std::ranges::any_of(s, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

TEST(SysText, NumbersInTheUsersWordsWithTheirFile) {
  const fs::path f = "/home/u/Загрузки/Tavro";
  struct Case {
    int err;
    const char* plain;
    const char* about;
  } cases[] = {
      {EACCES, "нет прав доступа", "нет прав на доступ к /home/u/Загрузки/Tavro"},
      {ENOSPC, "на диске не осталось места", "на диске не осталось места (/home/u/Загрузки/Tavro)"},
      {ENOENT, "нет такого файла или папки", "нет такого файла или папки: /home/u/Загрузки/Tavro"},
      {EROFS, "диск доступен только для чтения", "/home/u/Загрузки/Tavro: диск доступен только для чтения"},
      {ECONNREFUSED, "в соединении отказано", "в соединении отказано (/home/u/Загрузки/Tavro)"},
      {123456, "системная ошибка 123456", "системная ошибка 123456 (/home/u/Загрузки/Tavro)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(sys_text(c.err), c.plain);
    EXPECT_EQ(sys_text(c.err, f), c.about);
    EXPECT_EQ(sys_text(std::error_code(c.err, std::system_category()), f), c.about);
    EXPECT_EQ(sys_text(std::error_code(c.err, std::generic_category())), c.plain);
  }
  // No number the system knows reaches the user in the C library's English.
  for (int err = 1; err < 140; ++err) EXPECT_FALSE(has_latin(sys_text(err))) << err << ": " << sys_text(err);
  for (int eai : {EAI_NONAME, EAI_AGAIN, EAI_FAIL, EAI_SERVICE, EAI_FAMILY, EAI_BADFLAGS})
    EXPECT_FALSE(has_latin(resolver_text(eai))) << eai << ": " << resolver_text(eai);
  // Codes of other categories keep their own message.
  const std::error_code other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(sys_text(other), other.message());
}

// What a failed write of the program's own files says, from a real failure.
TEST(SysText, AFailedWriteSaysWhatAndWhere) {
  tav_test::TempDir dir;
  const fs::path missing = dir.path() / "нет" / "journal.jsonl";
  const auto r = write_atomic(missing, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "не удалось сохранить " + missing.string() + ": нет такого файла или папки");
}

}  // namespace
