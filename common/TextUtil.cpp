// Time, text and URL helpers of the client library. No shared state; localtime_r keeps the
// time helpers safe on several threads.
#include "common/TextUtil.h"

#include <chrono>
#include <ctime>

#include "common/TextConvert.h"

namespace {

// strftime's result buffer: 63 bytes and the terminating NUL; the system's patterns need 23.
constexpr size_t kTimeTextSize = 64;

wchar_t AsciiLower(wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsUrlSafe(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::wstring FormatLocalTime(const std::wstring& pattern) {
  std::string narrow = WideToAnsi(pattern);
  if (narrow.empty()) return {};
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr) return {};
  char text[kTimeTextSize];
  size_t length = strftime(text, sizeof text, narrow.c_str(), &local);
  return AnsiToWide(std::string_view(text, length));
}

int64_t GetLocalTimeMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::wstring ToLowerW(std::wstring_view text) {
  std::wstring lower(text);
  for (wchar_t& c : lower) c = AsciiLower(c);
  return lower;
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return ToLowerW(a) == ToLowerW(b); }

bool IsPlainNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

std::string PlainNameChars(std::string_view text) {
  std::string kept;
  for (char c : text) {
    if (IsPlainNameChar(c)) kept += c;
  }
  return kept;
}

std::string AddressForLog(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  // "scheme://user:password@host/path": the user information ends at the last "@" before the path.
  const size_t scheme = rest.find("://");
  const size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t path = rest.find('/', authority);
  const size_t at = rest.substr(0, path).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(rest);
  return std::string(rest.substr(0, authority)) + std::string(rest.substr(at + 1));
}

std::string RemoveBlank(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  for (char c : text) {
    if (!IsBlank(c)) result += c;
  }
  return result;
}

void ReplaceAll(std::wstring& text, std::wstring_view search, std::wstring_view replacement) {
  if (search.empty()) return;
  for (size_t at = text.find(search); at != std::wstring::npos;
       at = text.find(search, at + replacement.size())) {
    text.replace(at, search.size(), replacement);
  }
}

std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters) {
  std::vector<std::string> pieces;
  size_t start = text.find_first_not_of(delimiters);
  while (start != std::string_view::npos) {
    size_t end = text.find_first_of(delimiters, start);
    pieces.emplace_back(text.substr(start, end - start));
    start = end == std::string_view::npos ? end : text.find_first_not_of(delimiters, end);
  }
  return pieces;
}

std::wstring EscapeQuotes(std::wstring_view text) {
  std::wstring result;
  result.reserve(text.size());
  for (wchar_t c : text) {
    if (c == L'"') result += L'\\';
    result += c;
  }
  return result;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(text.size() * 3);
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (IsUrlSafe(c)) {
      result += ch;
    } else if (c == ' ') {
      result += '+';
    } else {
      result += '%';
      result += kHex[c >> 4];
      result += kHex[c & 0x0F];
    }
  }
  return result;
}

std::pair<int32_t, int32_t> ParseResolution(std::wstring_view text, std::wstring_view separators,
                                            int32_t defaultWidth, int32_t defaultHeight) {
  if (size_t paren = text.find(L'('); paren != std::wstring_view::npos && paren > 0) {
    text = text.substr(0, paren);
  }
  size_t at = text.find_first_of(separators);
  if (at == std::wstring_view::npos || at == 0) return {defaultWidth, defaultHeight};
  return {WStringToInt(text.substr(0, at)), WStringToInt(text.substr(at + 1))};
}
