// Text encodings for every floor: code page 936 and UTF-8 against wide text. Stateless and safe
// from any thread: code page 936 goes through iconv with a handle per call, and the process
// locale is never read or changed.
#pragma once

#include <string>
#include <string_view>

// Code page 936 (GBK) is used only where bytes are fixed for a peer or a stored file. Like their C
// string ancestors, the conversions end the text at its first NUL.
// Returns false (and leaves out empty) on a byte sequence that is not code page 936.
bool Cp936ToWide(std::string_view in, std::wstring& out);
// Returns false (and leaves out empty) on a character that code page 936 cannot hold.
bool WideToCp936(std::wstring_view in, std::string& out);

// UTF-8 is the narrow form of every path, device name and text handed to Qt, X11, PulseAudio or
// FFmpeg. Malformed input (a lone surrogate, an invalid byte) becomes U+FFFD rather than failing.
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);
