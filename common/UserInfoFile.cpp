// The account file user.json: one compact JSON object in code page 936, the password and stream
// key sealed by the data protector. Called on the UI thread, or on the login callback's thread
// while the UI waits for it.
#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>

#include "common/FileUtil.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "common/UserInfoFields.h"
#include "platform/dataprotect/DataProtector.h"

namespace {

using web::json::value;
namespace fields = userinfo_fields;

constexpr int32_t kAccepted = 100;

struct Secret {
  const char* plainName;
  const char* protectedName;
  std::wstring UserInfo::*member;
};
constexpr Secret kSecrets[] = {
    {"pwd", "pwdProtected", &UserInfo::pwd},
    {"StrKey", "StrKeyProtected", &UserInfo::StrKey},
};

// Hands the character's UTF-16 code units to put: one, or a surrogate pair beyond the basic plane.
template <class Put>
void ForEachUtf16Unit(wchar_t c, Put&& put) {
  auto cp = static_cast<uint32_t>(c);
  if (cp < 0x10000) {
    put(cp);
    return;
  }
  cp -= 0x10000;
  put(0xD800 + (cp >> 10));
  put(0xDC00 + (cp & 0x3FF));
}

// Secrets are sealed as UTF-16LE text, so that a character beyond the basic plane keeps its exact
// form whatever the width of the platform's wide characters.
std::vector<uint8_t> ToUtf16Le(const std::wstring& text) {
  std::vector<uint8_t> out;
  auto put = [&](uint32_t unit) {
    out.push_back(static_cast<uint8_t>(unit & 0xFF));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  };
  for (wchar_t c : text) ForEachUtf16Unit(c, put);
  return out;
}

bool FromUtf16Le(const std::vector<uint8_t>& bytes, std::wstring& text) {
  if (bytes.size() % 2 != 0) return false;
  text.clear();
  for (size_t i = 0; i < bytes.size(); i += 2) {
    uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
      if (low >= 0xDC00 && low < 0xE000) {
        text += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    if (unit >= 0xD800 && unit < 0xE000) return false;
    text += static_cast<wchar_t>(unit);
  }
  return true;
}

// Base64 of the sealed value; "" for an empty value and when it cannot be sealed (never the
// clear text).
std::string ProtectText(const std::wstring& text, const char* purpose) {
  if (text.empty()) return "";
  std::vector<uint8_t> plain = ToUtf16Le(text);
  std::vector<uint8_t> blob;
  bool sealed = DataProtector()->Protect(plain, purpose, blob);
  std::fill(plain.begin(), plain.end(), 0);
  if (!sealed) return "";
  return utility::conversions::to_base64(std::vector<unsigned char>(blob.begin(), blob.end()));
}

// The value of a sealed member; false when it does not decode or open (copied from another user
// or machine, tampered with) and when it is empty, which counts as absent: an empty value is
// written so, and a clear member beside it stands.
bool UnprotectText(const std::string& base64, const char* purpose, std::wstring& text) {
  if (base64.empty()) return false;
  try {
    std::vector<unsigned char> blob = utility::conversions::from_base64(base64);
    std::vector<uint8_t> plain;
    if (!DataProtector()->Unprotect(std::vector<uint8_t>(blob.begin(), blob.end()), purpose,
                                    plain)) {
      return false;
    }
    bool ok = FromUtf16Le(plain, text);
    std::fill(plain.begin(), plain.end(), 0);
    return ok;
  } catch (const std::exception&) {
    return false;  // not Base64
  }
}

// The serialized JSON in wide form, with every character that code page 936 cannot hold written
// as a \uXXXX escape (a surrogate pair beyond the basic plane). Such characters stand only inside
// string values, so the file stays valid JSON and pure code page 936.
std::wstring EscapeForCp936(const std::wstring& json) {
  std::string probe;
  if (WideToCp936(json, probe)) return json;
  std::wstring out;
  auto escape = [&](uint32_t unit) {
    wchar_t buf[8];
    swprintf(buf, 8, L"\\u%04X", unit);
    out += buf;
  };
  for (wchar_t c : json) {
    if (WideToCp936(std::wstring(1, c), probe)) {
      out += c;
      continue;
    }
    ForEachUtf16Unit(c, escape);
  }
  return out;
}

}  // namespace

std::wstring UserInfo::ToJson() const {
  if (Flag != kAccepted) return L"";
  value object = value::object();
  for (const auto& f : fields::kServerTexts) {
    if (f.member == &UserInfo::pwd || f.member == &UserInfo::StrKey) continue;
    object[f.name] = value::string(WideToUtf8(this->*f.member));
  }
  for (const Secret& s : kSecrets) {
    object[s.protectedName] = value::string(ProtectText(this->*s.member, s.plainName));
  }
  for (const auto& f : fields::kServerNumbers) {
    object[f.name] = value::string(IntToString(this->*f.member));
  }
  for (const auto& f : fields::kMethods)
    object[f.name] = value::string(WideToUtf8(this->*f.member));
  for (const auto& f : fields::kIntegers) object[f.name] = value::number(this->*f.member);
  for (const auto& f : fields::kLocalTexts) {
    object[f.name] = value::string(WideToUtf8(this->*f.member));
  }
  for (const auto& f : fields::kSwitches) object[f.name] = value::boolean(this->*f.member);
  for (const auto& f : fields::kIntegerSwitches) {
    object[f.name] = value::number(this->*f.member ? 1 : 0);
  }
  return EscapeForCp936(Utf8ToWide(object.serialize()));
}

std::wstring UserInfo::LoadUserInfo(const std::wstring& path) {
  if (IsDirExist(path)) return L"user IsDirExist，file：" + path;
  if (!IsFileExist(path)) return L"user not IsFileExist，file：" + path;
  if (!IsFileReadAble(path)) return L"user not IsFileReadAble，file：" + path;

  value object;
  try {
    // JSON is parsed as UTF-8; the file's code page 936 is decoded by the reader.
    object = value::parse(WideToUtf8(ReadTextFile(path)));
  } catch (const std::exception& e) {
    return L"json parse error:" + Utf8ToWide(e.what());
  }
  if (object.is_object()) {
    for (const Secret& s : kSecrets) {
      std::wstring text;
      if (object.has_string_field(s.protectedName) &&
          UnprotectText(object.at(s.protectedName).as_string(), s.plainName, text)) {
        object[s.plainName] = value::string(WideToUtf8(text));
      }
    }
  }
  return FromJson(object);
}

std::wstring UserInfo::SaveUserInfo(const std::wstring& path) const {
  std::wstring text = ToJson();
  if (text.empty()) return L"user skip Flag:" + std::to_wstring(Flag);
  if (IsDirExist(path)) return L"user IsDirExist，file：" + path;
  if (IsFileExist(path) && !IsFileWriteAble(path))
    return L"user not IsFileWriteAble，file：" + path;
  // The file holds the account and its sealed secrets: for its owner only, also when an older
  // build left it readable by others, and so is the temporary file the text goes into first.
  return WriteTextFile(path, text, true);
}
