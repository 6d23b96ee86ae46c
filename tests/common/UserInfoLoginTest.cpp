/*
 * Drives UserInfo login end to end against a local DevServer, then checks FromJson and
 * GetPublishJson on their own. The server is configured with one accepted account and with
 * accounts that are refused or make the server misbehave. Each login test goes through the
 * fixture's Login helper, which starts UserInfo::Login, blocks until the callback has fired and
 * then waits a little longer so that a second call would be counted. The server records every
 * request it receives, so tests can check the exact URL sent, and can check that nothing is sent
 * when the input cannot be encoded. The FromJson tests parse literal JSON with cpprest and check
 * which values are taken and which fall back to the constructor's defaults.
 */
#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/HttpRequest.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using namespace std::chrono_literals;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using web::json::value;

// MD5 of "直播pass" in code page 936, worked out apart from the code under test.
constexpr const char* kDigest = "0ba6d2cef2c36941a471110da1456e63";
// Holds a space and non-ASCII characters, so the sent query shows both the code page 936 bytes and
// how the space is encoded.
constexpr const wchar_t* kUser = L"主播 one";
// User and password must match the first account in the server configuration; the digest above is
// of this password.
constexpr const wchar_t* kPwd = L"直播pass";

// What one login's callback reported; calls counts invocations, so a duplicate callback shows up
// as 2.
struct Result {
  int calls = 0;
  int code = 0;
  std::wstring message;
  // Compared against the address of the record passed to Login, to check that the callback hands
  // back that same object.
  UserInfo* record = nullptr;
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first account's reply holds several values the record must not take as they stand: a
    // number where text is read, a volume out of range and a relative record path. The other
    // accounts make the server refuse, send HTML, send cut-off JSON, fail with status 500 or stall
    // for three seconds. An empty string from Configure and from Start means success.
    ASSERT_EQ(server_.Configure(R"({
      "rtmp": {"host": "127.0.0.1", "port": 19350, "app": "live"},
      "accounts": [
        {"user": "主播 one", "password": "直播pass",
         "reply": {"user": "server-name", "pwd": "server-pwd", "StrKey": "k-1", "Uin": "1001",
                   "VD_method": "CBR", "ADSampleRate": 48000, "VDFPS": "12",
                   "_iVolume": 150, "_iMouseFollow": 2, "_strRecordFilePath": "rel/dir"}},
        {"user": "stopped", "password": "直播pass", "refuse": "该账号已停用"},
        {"user": "html", "fault": {"contentType": "text/html", "body": "<html>busy</html>"}},
        {"user": "badjson", "fault": {"contentType": "application/json", "body": "{\"Flag\":"}},
        {"user": "broken", "fault": {"status": 500}},
        {"user": "slow", "fault": {"delayMs": 3000}}
      ]})"),
              "");
    ASSERT_EQ(server_.Start(), "");
  }

  // Logs in and waits for the callback, then a little longer to see that it comes only once.
  Result Login(UserInfo& record, const std::string& url, const std::wstring& user,
               const std::wstring& pwd, bool throwInCallback = false) {
    // The result, mutex and condition variable are shared_ptrs captured by value, so a callback
    // that fires after the 20 s wait has given up still writes to live objects, not to this
    // frame's locals.
    auto result = std::make_shared<Result>();
    auto mutex = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::condition_variable>();
    // The callback fills the result under the lock and notifies after releasing it; the throw
    // comes last, so the result is already recorded when a test checks that the exception leads to
    // no second call.
    record.Login(url, user, pwd, [=](int32_t code, std::wstring message, UserInfo* r) {
      {
        std::lock_guard lock(*mutex);
        ++result->calls;
        result->code = code;
        result->message = message;
        result->record = r;
      }
      done->notify_all();
      if (throwInCallback) throw std::runtime_error("handler failed");
    });
    std::unique_lock lock(*mutex);
    // The predicate covers spurious wakeups and a callback that ran before wait_for began; after
    // 20 s the test fails but still returns whatever was seen.
    EXPECT_TRUE(done->wait_for(lock, 20s, [&] { return result->calls > 0; }));
    lock.unlock();
    // The lock is released during the 100 ms pause, so a second, unwanted callback could take it
    // and raise calls.
    std::this_thread::sleep_for(100ms);
    lock.lock();
    // Copied under the lock, so the returned value is consistent with any callback still running.
    return *result;
  }

  DevServer server_;
};

