// The account record's defaults, size lists and analytics map. Creation through GetInstance is
// safe from any thread; the screen query opens its own display connection.
#include "common/UserInfo.h"

#include "CastoraDeployment.h"
#include "common/TextConvert.h"
#include "common/UserInfoFields.h"
#include "platform/screen/ScreenSize.h"

namespace {

// GetMaxOutResolution's ceiling when the account names no largest size.
constexpr int32_t kMaxOutWidth = 1920;
constexpr int32_t kMaxOutHeight = 1080;

}  // namespace

UserInfo::UserInfo()
    : play_rtmp_url(std::wstring(L"rtmp://") + kTestStreamHost + L"/live/demo"),
      play_hls_url(std::wstring(L"http://") + kTestStreamHost + L"/live/demo.m3u8"),
      stream(std::wstring(L"demo?vhost=") + kTestStreamHost),
      Domain(std::wstring(L".") + kPublishDomain) {
  InitResolutionList();
}

UserInfo* UserInfo::GetInstance() {
  static UserInfo* instance = new UserInfo;  // never destroyed: read until the process ends
  return instance;
}

std::pair<int32_t, int32_t> UserInfo::GetMaxOutResolution(int32_t width, int32_t height) const {
  if (width < 0 || width > kMaxOutWidth) width = kMaxOutWidth;
  if (height < 0 || height > kMaxOutHeight) height = kMaxOutHeight;
  size_t star = MaxOutResolution.find(L'*');
  if (star != std::wstring::npos && star > 0) {
    // The account's own largest size is taken as it stands, beyond 1920x1080 too.
    return {WStringToInt(std::wstring_view(MaxOutResolution).substr(0, star)),
            WStringToInt(std::wstring_view(MaxOutResolution).substr(star + 1))};
  }
  return {width, height};
}

std::map<std::string, std::string> UserInfo::ToMap() const {
  return {
      {"user", WideToAnsi(user)},
      {"play_rtmp_url", WideToAnsi(play_rtmp_url)},
      {"play_hls_url", WideToAnsi(play_hls_url)},
      {"PubUrlPub", WideToAnsi(PubUrlPub)},
      {"PublishRoomInfo", WideToAnsi(PublishRoomInfo)},
      {"stream", WideToAnsi(userinfo_fields::StreamNameWithoutQuery(stream))},
      {"PubWay", WideToAnsi(PubWay)},
      {"Domain", WideToAnsi(Domain)},
      {"strUserID", WideToAnsi(strUserID)},
      {"Uin", WideToAnsi(Uin)},
      {"ChatUrl", WideToAnsi(ChatUrl)},
      {"MaxOutResolution", WideToAnsi(MaxOutResolution)},
      {"ADSampleRate", IntToString(ADSampleRate)},
      {"ADChannels", IntToString(ADChannels)},
      {"ADBitperSample", IntToString(ADBitperSample)},
      {"ADBitRate", IntToString(ADBitRate)},
      {"VDIntervalSecond", IntToString(VDIntervalSecond)},
      {"BFrameCount", IntToString(BFrameCount)},
      {"VD_method", WideToAnsi(VD_method)},
      {"VDFPS", IntToString(VDFPS)},
      {"abrDqmin", IntToString(abrDqmin)},
      {"VDBitRate", IntToString(VDBitRate)},
      {"VBRQuality", IntToString(VBRQuality)},
      {"VC_method", WideToAnsi(VC_method)},
      {"VCFPS", IntToString(VCFPS)},
      {"abrCqmin", IntToString(abrCqmin)},
      {"VCBitRate", IntToString(VCBitRate)},
      {"CQuality", IntToString(CQuality)},
      {"VF_method", WideToAnsi(VF_method)},
      {"VFFPS", IntToString(VFFPS)},
      {"abrFqmin", IntToString(abrFqmin)},
      {"VFBitRate", IntToString(VFBitRate)},
      {"VBRFQuality", IntToString(VBRFQuality)},
      {"Flag", IntToString(Flag)},
  };
}

void UserInfo::InitResolutionList() {
  std::optional<platform::ScreenInfo> screens = platform::QueryScreens();
  InitResolutionList(screens ? screens->virtualWidth : 0, screens ? screens->virtualHeight : 0);
}

void UserInfo::InitResolutionList(int32_t virtualWidth, int32_t virtualHeight) {
  _vecResolution = {L"320x240", L"480x270", L"480x360", L"640x360",  L"640x480",  L"720x480",
                    L"720x540", L"960x540", L"960x720", L"1280x720", L"1280x960", L"1920x1080"};
  _vecOutResolution = {L"320x240", L"480x360", L"640x360", L"640x480", L"960x540", L"960x720"};
  if (virtualWidth > 1280 && virtualHeight > 720) {
    _vecOutResolution.push_back(L"1280x720");
    // The height is tested against 1920 as well, on purpose: only screens at least that tall
    // offer the square entry.
    if (virtualWidth > 1920 && virtualHeight > 1920) _vecOutResolution.push_back(L"1920x1920");
  }
  _vecOutResolution.push_back(L"全屏");
}
