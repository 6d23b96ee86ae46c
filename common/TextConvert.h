// Text and number conversions shared by Castora and the engine library (which links its own hidden
// copy). Stateless and safe from any thread: code page 936 goes through iconv with a handle per
// call, the process locale is never read or changed, and numbers never depend on LC_NUMERIC.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Code page 936 (GBK) is used only where bytes are fixed for a peer or a stored file. Like their C
// string ancestors, the conversions end the text at its first NUL.
// Returns false (and leaves out empty) on a byte sequence that is not code page 936.
bool Cp936ToWide(std::string_view in, std::wstring& out);
// Returns false (and leaves out empty) on a character that code page 936 cannot hold.
bool WideToCp936(std::wstring_view in, std::string& out);

// Code page 936 to wide; invalid input gives an empty string.
std::wstring AnsiToWide(std::string_view text);
// Wide to code page 936; a character the code page cannot hold gives an empty string.
std::string WideToAnsi(std::wstring_view text);

// UTF-8 is the narrow form of every path, device name and text handed to Qt, X11, PulseAudio or
// FFmpeg. Malformed input (a lone surrogate, an invalid byte) becomes U+FFFD rather than failing.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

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
