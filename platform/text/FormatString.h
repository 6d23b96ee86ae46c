// printf-style formatting into narrow and wide strings, for the logs of every floor. Stateless;
// callable from any thread.
#pragma once

#include <cstdarg>
#include <string>

// printf-style formatting into a narrow string; the text grows until the result fits.
// Outside text (device names, paths, FFmpeg texts) is always an argument, never the format.
std::string FormatString(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStringV(const char* format, va_list args);

// Wide printf-style formatting (glibc: "%ls" for a wide argument, "%s" for a narrow one).
// Returns an empty string when the format is null or formatting fails.
std::wstring FormatWString(const wchar_t* format, ...);
