// The MD5 digest (RFC 1321) of a byte string, as the login request sends the password. Holds no
// state between calls, so any thread may call it.
#pragma once

#include <string>
#include <string_view>

// 32 lower-case hexadecimal digits. Bytes are taken as unsigned, so every input, ASCII or not,
// gives the standard digest.
std::string Md5Hex(std::string_view bytes);
