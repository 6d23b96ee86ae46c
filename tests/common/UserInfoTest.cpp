/*
 * Checks UserInfo's plain state: every constructor default, the output-size list built from the
 * screen size, the parsing of MaxOutResolution, the ToMap export and the shared record from
 * GetInstance. platform::SetSyntheticScreens sets the screen size the constructor measures, so
 * each test decides which output sizes appear. ToMap values are compared after WideToAnsi
 * conversion.
 */
#include "common/UserInfo.h"

#include <gtest/gtest.h>

#include <thread>

#include "CastoraDeployment.h"
#include "common/TextConvert.h"
#include "platform/screen/SyntheticScreenSize.h"

namespace {

using Sizes = std::vector<std::wstring>;

// The six output sizes offered on any screen; OutList appends the screen-dependent tail.
const Sizes kBaseOut = {L"320x240", L"480x360", L"640x360", L"640x480", L"960x540", L"960x720"};

Sizes OutList(std::initializer_list<const wchar_t*> tail) {
  Sizes sizes = kBaseOut;
  sizes.insert(sizes.end(), tail.begin(), tail.end());
  return sizes;
}

TEST(UserInfo, ConstructorDefaults) {
  // With nullopt the constructor measures a 0x0 screen, so only the fixed sizes and 全屏 are
  // offered.
  platform::SetSyntheticScreens(std::nullopt);  // no display: a 0x0 virtual screen
  UserInfo u;
  const std::string testHost = WideToAnsi(kTestStreamHost);  // the deployment's settings
  // ToMap holds 34 text entries; the stream field itself keeps its vhost query, as checked below.
  std::map<std::string, std::string> want = {
      {"user", ""},
      {"play_rtmp_url", "rtmp://" + testHost + "/live/demo"},
      {"play_hls_url", "http://" + testHost + "/live/demo.m3u8"},
      {"PubUrlPub", "push"},
      {"PublishRoomInfo", "zellive"},
      {"stream", "demo"},  // the name alone: a query may carry the key
      {"PubWay", "rtmp"},
      {"Domain", "." + WideToAnsi(kPublishDomain)},
      {"strUserID", "0"},
      {"Uin", "402"},
      {"ChatUrl", ""},
      {"MaxOutResolution", "1280*720"},
      {"ADSampleRate", "44100"},
      {"ADChannels", "2"},
      {"ADBitperSample", "16"},
      {"ADBitRate", "32"},
      {"VDIntervalSecond", "1"},
      {"BFrameCount", "0"},
      {"VD_method", "cbr"},
      {"VDFPS", "7"},
      {"abrDqmin", "30"},
      {"VDBitRate", "300"},
      {"VBRQuality", "0"},
      {"VC_method", "cbr"},
      {"VCFPS", "25"},
      {"abrCqmin", "30"},
      {"VCBitRate", "300"},
      {"CQuality", "30"},
      {"VF_method", "cbr"},
      {"VFFPS", "15"},
      {"abrFqmin", "30"},
      {"VFBitRate", "300"},
      {"VBRFQuality", "30"},
      {"Flag", "500"},
  };
  EXPECT_EQ(u.ToMap(), want);
  EXPECT_EQ(u.stream, L"demo?vhost=" + std::wstring(kTestStreamHost));
  EXPECT_EQ(u.pwd, L"");
  EXPECT_EQ(u.dsc, L"测速数据");
  EXPECT_EQ(u.StrKey, L"");

  EXPECT_EQ(u._vDWidth, 640);
  EXPECT_EQ(u._vDHeight, 480);
  EXPECT_EQ(u.GetOutResolution(), L"640x480");
  EXPECT_EQ(u._audioDevice, L"");
  EXPECT_EQ(u._audioIndex, 0);
  EXPECT_FALSE(u._bLockCapWnd || u._audioMix || u._antiNoise || u._iSmoothZoom || u._iMouseFollow);
  EXPECT_EQ(u._iVolume, 60);
  EXPECT_EQ(u._iLockMode, 0);
  EXPECT_EQ(u.GetRecordFilePath(), L"");
  EXPECT_EQ(u._camIndex, 0);
  EXPECT_EQ(u._strCam, L"");
  EXPECT_EQ(u._iResolutionIndex, 3);
  EXPECT_EQ(u._nAntiNoiseVal, 0);
  EXPECT_EQ(u._vecResolution,
            (Sizes{L"320x240", L"480x270", L"480x360", L"640x360", L"640x480", L"720x480",
                   L"720x540", L"960x540", L"960x720", L"1280x720", L"1280x960", L"1920x1080"}));
  EXPECT_EQ(u._vecOutResolution, OutList({L"全屏"}));
}

// The 1280x720 entry appears only once the screen exceeds it in both width and height: at 1281x721
// but not at 1281x720. 1920x1920 appears only at 3840x2160, not at 1920x2160. The 12 capture sizes
// never change.
TEST(UserInfo, OutputSizesFollowTheVirtualScreen) {
  struct Case {
    int32_t width, height;
    Sizes want;
  };
  const Case kCases[] = {
      {0, 0, OutList({L"全屏"})},
      {1280, 720, OutList({L"全屏"})},
      {1281, 720, OutList({L"全屏"})},
      {1281, 721, OutList({L"1280x720", L"全屏"})},
      {1920, 1080, OutList({L"1280x720", L"全屏"})},
      {3840, 1080, OutList({L"1280x720", L"全屏"})},  // two monitors side by side
      {1920, 2160, OutList({L"1280x720", L"全屏"})},
      {3840, 2160, OutList({L"1280x720", L"1920x1920", L"全屏"})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    UserInfo u;
    u.InitResolutionList(c.width, c.height);
    EXPECT_EQ(u._vecOutResolution, c.want);
    EXPECT_EQ(u._vecResolution.size(), 12u);
  }

  // The constructor measures the virtual screen, not the primary one.
  platform::SetSyntheticScreens(platform::ScreenInfo{1920, 1080, 3840, 2160});
  EXPECT_EQ(UserInfo()._vecOutResolution, OutList({L"1280x720", L"1920x1920", L"全屏"}));
}

// Only '*' separates the two numbers: "1280*720" and "2560*1440" come back as written, and "1920*"
// gives 1920 and 0. Strings with 'x' fall back to the passed size when both values are positive
// (800x600), and otherwise, in these rows, to 1920x1080.
TEST(UserInfo, GetMaxOutResolution) {
  struct Case {
    std::wstring maxOut;
    int32_t width, height;
    std::pair<int32_t, int32_t> want;
  };
  const Case kCases[] = {
      {L"1280*720", 2000, -1, {1280, 720}},  {L"1280x720", 2000, -1, {1920, 1080}},
      {L"*720", 2000, -1, {1920, 1080}},     {L"1280x720", 800, 600, {800, 600}},
      {L"1280x720", -5, 1081, {1920, 1080}}, {L"", 0, 0, {0, 0}},
      {L"2560*1440", 0, 0, {2560, 1440}},    {L"abc*def", 0, 0, {0, 0}},
      {L"1920*", 640, 480, {1920, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.maxOut));
    UserInfo u;
    u.MaxOutResolution = c.maxOut;
    EXPECT_EQ(u.GetMaxOutResolution(c.width, c.height), c.want);
  }
}

TEST(UserInfo, ToMapIsCodePage936AndNeverHoldsSecrets) {
  UserInfo u;
  u.user = L"主播 a";
  u.pwd = L"secret";
  u.StrKey = L"key";
  u.stream = L"show?vhost=h&token=T0KEN";
  // A negative frame rate is exported as written; ToMap does not range-check it.
  u.VDFPS = -3;
  std::map<std::string, std::string> map = u.ToMap();
  // The same 34 keys as the defaults; pwd, StrKey and dsc are absent, and the stream loses its
  // token query.
  EXPECT_EQ(map.size(), 34u);
  EXPECT_EQ(map.count("pwd") + map.count("StrKey") + map.count("dsc"), 0u);
  EXPECT_EQ(map["stream"], "show");
  EXPECT_EQ(map["user"], WideToAnsi(L"主播 a"));
  EXPECT_EQ(map["VDFPS"], "-3");
}

// Eight threads call GetInstance at once and must all get the same non-null record.
TEST(UserInfo, AccessorsAndOneRecordForEveryThread) {
  UserInfo u;
  u.SetOutResolution(L"1280x720");
  u.SetRecordFilePath(L"/home/主播/record");
  EXPECT_EQ(u._outResoluton, L"1280x720");
  EXPECT_EQ(u.GetRecordFilePath(), L"/home/主播/record");

  constexpr int kThreads = 8;
  std::vector<UserInfo*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &seen] { seen[t] = UserInfo::GetInstance(); });
  }
  for (auto& th : threads) th.join();
  ASSERT_NE(seen[0], nullptr);
  for (UserInfo* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
