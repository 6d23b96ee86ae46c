// Text and number conversions shared by Castora and the engine library. No shared state, and the
// process locale is never read or changed.
#include "common/TextConvert.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

std::wstring AnsiToWide(std::string_view text) {
  std::wstring out;
  Cp936ToWide(text, out);
  return out;
}

std::string WideToAnsi(std::wstring_view text) {
  std::string out;
  WideToCp936(text, out);
  return out;
}

std::string IntToString(int32_t value) { return std::to_string(value); }

std::string Int64ToString(int64_t value) { return std::to_string(value); }

std::wstring IntToWString(int32_t value) { return AnsiToWide(IntToString(value)); }

std::string DoubleToString(int decimals, double value) {
  constexpr int kFixedDecimals = 6;  // what "%f" writes
  // The largest double has 309 integer digits; with sign, point and six decimals this always fits.
  char text[400];
  // to_chars ignores LC_NUMERIC, which the UI toolkit sets from the environment ("2,5" in some).
  auto [end, ec] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, kFixedDecimals);
  if (ec != std::errc()) return {};
  std::string result(text, end);
  if (!std::isfinite(value)) return result;
  decimals = std::clamp(decimals, 0, kFixedDecimals);
  result.resize(result.size() - static_cast<size_t>(kFixedDecimals - decimals));
  return result;
}

int32_t StringToInt(std::string_view text) {
  size_t i = 0;
  // The C locale's white space, as a stream extraction skips it.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || text[i] < '0' || text[i] > '9') return 0;
  int64_t magnitude = 0;
  constexpr int64_t kLimit = int64_t{INT32_MAX} + 1;  // enough to know that it saturates
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min(kLimit, magnitude * 10 + (text[i] - '0'));
  }
  if (negative) return static_cast<int32_t>(-magnitude);  // -2^31 itself fits
  return static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
}

int32_t WStringToInt(std::wstring_view text) { return StringToInt(WideToAnsi(text)); }