// The accepted login: one callback with code 100, an empty message and the same record.
TEST_F(LoginTest, SendsTheExactRequestAndTakesAnAcceptedReply) {
  UserInfo record;
  Result r = Login(record, server_.LoginUrl(), kUser, kPwd);
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.code, 100);
  EXPECT_EQ(r.message, L"");
  EXPECT_EQ(r.record, &record);

  ASSERT_EQ(server_.Requests().size(), 1u);
  DevServer::Request sent = server_.Requests()[0];
  EXPECT_EQ(sent.method, "GET");
  // The id is the typed name as code page 936 bytes, percent-encoded with the space as '+', and
  // the password goes only as its digest; the request has no body and no Authorization header.
  EXPECT_EQ(sent.target, std::string("/v1/live/publish?v=2&id=%D6%F7%B2%A5+one&pwd=") + kDigest);
  EXPECT_EQ(sent.headers["Content-Type"], "application/json");
  EXPECT_EQ(sent.headers.count("Authorization"), 0u);
  EXPECT_EQ(sent.body, "");

  EXPECT_EQ(record.Flag, 100);
  EXPECT_EQ(record.user, kUser) << "the typed name, not the server's";
  EXPECT_EQ(record.pwd, kPwd) << "the typed password, never its digest";
  EXPECT_EQ(record.StrKey, L"k-1");
  EXPECT_EQ(record.Uin, L"1001");
  EXPECT_EQ(record.PubUrlPub + record.Domain, L"127.0.0.1:19350");
  EXPECT_EQ(record.PublishRoomInfo, L"live");
  EXPECT_EQ(record.stream, L"主播 one");
  EXPECT_EQ(record.VDFPS, 12);
  EXPECT_EQ(record.VDBitRate, 800);
  // The reply sent "CBR", so this case-sensitive check falls to vbr; VC_method was not sent and
  // keeps its default.
  EXPECT_EQ(record.VD_method, L"vbr") << "only \"cbr\" exactly stays cbr";
  EXPECT_EQ(record.VC_method, L"cbr");
  EXPECT_EQ(record.ADSampleRate, 44100) << "a JSON number is not taken for a text setting";
  EXPECT_EQ(record._iVolume, 60) << "out of 0..100: the default";
  EXPECT_EQ(record._strRecordFilePath, L"") << "not an absolute folder: the default";
  // The reply sent 2 for _iMouseFollow, which the test expects to read as set.
  EXPECT_TRUE(record._iMouseFollow);
}

// Every failing path must call back exactly once and leave Flag at 500. The password digest and a
// "pwd=" query must never appear in the message or on stdout or stderr.
TEST_F(LoginTest, EveryFailureCallsBackOnceWithoutTheDigest) {
  // The 500 ms limit makes the "slow" account, which delays its reply by 3000 ms, fail as a
  // timeout; the limit is raised again at the end of the test.
  SetHttpRequestTimeout(500ms);
  // A port expected to have no listener, used for the "server down" case.
  int closed = testsupport::FreeTcpPort();
  struct Case {
    const char* name;
    std::string url;
    std::wstring user;
    int code;
    std::wstring message;  // empty: any text
  };
  // Account refusals (a refusal from the server, or a wrong password) report code 100 with a fixed
  // expected text. Transport and parse failures report 500, and of those only HTTP 500 has a fixed
  // text to compare.
  const Case cases[] = {
      {"refused account", server_.LoginUrl(), L"stopped", 100, L"该账号已停用"},
      {"wrong password", server_.LoginUrl(), L"主播 one", 100, L"用户名或密码错误"},
      {"not JSON", server_.LoginUrl(), L"html", 500, L""},
      {"malformed JSON", server_.LoginUrl(), L"badjson", 500, L""},
      {"HTTP 500", server_.LoginUrl(), L"broken", 500, L"HTTP 500"},
      {"server down", "http://127.0.0.1:" + std::to_string(closed) + "/v1/live/publish?v=2", kUser,
       500, L""},
      {"server too slow", server_.LoginUrl(), L"slow", 500, L""},
      {"invalid address", "http://127.0.0.1:1/a b|{}?v=2", kUser, 500, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfo record;
    // Output from the whole login is captured, so the checks below also cover anything printed
    // about the request URL.
    CaptureStdout();
    CaptureStderr();
    // Only the wrong-password case swaps in "x" as the password; every other case sends the right
    // one.
    Result r = Login(record, c.url, c.user, c.name == std::string("wrong password") ? L"x" : kPwd);
    std::string out = GetCapturedStdout() + GetCapturedStderr();
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message);
    }
    // Every failure must carry some text, even where its content is not fixed.
    EXPECT_FALSE(r.message.empty());
    EXPECT_EQ(record.Flag, 500) << "a failed login takes nothing";
    EXPECT_EQ(out.find(kDigest), std::string::npos) << out;
    EXPECT_EQ(r.message.find(L"pwd="), std::wstring::npos);
    EXPECT_EQ(out.find("pwd="), std::string::npos) << out;
  }
  // Put back so that later tests do not inherit the 500 ms limit.
  SetHttpRequestTimeout(30s);
}

