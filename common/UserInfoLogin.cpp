// The login request and the taking of its reply. Login runs on the caller's (UI) thread; the
// continuation, FromJson on the record and the callback run on a cpprestsdk task thread. The
// published identity is guarded by its own mutex.
#include <cpprest/json.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>

#include "common/FileUtil.h"
#include "common/HttpRequest.h"
#include "common/Md5.h"
#include "common/TextConvert.h"
#include "common/TextUtil.h"
#include "common/UserInfo.h"
#include "common/UserInfoFields.h"
#include "platform/log/PlatformLog.h"

namespace {

using web::json::value;
namespace fields = userinfo_fields;

constexpr int32_t kAccepted = 100;
constexpr int32_t kCodeHandled = 100;
constexpr int32_t kCodeFailed = 500;
constexpr const wchar_t* kRefusedPrefix = L"登录失败！代码：";
constexpr const wchar_t* kUnusableText = L"用户名或密码含有无法使用的字符";

std::mutex g_identityMutex;
std::shared_ptr<const UserInfo::Identity> g_identity;

// A JSON integer that fits 32 bits (as_integer alone would wrap 4294967396 to 100).
bool AsInt32(const value& v, int32_t& out) {
  if (!v.is_number() || !v.as_number().is_int32()) return false;
  out = v.as_number().to_int32();
  return true;
}

// What an exception's text may show: cpprestsdk puts the whole request address, query included,
// into some of its texts, and the query carries the name and the password digest.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "...");
    }
  }
  return text;
}

// Calls the callback; an exception from it is the caller's fault and must not end the process
// (an exception left in a task kills it on Linux) nor call it a second time.
void Deliver(const LoginCallback& callback, int32_t code, const std::wstring& message,
             UserInfo* record) {
  if (!callback) return;
  try {
    callback(code, message, record);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "login callback threw: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "login callback threw\n");
  }
}

void OnLoginResponse(pplx::task<web::http::http_response> task, const std::wstring& user,
                     const std::wstring& pwd, const LoginCallback& callback, UserInfo* record,
                     const std::vector<std::string>& secrets) {
  int32_t code = kCodeFailed;
  std::wstring message = L"ERROR";
  try {
    web::http::http_response response = task.get();
    if (response.status_code() == web::http::status_codes::OK) {
      value reply = response.extract_json().get();  // refuses a body that is not JSON
      if (reply.is_object()) {
        // The record keeps what the presenter typed, whatever the service sent.
        reply["user"] = value::string(WideToUtf8(user));
        reply["pwd"] = value::string(WideToUtf8(pwd));
      }
      message = record->FromJson(reply);
      code = kCodeHandled;
    } else {
      message = L"HTTP " + std::to_wstring(response.status_code());
    }
  } catch (const std::exception& e) {
    std::string what = Redact(e.what(), secrets);
    PLATFORM_LOG_INFO("UserInfo::Login", "request failed: %s", what.c_str());
    message = Utf8ToWide(what);
  } catch (...) {
    message = L"unknown error";
  }
  Deliver(callback, code, message, record);
}

// The defaults that unusable values fall back to.
const UserInfo& Defaults() {
  static const UserInfo* defaults = new UserInfo;
  return *defaults;
}

bool IsAbsoluteDirectory(const std::wstring& path) {
  return !path.empty() && path[0] == L'/' && IsDirExist(path);
}

// No camera, screen or file delivers more pictures a second than this.
constexpr int32_t kMaxFrameRate = 10000;
// A key frame at least once a day: (kMaxIntervalSecond + 3) x kMaxFrameRate still fits an int.
constexpr int32_t kMaxIntervalSecond = 86400;
// Bit rates travel in units: video ones in 1024 bit/s, the audio one in 1000 bit/s. The engine
// proxy multiplies them out into an int (what the engine then makes of a rate is its own affair).
constexpr int32_t kVideoRateUnit = 1024;
constexpr int32_t kAudioRateUnit = 1000;
// The output sizes the engine takes (it makes odd sides even itself): 16 to 4096 x 2304.
constexpr int32_t kMinOutputSide = 16;
constexpr int32_t kMaxOutputWidth = 4096;
constexpr int32_t kMaxOutputHeight = 2304;

bool UsableOutputSize(int32_t width, int32_t height) {
  return width >= kMinOutputSide && width <= kMaxOutputWidth && height >= kMinOutputSide &&
         height <= kMaxOutputHeight;
}

