// printf-style formatting into narrow and wide strings.
#include "platform/text/FormatString.h"

#include <cstdio>
#include <cwchar>
#include <vector>

namespace {

// The first try of FormatString; most log lines fit.
constexpr size_t kFormatStartSize = 512;

}  // namespace

std::string FormatStringV(const char* format, va_list args) {
  if (format == nullptr) return {};
  std::vector<char> text(kFormatStartSize);
  for (;;) {
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text.data(), text.size(), format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < text.size())
      return std::string(text.data(), static_cast<size_t>(n));
    text.resize(text.size() * 2);
  }
}

std::string FormatString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatStringV(format, args);
  va_end(args);
  return text;
}

std::wstring FormatWString(const wchar_t* format, ...) {
  if (format == nullptr) return {};
  // glibc has no count-only wide formatter: grow until vswprintf stops reporting "too small".
  constexpr size_t kMaxWide = 1 << 20;
  std::vector<wchar_t> text(256);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = vswprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (n > 0) return std::wstring(text.data(), static_cast<size_t>(n));
    if (n == 0 || text.size() >= kMaxWide) return {};
    text.resize(text.size() * 2);
  }
}