// An emoji beyond the Basic Multilingual Plane in the password, or a Thai letter in the name, has
// no code page 936 form. The login must then fail with code 100 and a message, and the server must
// receive nothing.
TEST_F(LoginTest, ANameOrPasswordOutsideCodePage936IsRefusedWithoutSending) {
  for (const auto& [user, pwd] : {std::pair<std::wstring, std::wstring>{kUser, L"p\U0001F600"},
                                  std::pair<std::wstring, std::wstring>{L"ก", kPwd}}) {
    UserInfo record;
    Result r = Login(record, server_.LoginUrl(), user, pwd);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(r.code, 100);
    EXPECT_FALSE(r.message.empty());
  }
  // Checked once after both cases, since neither may reach the server.
  EXPECT_TRUE(server_.Requests().empty());
}

// The callback throws after recording its result; Login's extra 100 ms wait shows that it is not
// invoked a second time because of the exception.
TEST_F(LoginTest, ACallbackThatThrowsIsNotCalledAgain) {
  UserInfo record;
  // Whatever is printed about the exception is captured and dropped.
  CaptureStderr();
  Result r = Login(record, server_.LoginUrl(), kUser, kPwd, /*throwInCallback=*/true);
  GetCapturedStderr();
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(r.code, 100);
}

// Each rejected reply must leave Flag at 500 and the preset StrKey untouched. It must yield either
// the reply's FlagString or the fixed failure text with the reply's code, which is 500 where there
// is no usable integer Flag.
TEST(FromJson, TakesOnlyAnAcceptedObject) {
  struct Case {
    const char* json;
    const wchar_t* result;
  };
  // Flag must be a JSON integer, so "100" as text and 100.0 are refused. 4294967396 is 2^32 + 100,
  // which would read as 100 if cut to 32 bits, so the range must be checked before the value. The
  // table expects FlagString to be used only when it is a non-empty string without a NUL, even
  // when Flag itself is refused. An array and null are not objects.
  const Case cases[] = {
      {R"({"Flag":"100"})", L"登录失败！代码：500"},
      {R"({"Flag":100.0})", L"登录失败！代码：500"},
      {R"({"Flag":"100","FlagString":"x"})", L"x"},
      {R"({"Flag":101,"FlagString":""})", L"登录失败！代码：101"},
      {R"({"Flag":101,"FlagString":"x"})", L"x"},
      {R"({"Flag":101,"FlagString":"\u0000x"})", L"登录失败！代码：101"},
      {R"({"Flag":4294967396})", L"登录失败！代码：500"},
      {R"({"FlagString":7})", L"登录失败！代码：500"},
      {R"([{"Flag":100}])", L"登录失败！代码：500"},
      {"null", L"登录失败！代码：500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    UserInfo record;
    record.StrKey = L"kept";
    EXPECT_EQ(record.FromJson(value::parse(c.json)), c.result);
    EXPECT_EQ(record.Flag, 500);
    EXPECT_EQ(record.StrKey, L"kept");
  }

  // A bare accepted reply changes Flag alone: once Flag is set back, ToMap of this record must
  // equal a default record's.
  UserInfo onlyFlag;
  UserInfo defaults;
  EXPECT_EQ(onlyFlag.FromJson(value::parse(R"({"Flag":100})")), L"");
  EXPECT_EQ(onlyFlag.Flag, 100);
  onlyFlag.Flag = defaults.Flag;
  EXPECT_EQ(onlyFlag.ToMap(), defaults.ToMap()) << "every other field keeps its value";
}

// Each row builds {"Flag":100,"<member>":<json>} and reads the field through a pointer to member,
// so one table covers members read from JSON text and members read from JSON numbers.
TEST(FromJson, ReadsEachMemberByItsType) {
  struct Case {
    const char* member;
    const char* json;
    int32_t UserInfo::*field;
    int32_t want;
  };
  // Rates, intervals and bit rates are taken only from strings, and sizes, volume and indexes only
  // from numbers; the wrong JSON type keeps the default, while non-numeric text "abc" gives 0.
  // Worked limits: 2097151 × 1024 = 2147482624 fits in an int but 2097152 × 1024 = 2^31 does not;
  // -2097152 × 1024 = -2^31 is kept; 2147483 × 1000 = 2147483000 fits but 2147484 × 1000 =
  // 2147484000 exceeds 2147483647.
  const Case cases[] = {
      {"ADSampleRate", "48000", &UserInfo::ADSampleRate, 44100},
      {"ADSampleRate", R"("48000")", &UserInfo::ADSampleRate, 48000},
      {"ADSampleRate", R"("abc")", &UserInfo::ADSampleRate, 0},
      {"VDFPS", "10", &UserInfo::VDFPS, 7},
      {"VDFPS", R"("10")", &UserInfo::VDFPS, 10},
      {"VCFPS", R"("0")", &UserInfo::VCFPS, 25},  // a frame rate below 1: the default
      // Key-frame distances are frame rates times intervals: products beyond an int fall back.
      {"VDFPS", R"("99999999999")", &UserInfo::VDFPS, 7},
      {"VFFPS", R"("10001")", &UserInfo::VFFPS, 15},
      {"VDIntervalSecond", R"("86400")", &UserInfo::VDIntervalSecond, 86400},
      {"VDIntervalSecond", R"("86401")", &UserInfo::VDIntervalSecond, 1},
      {"VDIntervalSecond", R"("0")", &UserInfo::VDIntervalSecond, 1},
      {"_vDWidth", "1280", &UserInfo::_vDWidth, 1280},
      {"_vDWidth", R"("1280")", &UserInfo::_vDWidth, 640},
      {"_vDWidth", "4294968576", &UserInfo::_vDWidth, 640},  // 2^32 + 1280 is no int32
      // Output sizes the engine takes: 16 to 4096 x 2304.
      {"_vDWidth", "4096", &UserInfo::_vDWidth, 4096},
      {"_vDWidth", "4097", &UserInfo::_vDWidth, 640},
      {"_vDHeight", "15", &UserInfo::_vDHeight, 480},
      {"_vDHeight", "2305", &UserInfo::_vDHeight, 480},
      // Bit rates are multiplied out into an int: video ones by 1024, the audio one by 1000.
      {"VDBitRate", R"("2097151")", &UserInfo::VDBitRate, 2097151},
      {"VDBitRate", R"("2097152")", &UserInfo::VDBitRate, 300},
      {"VCBitRate", R"("-2097152")", &UserInfo::VCBitRate, -2097152},
      {"VFBitRate", R"("-2097153")", &UserInfo::VFBitRate, 300},
      {"ADBitRate", R"("2147483")", &UserInfo::ADBitRate, 2147483},
      {"ADBitRate", R"("2147484")", &UserInfo::ADBitRate, 32},
      {"_iVolume", "-1", &UserInfo::_iVolume, 60},
      {"_iVolume", "100", &UserInfo::_iVolume, 100},
      {"_iResolutionIndex", "999", &UserInfo::_iResolutionIndex, 3},
      {"_audioIndex", "-2", &UserInfo::_audioIndex, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.member) + "=" + c.json);
    UserInfo record;
    EXPECT_EQ(record.FromJson(
                  value::parse(std::string(R"({"Flag":100,")") + c.member + "\":" + c.json + "}")),
              L"");
    EXPECT_EQ(record.*c.field, c.want);
  }
  // One record is reused. The first parse sets the flags and methods checked after the size loop,
  // and the later parses, which carry only Flag and _outResoluton, must leave them alone.
  UserInfo record;
  record.FromJson(value::parse(R"({"Flag":100,"_outResoluton":"wide","_audioMix":1,
      "_antiNoise":true,"_iSmoothZoom":true,"VF_method":"vbr","VC_method":"Cbr"})"));
  EXPECT_EQ(record._outResoluton, L"640x480");
  // 8x8 is below 16, 4098 is wider than 4096 and 3000 is taller than 2304, so each one falls back
  // to 640x480.
  for (const char* size : {"8x8", "4098x2304", "1920x3000"}) {
    record.FromJson(value::parse(std::string(R"({"Flag":100,"_outResoluton":")") + size + "\"}"));
    EXPECT_EQ(record._outResoluton, L"640x480") << size;
  }
  record.FromJson(value::parse(R"({"Flag":100,"_outResoluton":"4096x2304"})"));
  EXPECT_EQ(record._outResoluton, L"4096x2304");
  EXPECT_FALSE(record._audioMix) << "an integer is no boolean";
  EXPECT_TRUE(record._antiNoise);
  EXPECT_FALSE(record._iSmoothZoom) << "a boolean is no integer";
  EXPECT_EQ(record.VF_method, L"vbr");
  // "Cbr" differs from "cbr" in case, so it becomes vbr.
  EXPECT_EQ(record.VC_method, L"vbr");
}

