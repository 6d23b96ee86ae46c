// Text encodings shared by every floor of the system: code page 936 and UTF-8 against wide text.
// No shared state: every iconv handle belongs to one call, so threads never meet on it and the
// process locale is untouched.
#include "platform/text/TextEncoding.h"

#include <iconv.h>

#include <cstdint>
#include <memory>

namespace {

// iconv names: "WCHAR_T" is the host's wchar_t (UTF-32 here). No //TRANSLIT or //IGNORE: a
// character that cannot be converted must fail the whole conversion.
constexpr const char* kCp936 = "CP936";
constexpr const char* kWide = "WCHAR_T";

// Code page 936 is at most two bytes per character, and every input byte yields at most one wide
// character, so both directions fit in a buffer sized from the input.
constexpr size_t kMaxCp936BytesPerChar = 2;

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvPtr = std::unique_ptr<void, IconvCloser>;

IconvPtr OpenIconv(const char* to, const char* from) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  return IconvPtr(cd);
}

// Converts inBytes bytes into out (room for outBytes); returns the bytes written, or -1 on an
// invalid or incomplete sequence, an unconvertible character or a missing converter.
long Iconv(const char* to, const char* from, const char* in, size_t inBytes, char* out,
           size_t outBytes) {
  IconvPtr cd = OpenIconv(to, from);
  if (!cd) return -1;
  char* inPtr = const_cast<char*>(in);
  char* outPtr = out;
  size_t outLeft = outBytes;
  if (iconv(static_cast<iconv_t>(cd.get()), &inPtr, &inBytes, &outPtr, &outLeft) ==
      static_cast<size_t>(-1)) {
    return -1;
  }
  // Flush any shift state (code page 936 has none, but the call is cheap and correct).
  if (iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &outPtr, &outLeft) ==
      static_cast<size_t>(-1)) {
    return -1;
  }
  return static_cast<long>(outBytes - outLeft);
}

template <class View>
View UpToNul(View text) {
  size_t nul = text.find(typename View::value_type{0});
  return nul == View::npos ? text : text.substr(0, nul);
}

constexpr wchar_t kReplacement = 0xFFFD;

bool IsUnicodeScalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

void AppendUtf8(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is malformed (overlong,
// a surrogate, beyond U+10FFFF, cut short).
size_t DecodeUtf8(std::string_view text, size_t i, uint32_t& c) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  size_t len;
  uint32_t min;
  if (lead < 0x80) {
    c = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, min = 0x80, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, min = 0x800, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, c = lead & 0x07;
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return c >= min && IsUnicodeScalar(c) ? len : 0;
}

}  // namespace

bool Cp936ToWide(std::string_view in, std::wstring& out) {
  in = UpToNul(in);
  out.clear();
  if (in.empty()) return true;
  std::wstring buffer(in.size(), L'\0');
  long written = Iconv(kWide, kCp936, in.data(), in.size(), reinterpret_cast<char*>(buffer.data()),
                       buffer.size() * sizeof(wchar_t));
  if (written < 0) return false;
  buffer.resize(static_cast<size_t>(written) / sizeof(wchar_t));
  out = std::move(buffer);
  return true;
}

bool WideToCp936(std::wstring_view in, std::string& out) {
  in = UpToNul(in);
  out.clear();
  if (in.empty()) return true;
  std::string buffer(in.size() * kMaxCp936BytesPerChar, '\0');
  long written = Iconv(kCp936, kWide, reinterpret_cast<const char*>(in.data()),
                       in.size() * sizeof(wchar_t), buffer.data(), buffer.size());
  if (written < 0) return false;
  buffer.resize(static_cast<size_t>(written));
  out = std::move(buffer);
  return true;
}

std::string WideToUtf8(std::wstring_view text) {
  text = UpToNul(text);
  std::string out;
  out.reserve(text.size());
  for (wchar_t w : text) {
    uint32_t c = static_cast<uint32_t>(w);
    AppendUtf8(IsUnicodeScalar(c) ? c : kReplacement, out);
  }
  return out;
}

std::wstring Utf8ToWide(std::string_view text) {
  text = UpToNul(text);
  std::wstring out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c = 0;
    size_t len = DecodeUtf8(text, i, c);
    if (len == 0) {
      out += kReplacement;
      i += 1;
    } else {
      out += static_cast<wchar_t>(c);
      i += len;
    }
  }
  return out;
}
