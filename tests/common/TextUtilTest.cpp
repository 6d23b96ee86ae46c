#include "common/TextUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "common/TextConvert.h"
#include "tests/support/TestSupport.h"

namespace {

TEST(TextUtil, FormatLocalTimeUsesTheLocalZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  time_t before = time(nullptr);
  std::wstring text = FormatLocalTime(L"%Y-%m-%d %H_%M_%S");
  time_t after = time(nullptr);
  auto format = [](time_t t) {
    char buffer[32];
    struct tm utc {};
    gmtime_r(&t, &utc);
    strftime(buffer, sizeof buffer, "%Y-%m-%d %H_%M_%S", &utc);
    return AnsiToWide(buffer);
  };
  EXPECT_TRUE(text == format(before) || text == format(after)) << WideToUtf8(text);

  EXPECT_TRUE(testsupport::Regex("\\d{4}年").Matches(WideToUtf8(FormatLocalTime(L"%Y年"))));
  // 64 bytes of result do not fit the 63-byte limit; 63 do.
  EXPECT_EQ(FormatLocalTime(std::wstring(64, L'x')), L"");
  EXPECT_EQ(FormatLocalTime(std::wstring(63, L'x')), std::wstring(63, L'x'));
  EXPECT_EQ(FormatLocalTime(L""), L"");
}

TEST(TextUtil, GetLocalTimeMsIsMillisecondsSinceTheEpoch) {
  int64_t before = static_cast<int64_t>(time(nullptr));
  int64_t ms = GetLocalTimeMs();
  int64_t after = static_cast<int64_t>(time(nullptr));
  EXPECT_GE(ms / 1000, before);
  EXPECT_LE(ms / 1000, after);
}

TEST(TextUtil, CaseFoldingIsAsciiOnly) {
  EXPECT_EQ(ToLowerW(L"RTMPS://Push.Example/Live"), L"rtmps://push.example/live");
  EXPECT_EQ(ToLowerW(L"ÄÉ直播"), L"ÄÉ直播");
  EXPECT_TRUE(EqualsNoCase(L"RTMP", L"rtmp"));
  EXPECT_FALSE(EqualsNoCase(L"rtmp", L"rtmps"));
}

TEST(TextUtil, BlanksQuotesAndSplitting) {
  EXPECT_EQ(RemoveBlank(" a\tb\r\n"), "ab");
  EXPECT_EQ(RemoveBlank("http://h/\tp ath"), "http://h/path");

  struct SplitCase {
    const char* text;
    const char* delimiters;
    std::vector<std::string> want;
  };
  const SplitCase kSplits[] = {
      {"a??b?", "?", {"a", "b"}}, {"", "?", {}}, {"???", "?", {}}, {"1,2;3", ",;", {"1", "2", "3"}},
      {"whole", ",", {"whole"}},
  };
  for (const SplitCase& c : kSplits) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SplitString(c.text, c.delimiters), c.want);
  }

  std::wstring quoted = L"{\"a\":\"b\\\"}";  // four quotes and one backslash
  std::wstring escaped = EscapeQuotes(quoted);
  EXPECT_EQ(escaped.size(), quoted.size() + 4);
  EXPECT_EQ(escaped, L"{\\\"a\\\":\\\"b\\\\\"}");
}

TEST(TextUtil, ReplaceAllNeverSearchesItsReplacement) {
  struct Case {
    std::wstring text, search, replacement, want;
  };
  const Case kCases[] = {
      {L"xx", L"x", L"xx", L"xxxx"}, {L"1280*720", L"*", L"x", L"1280x720"},
      {L"aaa", L"aa", L"b", L"ba"},  {L"abc", L"", L"z", L"abc"},
      {L"abc", L"b", L"", L"ac"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.text + L"/" + c.search));
    std::wstring text = c.text;
    ReplaceAll(text, c.search, c.replacement);
    EXPECT_EQ(text, c.want);
  }
}

TEST(TextUtil, UrlEncodeKeepsOnlyUnreservedAscii) {
  struct Case {
    std::string text, want;
  };
  const Case kCases[] = {
      {"a b&c/", "a+b%26c%2F"},
      {"\xA8\xA6", "%A8%A6"},
      {"-_.~", "-_.~"},
      {"AZaz09", "AZaz09"},
      {"\xD6\xB1\xB2\xA5 x", "%D6%B1%B2%A5+x"},
      {"=?%+", "%3D%3F%25%2B"},
      {std::string("\0\x7F", 2), "%00%7F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(UrlEncode(c.text), c.want);
  }
}

// What may be logged of an address: never its query, fragment or user information, where tokens
// and passwords travel.
TEST(TextUtil, AddressForLogKeepsNoQueryNorCredentials) {
  struct Case {
    std::string url, want;
  };
  const Case kCases[] = {
      {"https://dl.invalid/castora/setup.exe", "https://dl.invalid/castora/setup.exe"},
      {"https://dl.invalid/setup.exe?token=s3cret&x=1", "https://dl.invalid/setup.exe"},
      {"https://dl.invalid/setup.exe#t=s3cret", "https://dl.invalid/setup.exe"},
      {"https://user:s3cret@dl.invalid:8443/a", "https://dl.invalid:8443/a"},
      {"https://dl.invalid/a@b/c", "https://dl.invalid/a@b/c"},  // "@" in the path stays
      {"https://a@b@dl.invalid", "https://dl.invalid"},
      {"dl.invalid/x?k=s3cret", "dl.invalid/x"},
      {"?k=s3cret", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(AddressForLog(c.url), c.want);
  }
}

TEST(TextUtil, ParseResolution) {
  struct Case {
    std::wstring text, separators;
    int32_t defaultWidth, defaultHeight, wantWidth, wantHeight;
  };
  const Case kCases[] = {
      {L"1920x1080", L"x", 0, 0, 1920, 1080},
      {L"640x", L"x", 0, 0, 640, 0},
      {L"x480", L"x", 7, 9, 7, 9},
      {L"1280x720(HD)", L"x", 0, 0, 1280, 720},
      {L"(HD)1280x720", L"x", 0, 0, 0, 720},  // a leading "(" is not cut
      {L"全屏", L"x", 7, 9, 7, 9},
      {L"1280*720", L"x*", 0, 0, 1280, 720},
      {L"abc*def", L"*", 1, 1, 0, 0},
      {L"", L"x", 3, 4, 3, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUtf8(c.text));
    EXPECT_EQ(ParseResolution(c.text, c.separators, c.defaultWidth, c.defaultHeight),
              std::make_pair(c.wantWidth, c.wantHeight));
  }
}

}  // namespace
