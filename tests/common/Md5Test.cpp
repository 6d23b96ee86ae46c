#include "common/Md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <thread>

namespace {

std::string OracleMd5(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0F];
  }
  return hex;
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case kCases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Md5Hex(c.text), c.digest);
  }
}

TEST(Md5, PaddingBoundariesAndHighBytesMatchTheStandard) {
  // 55 bytes pad into one block, 56 into two; 63..65 and 119..121 straddle the block ends.
  for (size_t length : {1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 1000}) {
    SCOPED_TRACE(length);
    std::string ascii(length, 'k');
    std::string high;
    for (size_t i = 0; i < length; ++i) high += static_cast<char>(0x80 + i % 128);
    EXPECT_EQ(Md5Hex(ascii), OracleMd5(ascii));
    EXPECT_EQ(Md5Hex(high), OracleMd5(high));
  }
  // A password in code page 936 ("直播") digests as its plain bytes.
  EXPECT_EQ(Md5Hex("\xD6\xB1\xB2\xA5"), OracleMd5("\xD6\xB1\xB2\xA5"));
}

TEST(Md5, DigestsOnSeveralThreadsDoNotMeet) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::string inputs[kThreads] = {"abc", "message digest", std::string(100, 'x'), "\xD6\xB1"};
  std::string wants[kThreads];
  for (int t = 0; t < kThreads; ++t) wants[t] = OracleMd5(inputs[t]);
  int failures[kThreads] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) failures[t] += Md5Hex(inputs[t]) != wants[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
}

}  // namespace
