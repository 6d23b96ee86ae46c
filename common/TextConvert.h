// Text and number conversions shared by Castora and the engine library (which links its own hidden
// copy), over the platform floor's encodings (TextEncoding.h, included for every caller). Stateless
// and safe from any thread; numbers never depend on LC_NUMERIC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/TextEncoding.h"

// Code page 936 to wide; invalid input gives an empty string.
std::wstring AnsiToWide(std::string_view text);
// Wide to code page 936; a character the code page cannot hold gives an empty string.
std::string WideToAnsi(std::wstring_view text);

// Decimal text, minus sign for negative values, no grouping.
std::string IntToString(int32_t value);
std::string Int64ToString(int64_t value);
std::wstring IntToWString(int32_t value);

// The value with six decimals, cut (not rounded) to `decimals` of them; 0 keeps the point, so
// (0, 2.5) gives "2.". `decimals` is clamped to 0..6; inf and nan come back whole.
std::string DoubleToString(int decimals, double value);

// Reads a leading decimal integer as a stream extraction would: white space skipped, an optional
// sign, digits up to the first other character. Text that does not begin with a number gives 0;
// a number beyond the int32 range saturates to INT32_MAX or INT32_MIN.
int32_t StringToInt(std::string_view text);
int32_t WStringToInt(std::wstring_view text);