// Only the record returned by GetInstance updates PublishedIdentity; a local record that logs in
// as "local" must not appear there. before may be null if nothing has been published yet in this
// process.
TEST(FromJson, ThePublishedIdentityFollowsTheProcessRecordOnly) {
  UserInfo local;
  local.FromJson(value::parse(R"({"Flag":100,"user":"local","Uin":"1"})"));
  auto before = UserInfo::PublishedIdentity();
  EXPECT_TRUE(before == nullptr || before->user != L"local");

  UserInfo::GetInstance()->FromJson(value::parse(R"({"Flag":100,"user":"直播","Uin":"77"})"));
  auto after = UserInfo::PublishedIdentity();
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->user, L"直播");
  EXPECT_EQ(after->uin, L"77");
}

// Before a login (Flag 500) the text is empty. With Flag 100 it is a JSON object of 31 string
// members in name order, without user, pwd or dsc and without spaces, and it changes with StrKey.
TEST(GetPublishJson, RendersThePublishSettings) {
  UserInfo record;
  EXPECT_EQ(record.GetPublishJson(), L"") << "not logged in";
  record.Flag = 100;
  const std::pair<const wchar_t*, const char*> streams[] = {
      {L"demo?vhost=x", "demo"}, {L"?abc", "abc"}, {L"??a?b", "a"}, {L"", ""}, {L"???", ""}};
  for (const auto& [stream, want] : streams) {
    record.stream = stream;
    value v = value::parse(WideToUtf8(record.GetPublishJson()));
    EXPECT_EQ(v.at("stream").as_string(), want);
  }
  std::wstring text = record.GetPublishJson();
  // Two calls on an unchanged record must give the same text.
  EXPECT_EQ(record.GetPublishJson(), text);
  value v = value::parse(WideToUtf8(text));
  EXPECT_EQ(v.size(), 31u);
  std::string previous;
  for (const auto& [name, member] : v.as_object()) {
    EXPECT_TRUE(member.is_string()) << name;
    // previous starts empty, which sorts before any non-empty name.
    EXPECT_LT(previous, name) << "sorted by name";
    previous = name;
  }
  EXPECT_EQ(v.at("VDFPS").as_string(), "7");
  EXPECT_FALSE(v.has_field("user") || v.has_field("pwd") || v.has_field("dsc"));
  EXPECT_EQ(text.find(L' '), std::wstring::npos);
  record.StrKey = L"other";
  EXPECT_NE(record.GetPublishJson(), text);
}

}  // namespace
