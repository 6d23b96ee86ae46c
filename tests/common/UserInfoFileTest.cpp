#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "platform/dataprotect/DataProtector.h"
#include "tests/common/Unprivileged.h"
#include "tests/support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using web::json::value;

class UserFileTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDataProtector(MakeKeyFileProtector(keys_ / "castora")); }
  void TearDown() override { SetDataProtector(nullptr); }

  // A logged-in record with every stored field away from its default.
  UserInfo Full() {
    UserInfo r;
    r.user = L"主播";
    r.pwd = L"s3cr3t-密码";
    r.dsc = L"d";
    r.play_rtmp_url = L"rtmp://p/live/x";
    r.play_hls_url = L"http://p/x.m3u8";
    r.PubUrlPub = L"pub";
    r.PublishRoomInfo = L"room";
    r.stream = L"s?vhost=v";
    r.PubWay = L"rtmps";
    r.StrKey = L"streamkey-\U0001F511";
    r.Domain = L".example";
    r.strUserID = L"9";
    r.Uin = L"77";
    r.ChatUrl = L"http://chat";
    r.MaxOutResolution = L"1920*1080";
    int n = 1;
    for (int32_t* f :
         {&r.ADSampleRate, &r.ADChannels, &r.ADBitperSample, &r.ADBitRate, &r.VDIntervalSecond,
          &r.BFrameCount, &r.VDFPS, &r.abrDqmin, &r.VDBitRate, &r.VBRQuality, &r.VCFPS, &r.abrCqmin,
          &r.VCBitRate, &r.CQuality, &r.VFFPS, &r.abrFqmin, &r.VFBitRate, &r.VBRFQuality}) {
      *f = 1000 + n++;
    }
    r.ADBitRate = -5;  // negative numbers keep their sign through the text form
    r.VD_method = L"vbr";
    r.VF_method = L"vbr";
    r.Flag = 100;
    r._vDWidth = 1280;
    r._vDHeight = 720;
    r._outResoluton = L"1280x720";
    r._audioDevice = L"麦克风";
    r._audioIndex = 2;
    r._bLockCapWnd = true;
    r._audioMix = true;
    r._antiNoise = true;
    r._iVolume = 33;
    r._iLockMode = 1;
    r._iSmoothZoom = true;
    r._iMouseFollow = true;
    r._strRecordFilePath = Utf8ToWide(tmp_.path());
    r._camIndex = 1;
    r._strCam = L"Cam \U0001F600 ☃";
    r._iResolutionIndex = 5;
    r._nAntiNoiseVal = 4;
    r._bManualResolution = true;
    return r;
  }

  static void ExpectSameStoredFields(const UserInfo& a, const UserInfo& b) {
    EXPECT_EQ(a.ToMap(), b.ToMap());
    EXPECT_EQ(a.ToJson().empty(), b.ToJson().empty());
    EXPECT_EQ(a.pwd, b.pwd);
    EXPECT_EQ(a.StrKey, b.StrKey);
    EXPECT_EQ(a.dsc, b.dsc);
    EXPECT_EQ(a._vDWidth, b._vDWidth);
    EXPECT_EQ(a._vDHeight, b._vDHeight);
    EXPECT_EQ(a._outResoluton, b._outResoluton);
    EXPECT_EQ(a._audioDevice, b._audioDevice);
    EXPECT_EQ(a._audioIndex, b._audioIndex);
    EXPECT_EQ(a._bLockCapWnd, b._bLockCapWnd);
    EXPECT_EQ(a._audioMix, b._audioMix);
    EXPECT_EQ(a._antiNoise, b._antiNoise);
    EXPECT_EQ(a._iVolume, b._iVolume);
    EXPECT_EQ(a._iLockMode, b._iLockMode);
    EXPECT_EQ(a._iSmoothZoom, b._iSmoothZoom);
    EXPECT_EQ(a._iMouseFollow, b._iMouseFollow);
    EXPECT_EQ(a._strRecordFilePath, b._strRecordFilePath);
    EXPECT_EQ(a._camIndex, b._camIndex);
    EXPECT_EQ(a._strCam, b._strCam);
    EXPECT_EQ(a._iResolutionIndex, b._iResolutionIndex);
    EXPECT_EQ(a._nAntiNoiseVal, b._nAntiNoiseVal);
    EXPECT_EQ(a._bManualResolution, b._bManualResolution);
  }

  std::wstring Path(const char* name = "user.json") { return Utf8ToWide(tmp_ / name); }

  TempDir tmp_;
  TempDir keys_;
};

