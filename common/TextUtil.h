// Time, text and URL helpers of the client library. Stateless and safe from any thread (the UI
// thread, HTTP task threads and analytics all call them); the process locale is never changed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The current local time through strftime with a wide pattern; the result is at most 63 bytes in
// code page 936, and a pattern whose result is longer gives an empty string.
std::wstring FormatLocalTime(const std::wstring& pattern);
// Milliseconds since 1970-01-01 00:00 UTC, in 64 bits.
int64_t GetLocalTimeMs();

// Lower-cases ASCII letters only, so that results never depend on the process locale (the UI
// toolkit sets it from the environment). Its callers compare fixed ASCII words such as schemes.
std::wstring ToLowerW(std::wstring_view text);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);

// A copy without any space, tab, carriage return or line feed.
std::string RemoveBlank(std::string_view text);
// Replaces every occurrence of `search` in `text`, continuing behind each replacement so that the
// replacement is never searched again. An empty `search` changes nothing.
void ReplaceAll(std::wstring& text, std::wstring_view search, std::wstring_view replacement);
// The non-empty pieces between any of the delimiter characters, in order.
std::vector<std::string> SplitString(std::string_view text, std::string_view delimiters);
// Puts a backslash before every double quote; nothing else changes.
std::wstring EscapeQuotes(std::wstring_view text);
// A character of a plain file name: an ASCII letter, a digit, ".", "_" or "-". Names built from
// outside text keep only these, so they can never name a folder or climb out of one.
bool IsPlainNameChar(char c);
// The characters of text that IsPlainNameChar accepts, in order.
std::string PlainNameChars(std::string_view text);
// An address as it may be logged: without its user information, query and fragment, where tokens
// and passwords travel.
std::string AddressForLog(std::string_view url);
// Form encoding byte by byte: ASCII letters, digits and "-_.~" stay, a space becomes "+", every
// other byte becomes "%XX" with upper-case hex digits.
std::string UrlEncode(std::string_view text);

// Reads a size such as "1280x720" or "1280x720(HD)": the text is cut before a "(" that is not its
// first character, then split at the first of the separator characters. Without a separator, or
// with one in first place, the result is the defaults.
std::pair<int32_t, int32_t> ParseResolution(std::wstring_view text, std::wstring_view separators,
                                            int32_t defaultWidth, int32_t defaultHeight);
