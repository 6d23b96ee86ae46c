#include "common/TextConvert.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

TEST(TextConvert, Cp936RoundTrips) {
  struct Case {
    const char* name;
    std::string bytes;
    std::wstring wide;
  };
  const Case kCases[] = {
      {"empty", "", L""},
      {"ascii", "Castora 1.0?x=1&y", L"Castora 1.0?x=1&y"},
      {"live", "\xD6\xB1\xB2\xA5", L"直播"},
      {"full screen and mixed", "\xC8\xAB\xC6\xC1 640x480", L"全屏 640x480"},
      {"full-width punctuation", "\xA3\xAC\xA3\xBA", L"，："},
      {"latin in the code page", "\xA8\xA6", L"é"},
      {"euro sign of the code page", "\x80", L"€"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToWide(c.bytes), c.wide);
    EXPECT_EQ(WideToAnsi(c.wide), c.bytes);
  }
}

TEST(TextConvert, Cp936FailuresGiveEmptyText) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case kInvalid[] = {
      {"lead byte cut off at the end", "ab\xD6"},
      {"byte 0xFF", "\xFF"},
      {"invalid trail byte", "\xD6\x20\xB2\xA5"},
  };
  for (const Case& c : kInvalid) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnsiToWide(c.bytes), L"");
    std::wstring out = L"old";
    EXPECT_FALSE(Cp936ToWide(c.bytes, out));
    EXPECT_EQ(out, L"");
  }

  struct WideCase {
    const char* name;
    std::wstring wide;
  };
  const WideCase kUnrepresentable[] = {
      {"emoji", L"\U0001F600"},
      {"thai after valid text", L"直播\u0E01"},
      {"lone surrogate", std::wstring(1, static_cast<wchar_t>(0xD800))},
  };
  for (const WideCase& c : kUnrepresentable) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToAnsi(c.wide), "");
    std::string out = "old";
    EXPECT_FALSE(WideToCp936(c.wide, out));
    EXPECT_EQ(out, "");
  }
}

TEST(TextConvert, ConversionsEndAtTheFirstNul) {
  EXPECT_EQ(AnsiToWide("ab\0\xFF"s), L"ab");
  EXPECT_EQ(WideToAnsi(L"ab\0\U0001F600"s), "ab");
  EXPECT_EQ(WideToUtf8(L"ab\0cd"s), "ab");
  EXPECT_EQ(Utf8ToWide("ab\0cd"s), L"ab");
}

TEST(TextConvert, Utf8RoundTripsAndReplacesMalformedInput) {
  struct Case {
    const char* name;
    std::wstring wide;
    std::string utf8;
  };
  const Case kRoundTrip[] = {
      {"ascii", L"/home/a b/x.flv", "/home/a b/x.flv"},
      {"two to four bytes", L"é直播\U0001F600", "\xC3\xA9\xE7\x9B\xB4\xE6\x92\xAD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : kRoundTrip) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
  }

  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
  const Case kMalformed[] = {
      {"code page 936 bytes", L"\uFFFD\uFFFD\uFFFD\uFFFD", "\xCA\xFD\xBE\xDD"},
      {"overlong slash", L"\uFFFD\uFFFDa",
       "\xC0\xAF"
       "a"},
      {"encoded surrogate", L"\uFFFD\uFFFD\uFFFD", "\xED\xA0\x80"},
      {"cut short", L"a\uFFFD\uFFFD", "a\xE7\x9B"},
  };
  for (const Case& c : kMalformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
  }
}

TEST(TextConvert, IntegersToText) {
  EXPECT_EQ(IntToString(0), "0");
  EXPECT_EQ(IntToString(-7), "-7");
  EXPECT_EQ(IntToString(std::numeric_limits<int32_t>::min()), "-2147483648");
  EXPECT_EQ(Int64ToString(1700000000123), "1700000000123");
  EXPECT_EQ(Int64ToString(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(IntToWString(44100), L"44100");
}

TEST(TextConvert, DoubleToStringCutsToTheDecimals) {
  struct Case {
    const char* name;
    int decimals;
    double value;
    std::string want;
  };
  const Case kCases[] = {
      {"pi to two", 2, 3.14159, "3.14"},
      {"cut, not rounded", 2, 2.999, "2.99"},
      {"zero keeps the point", 0, 2.5, "2."},
      {"statistics total", 2, 512, "512.00"},
      {"three decimals", 3, 10000.0005, "10000.000"},
      {"negative", 2, -0.5, "-0.50"},
      {"six", 6, 0.25, "0.250000"},
      {"more than six is six", 9, 0.25, "0.250000"},
      {"below zero is zero", -3, 7.75, "7."},
      {"infinity whole", 2, std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity whole", 0, -std::numeric_limits<double>::infinity(), "-inf"},
      {"nan whole", 2, std::nan(""), "nan"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DoubleToString(c.decimals, c.value), c.want);
  }
  // The largest values need far more room than a small fixed buffer.
  std::string huge = DoubleToString(2, std::numeric_limits<double>::max());
  EXPECT_EQ(huge.size(), 309u + 3u);
  EXPECT_EQ(huge.substr(0, 4), "1797");
  EXPECT_EQ(huge.substr(huge.size() - 3), ".00");
}

TEST(TextConvert, StringToIntReadsTheLeadingNumber) {
  struct Case {
    const char* text;
    int32_t want;
  };
  const Case kCases[] = {
      {"", 0},
      {"abc", 0},
      {" ", 0},
      {" 42x", 42},
      {"-7", -7},
      {"+5", 5},
      {"\t\n 8080", 8080},
      {"- 5", 0},
      {"--5", 0},
      {"12.9", 12},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<int32_t>::min()},
      {"99999999999", std::numeric_limits<int32_t>::max()},
      {"-99999999999", std::numeric_limits<int32_t>::min()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StringToInt(c.text), c.want);
  }
  EXPECT_EQ(WStringToInt(L"1280"), 1280);
  EXPECT_EQ(WStringToInt(L"全屏"), 0);
}

// Conversions run on the UI, HTTP and engine threads at once: none may disturb another, and the
// process locale must stay as it was.
TEST(TextConvert, ConcurrentConversionsStayCorrectAndLeaveTheLocale) {
  const std::string localeBefore = setlocale(LC_ALL, nullptr);
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        bool ok = AnsiToWide("\xD6\xB1\xB2\xA5") == L"直播" &&
                  WideToAnsi(L"全屏") == "\xC8\xAB\xC6\xC1" && WideToAnsi(L"\U0001F600").empty() &&
                  AnsiToWide("\xFF").empty() && WideToUtf8(L"直播") == "\xE7\x9B\xB4\xE6\x92\xAD" &&
                  StringToInt(IntToString(i * t)) == i * t &&
                  DoubleToString(2, 0.5 + i) == std::to_string(i) + ".50";
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  EXPECT_EQ(setlocale(LC_ALL, nullptr), localeBefore);
}

}  // namespace
