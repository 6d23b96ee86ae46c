// The account record's members by JSON name and type, shared by the login reply, the publish
// settings text and user.json so that the three agree on every name, and the stream name as the
// publish settings and the analytics give it. Constant data and a pure function only.
#pragma once

#include "common/UserInfo.h"

namespace userinfo_fields {

struct Text {
  const char* name;
  std::wstring UserInfo::*member;
};
struct Number {
  const char* name;
  int32_t UserInfo::*member;
};
struct Switch {
  const char* name;
  bool UserInfo::*member;
};

// The server's 15 texts, in the record's order.
inline constexpr Text kServerTexts[] = {
    {"user", &UserInfo::user},
    {"pwd", &UserInfo::pwd},
    {"dsc", &UserInfo::dsc},
    {"play_rtmp_url", &UserInfo::play_rtmp_url},
    {"play_hls_url", &UserInfo::play_hls_url},
    {"PubUrlPub", &UserInfo::PubUrlPub},
    {"PublishRoomInfo", &UserInfo::PublishRoomInfo},
    {"stream", &UserInfo::stream},
    {"PubWay", &UserInfo::PubWay},
    {"StrKey", &UserInfo::StrKey},
    {"Domain", &UserInfo::Domain},
    {"strUserID", &UserInfo::strUserID},
    {"Uin", &UserInfo::Uin},
    {"ChatUrl", &UserInfo::ChatUrl},
    {"MaxOutResolution", &UserInfo::MaxOutResolution},
};

// Where the publish point begins among the texts (PubUrlPub).
inline constexpr size_t kFirstPublishText = 5;

// The server's 18 numbers, sent and stored as decimal text.
inline constexpr Number kServerNumbers[] = {
    {"ADSampleRate", &UserInfo::ADSampleRate},
    {"ADChannels", &UserInfo::ADChannels},
    {"ADBitperSample", &UserInfo::ADBitperSample},
    {"ADBitRate", &UserInfo::ADBitRate},
    {"VDIntervalSecond", &UserInfo::VDIntervalSecond},
    {"BFrameCount", &UserInfo::BFrameCount},
    {"VDFPS", &UserInfo::VDFPS},
    {"abrDqmin", &UserInfo::abrDqmin},
    {"VDBitRate", &UserInfo::VDBitRate},
    {"VBRQuality", &UserInfo::VBRQuality},
    {"VCFPS", &UserInfo::VCFPS},
    {"abrCqmin", &UserInfo::abrCqmin},
    {"VCBitRate", &UserInfo::VCBitRate},
    {"CQuality", &UserInfo::CQuality},
    {"VFFPS", &UserInfo::VFFPS},
    {"abrFqmin", &UserInfo::abrFqmin},
    {"VFBitRate", &UserInfo::VFBitRate},
    {"VBRFQuality", &UserInfo::VBRFQuality},
};

// The three rate-control methods: "cbr" exactly, anything else is "vbr".
inline constexpr Text kMethods[] = {
    {"VD_method", &UserInfo::VD_method},
    {"VC_method", &UserInfo::VC_method},
    {"VF_method", &UserInfo::VF_method},
};

// JSON integers: the login flag and the local numbers.
inline constexpr Number kIntegers[] = {
    {"Flag", &UserInfo::Flag},
    {"_vDWidth", &UserInfo::_vDWidth},
    {"_vDHeight", &UserInfo::_vDHeight},
    {"_audioIndex", &UserInfo::_audioIndex},
    {"_iVolume", &UserInfo::_iVolume},
    {"_iLockMode", &UserInfo::_iLockMode},
    {"_camIndex", &UserInfo::_camIndex},
    {"_iResolutionIndex", &UserInfo::_iResolutionIndex},
    {"_nAntiNoiseVal", &UserInfo::_nAntiNoiseVal},
};

inline constexpr Text kLocalTexts[] = {
    {"_outResoluton", &UserInfo::_outResoluton},
    {"_audioDevice", &UserInfo::_audioDevice},
    {"_strRecordFilePath", &UserInfo::_strRecordFilePath},
    {"_strCam", &UserInfo::_strCam},
};

// JSON booleans.
inline constexpr Switch kSwitches[] = {
    {"_bLockCapWnd", &UserInfo::_bLockCapWnd},
    {"_audioMix", &UserInfo::_audioMix},
    {"_antiNoise", &UserInfo::_antiNoise},
    {"_bManualResolution", &UserInfo::_bManualResolution},
};

// Switches kept as the integers 0 and 1.
inline constexpr Switch kIntegerSwitches[] = {
    {"_iSmoothZoom", &UserInfo::_iSmoothZoom},
    {"_iMouseFollow", &UserInfo::_iMouseFollow},
};

// The stream name without its query: the first run of characters other than "?" (leading "?" are
// skipped), or an empty text. The query may carry the publish key, so it never leaves the record.
inline std::wstring StreamNameWithoutQuery(const std::wstring& stream) {
  size_t begin = stream.find_first_not_of(L'?');
  return begin == std::wstring::npos ? std::wstring()
                                     : stream.substr(begin, stream.find(L'?', begin) - begin);
}

}  // namespace userinfo_fields