TEST_F(UserFileTest, SavesAndLoadsEveryField) {
  UserInfo saved = Full();
  ASSERT_EQ(saved.SaveUserInfo(Path()), L"");
  UserInfo loaded;
  ASSERT_EQ(loaded.LoadUserInfo(Path()), L"");
  ExpectSameStoredFields(saved, loaded);

  std::string bytes = ReadFile(tmp_ / "user.json");
  struct stat st {};
  ASSERT_EQ(stat((tmp_ / "user.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(bytes.find('\n'), std::string::npos) << "one compact object";
  EXPECT_NE(bytes.find("\xC2\xF3\xBF\xCB\xB7\xE7"), std::string::npos) << "麦克风 in code page 936";
  EXPECT_NE(bytes.find(R"(\uD83D\uDE00)"), std::string::npos) << "an emoji as a JSON escape";
  std::wstring asCp936;
  EXPECT_TRUE(Cp936ToWide(bytes, asCp936)) << "the whole file is code page 936";
  // The secrets are sealed: neither their names nor their values are in the clear.
  for (const char* clear : {"\"pwd\"", "\"StrKey\"", "s3cr3t", "streamkey"}) {
    EXPECT_EQ(bytes.find(clear), std::string::npos) << clear;
  }
  value object = value::parse(WideToUtf8(asCp936));
  EXPECT_EQ(object.size(), 55u);
  EXPECT_FALSE(object.at("pwdProtected").as_string().empty());
  EXPECT_EQ(object.at("VDFPS").as_string(), "1007");
  EXPECT_EQ(object.at("_iMouseFollow").as_integer(), 1);
  EXPECT_TRUE(object.at("_audioMix").is_boolean());
}

TEST_F(UserFileTest, ABrokenFileGivesAMessageAndKeepsTheDefaults) {
  ASSERT_EQ(Full().SaveUserInfo(Path()), L"");
  std::string whole = ReadFile(tmp_ / "user.json");
  const std::string cases[] = {"", "{", whole.substr(0, whole.size() / 2), "\xFF\xFE", "not json"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    ASSERT_TRUE(WriteFile(tmp_ / "user.json", text));
    UserInfo record;
    UserInfo defaults;
    EXPECT_EQ(record.LoadUserInfo(Path()).rfind(L"json parse error:", 0), 0u);
    ExpectSameStoredFields(record, defaults);
  }
  for (const char* text : {R"({"user":"x"})", R"({"Flag":"100","user":"x"})"}) {
    ASSERT_TRUE(WriteFile(tmp_ / "user.json", text));
    UserInfo record;
    EXPECT_EQ(record.LoadUserInfo(Path()), L"登录失败！代码：500");
    EXPECT_EQ(record.user, L"");
  }
}

TEST_F(UserFileTest, PathsThatAreNoFileAreRefused) {
  UserInfo record = Full();
  std::wstring folder = Utf8ToWide(tmp_.path());
  EXPECT_EQ(record.LoadUserInfo(folder), L"user IsDirExist，file：" + folder);
  EXPECT_EQ(record.SaveUserInfo(folder), L"user IsDirExist，file：" + folder);
  EXPECT_EQ(record.LoadUserInfo(Path("none.json")),
            L"user not IsFileExist，file：" + Path("none.json"));
  // Nothing is written until a login was accepted, and an old file stays as it was.
  ASSERT_TRUE(WriteFile(tmp_ / "user.json", "old"));
  record.Flag = 500;
  EXPECT_EQ(record.SaveUserInfo(Path()), L"user skip Flag:500");
  EXPECT_EQ(ReadFile(tmp_ / "user.json"), "old");
}

TEST_F(UserFileTest, LegacyClearSecretsAreReadAndSealedOnTheNextSave) {
  ASSERT_TRUE(
      WriteFile(tmp_ / "user.json",
                "{\"Flag\":100,\"user\":\"u\",\n\"pwd\":\"old-pass\",\"StrKey\":\"old-key\","
                "\"dsc\":\"a\nb\"}"));
  UserInfo record;
  ASSERT_EQ(record.LoadUserInfo(Path()), L"");
  EXPECT_EQ(record.pwd, L"old-pass");
  EXPECT_EQ(record.StrKey, L"old-key");
  EXPECT_EQ(record.dsc, L"ab") << "a line break inside a value disappears";

  ASSERT_EQ(record.SaveUserInfo(Path()), L"");
  std::string bytes = ReadFile(tmp_ / "user.json");
  EXPECT_EQ(bytes.find("old-pass"), std::string::npos);
  EXPECT_EQ(bytes.find("\"pwd\""), std::string::npos);
  UserInfo again;
  ASSERT_EQ(again.LoadUserInfo(Path()), L"");
  EXPECT_EQ(again.pwd, L"old-pass");
}

TEST_F(UserFileTest, SecretsThatDoNotOpenAreAbsent) {
  ASSERT_EQ(Full().SaveUserInfo(Path()), L"");
  value object = value::parse(WideToUtf8(AnsiToWide(ReadFile(tmp_ / "user.json"))));

  // Another user's (or machine's) key.
  TempDir otherKeys;
  SetDataProtector(MakeKeyFileProtector(otherKeys / "castora"));
  UserInfo other;
  EXPECT_EQ(other.LoadUserInfo(Path()), L"");
  EXPECT_EQ(other.pwd, L"");
  EXPECT_EQ(other.StrKey, L"");
  EXPECT_EQ(other.user, L"主播") << "the rest of the file is read";
  SetDataProtector(MakeKeyFileProtector(keys_ / "castora"));

  std::string sealed = object.at("pwdProtected").as_string();
  std::string tampered = sealed;
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  const std::pair<const char*, std::string> cases[] = {
      {"tampered", tampered},
      {"not base64", "@@@"},
      {"sealed for the stream key", object.at("StrKeyProtected").as_string()},
      {"empty", ""},
  };
  for (const auto& [name, blob] : cases) {
    SCOPED_TRACE(name);
    value edited = object;
    edited["pwdProtected"] = value::string(blob);
    edited["pwd"] = value::string("legacy");
    edited.erase("_strCam");  // its emoji has no code page 936 form outside an escape
    ASSERT_TRUE(WriteFile(tmp_ / "user.json", WideToAnsi(Utf8ToWide(edited.serialize()))));
    UserInfo record;
    EXPECT_EQ(record.LoadUserInfo(Path()), L"");
    EXPECT_EQ(record.pwd, L"legacy") << "the clear member stands in when the sealed one fails";
    EXPECT_EQ(record.StrKey, Full().StrKey);
  }
}

TEST_F(UserFileTest, AFailedSaveLeavesThePreviousFileWhole) {
  ASSERT_EQ(Full().SaveUserInfo(Path()), L"");
  std::string before = ReadFile(tmp_ / "user.json");
  UserInfo changed = Full();
  changed._audioDevice = std::wstring(4000, L'x');
  // The write stops midway: files may grow to 100 bytes only, in a child process.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    _exit(changed.SaveUserInfo(Path()).empty() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save reports its failure";
  EXPECT_EQ(ReadFile(tmp_ / "user.json"), before);
}

TEST_F(UserFileTest, AFileOthersCouldReadNeverLendsThemTheNewText) {
  // An older build left user.json readable by all; the save is cut off in the middle of its
  // write (the process is ended, as by a full disk's signal), leaving its temporary file.
  ASSERT_EQ(Full().SaveUserInfo(Path()), L"");
  ASSERT_EQ(chmod((tmp_ / "user.json").c_str(), 0644), 0);
  UserInfo changed = Full();
  changed._audioDevice = std::wstring(4000, L'x');
  pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &limit);
    changed.SaveUserInfo(Path());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  int leftovers = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp_.path())) {
    if (entry.path().filename() == "user.json") continue;
    ++leftovers;
    struct stat st {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    EXPECT_GT(st.st_size, 0) << "the text had begun";
  }
  EXPECT_EQ(leftovers, 1);

  ASSERT_EQ(changed.SaveUserInfo(Path()), L"");
  struct stat st {};
  ASSERT_EQ(stat((tmp_ / "user.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UserFileTest, FilesThisUserMayNotUseAreRefused) {
  ASSERT_EQ(Full().SaveUserInfo(Path()), L"");
  ASSERT_EQ(chmod(tmp_.path().c_str(), 0755), 0);
  std::string before = ReadFile(tmp_ / "user.json");
  // user.json is 0600 and owned by this user: another one can neither read nor write it.
  UserInfo record = Full();
  int rc = commontest::RunUnprivileged(tmp_.path(), [&record] {
    if (geteuid() != commontest::kNobody) return 77;
    const std::wstring path = L"user.json";
    if (record.LoadUserInfo(path) != L"user not IsFileReadAble，file：" + path) return 1;
    if (record.SaveUserInfo(path) != L"user not IsFileWriteAble，file：" + path) return 2;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "needs root to run the check as another user";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(tmp_ / "user.json"), before);
}

}  // namespace