// Values from a reply or a file that the engine or the windows cannot use go back to defaults.
void FallBackToUsableValues(UserInfo& r) {
  const UserInfo& d = Defaults();
  auto atLeast = [&](int32_t UserInfo::*m, int32_t minimum) {
    if (r.*m < minimum) r.*m = d.*m;
  };
  auto within = [&](int32_t UserInfo::*m, int32_t minimum, int32_t maximum) {
    if (r.*m < minimum || r.*m > maximum) r.*m = d.*m;
  };
  if (r._iVolume < 0 || r._iVolume > 100) r._iVolume = d._iVolume;
  // The engine divides by frame rates; the desktop's is VDFPS + 3. Key-frame distances are frame
  // rates times the interval (plus 2 or 3): the bounds keep those products inside an int.
  within(&UserInfo::VDFPS, 1 - 3, kMaxFrameRate - 3);
  within(&UserInfo::VCFPS, 1, kMaxFrameRate);
  within(&UserInfo::VFFPS, 1, kMaxFrameRate);
  within(&UserInfo::VDIntervalSecond, 1, kMaxIntervalSecond);
  const auto rateUnits = [&](int32_t UserInfo::*m, int32_t unit) {
    within(m, INT32_MIN / unit, INT32_MAX / unit);
  };
  rateUnits(&UserInfo::VDBitRate, kVideoRateUnit);
  rateUnits(&UserInfo::VCBitRate, kVideoRateUnit);
  rateUnits(&UserInfo::VFBitRate, kVideoRateUnit);
  rateUnits(&UserInfo::ADBitRate, kAudioRateUnit);
  within(&UserInfo::_vDWidth, kMinOutputSide, kMaxOutputWidth);
  within(&UserInfo::_vDHeight, kMinOutputSide, kMaxOutputHeight);
  atLeast(&UserInfo::_audioIndex, 0);
  atLeast(&UserInfo::_camIndex, 0);
  auto size = ParseResolution(r._outResoluton, L"x", 0, 0);
  if (!UsableOutputSize(size.first, size.second)) r._outResoluton = d._outResoluton;
  if (r._iResolutionIndex < 0 ||
      static_cast<size_t>(r._iResolutionIndex) >= r._vecOutResolution.size()) {
    r._iResolutionIndex = d._iResolutionIndex;
  }
  if (!r._strRecordFilePath.empty() && !IsAbsoluteDirectory(r._strRecordFilePath)) {
    r._strRecordFilePath = d._strRecordFilePath;
  }
}

}  // namespace

void UserInfo::Login(const std::string& url, const std::wstring& user, const std::wstring& pwd,
                     LoginCallback callback) {
  std::string narrowUser;
  std::string narrowPwd;
  if (!WideToCp936(user, narrowUser) || !WideToCp936(pwd, narrowPwd)) {
    // Such a name or password has no bytes the service knows; sending "" in its place would
    // offer every such password as the same empty one.
    pplx::create_task([callback, this] { Deliver(callback, kCodeHandled, kUnusableText, this); });
    return;
  }
  std::string digest = Md5Hex(narrowPwd);
  std::string address = AppendQuery(url, {{"id", narrowUser}, {"pwd", digest}});
  size_t question = address.find('?', 1);
  std::vector<std::string> secrets = {
      question == std::string::npos ? std::string() : address.substr(question + 1),
      "id=" + UrlEncode(narrowUser), digest};
  UserInfo* record = this;
  HttpRequest(AnsiToWide(address), L"", L"GET", L"")
      .then([user, pwd, callback, record, secrets](pplx::task<web::http::http_response> task) {
        OnLoginResponse(std::move(task), user, pwd, callback, record, secrets);
      });
}

std::wstring UserInfo::FromJson(const value& object) {
  int32_t flag = 0;
  bool haveFlag = object.has_field("Flag") && AsInt32(object.at("Flag"), flag);
  if (!haveFlag || flag != kAccepted) {
    // The text is read as the C string it becomes, so a text that starts with a NUL is no text:
    // an empty result would read as an accepted login.
    if (object.has_string_field("FlagString")) {
      std::wstring text = Utf8ToWide(object.at("FlagString").as_string());
      if (!text.empty()) return text;
    }
    return kRefusedPrefix + std::to_wstring(haveFlag ? flag : kCodeFailed);
  }

  std::wstring result;
  try {
    auto text = [&](const fields::Text& f) {
      if (object.has_string_field(f.name))
        this->*f.member = Utf8ToWide(object.at(f.name).as_string());
    };
    for (const auto& f : fields::kServerTexts) text(f);
    for (const auto& f : fields::kServerNumbers) {
      if (object.has_string_field(f.name)) {
        this->*f.member = WStringToInt(Utf8ToWide(object.at(f.name).as_string()));
      }
    }
    for (const auto& f : fields::kMethods) {
      text(f);
      if (this->*f.member != L"cbr") this->*f.member = L"vbr";
    }
    for (const auto& f : fields::kIntegers) {
      if (object.has_field(f.name)) AsInt32(object.at(f.name), this->*f.member);
    }
    for (const auto& f : fields::kLocalTexts) text(f);
    for (const auto& f : fields::kSwitches) {
      if (object.has_boolean_field(f.name)) this->*f.member = object.at(f.name).as_bool();
    }
    for (const auto& f : fields::kIntegerSwitches) {
      int32_t on = 0;
      if (object.has_field(f.name) && AsInt32(object.at(f.name), on)) this->*f.member = on != 0;
    }
  } catch (const web::json::json_exception& e) {
    result = L"json value error:" + Utf8ToWide(e.what());
  }
  FallBackToUsableValues(*this);
  if (this == GetInstance()) PublishIdentity();
  return result;
}

std::wstring UserInfo::GetPublishJson() const {
  if (Flag != kAccepted) return L"";
  value object = value::object();
  // The publish texts: PubUrlPub to MaxOutResolution.
  for (const auto& f : std::span(fields::kServerTexts).subspan(fields::kFirstPublishText)) {
    object[f.name] = value::string(WideToUtf8(this->*f.member));
  }
  object["stream"] = value::string(WideToUtf8(fields::StreamNameWithoutQuery(stream)));
  for (const auto& f : fields::kServerNumbers) {
    object[f.name] = value::string(IntToString(this->*f.member));
  }
  for (const auto& f : fields::kMethods)
    object[f.name] = value::string(WideToUtf8(this->*f.member));
  return Utf8ToWide(object.serialize());
}

void UserInfo::PublishIdentity() const {
  auto identity = std::make_shared<const Identity>(Identity{user, Uin});
  std::lock_guard lock(g_identityMutex);
  g_identity = std::move(identity);
}

std::shared_ptr<const UserInfo::Identity> UserInfo::PublishedIdentity() {
  std::lock_guard lock(g_identityMutex);
  return g_identity;
}
