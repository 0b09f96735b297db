#pragma once
// The system's error numbers in the user's words: the C library's own texts are English.
#include <filesystem>
#include <string>
#include <system_error>

namespace tav_engine::common {

// What went wrong, to follow a colon: "нет прав доступа", "на диске не осталось места"; a number
// without a text of its own: "системная ошибка 1234".
std::string sys_text(int err);

// The same about a file or folder, naming it: "нет прав на доступ к /a/b", "на диске не осталось
// места (/a)", "системная ошибка 1234 (/a/b)".
std::string sys_text(int err, const std::filesystem::path& about);

// An error code of the standard library: system and generic codes as above, others by their own
// message.
std::string sys_text(const std::error_code& ec);
std::string sys_text(const std::error_code& ec, const std::filesystem::path& about);

// Why a name was not found, by getaddrinfo's error: "такого имени нет", "сервер имён не отвечает".
std::string resolver_text(int eai);

}  // namespace tav_engine::common
