#include "tools/devserver/DevServer.h"

#include <gtest/gtest.h>

#include <future>

#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// The publish point of an accepted login is a real one: a stream sent to the address the program
// builds from the reply ("rtmp://" + PubUrlPub + Domain + "/" + PublishRoomInfo + "/" + stream)
// reaches the local RTMP server.
TEST(DevServer, AnAcceptedLoginPublishesToTheLocalRtmpServer) {
  testsupport::RtmpServer rtmp;
  ASSERT_TRUE(rtmp.Start()) << rtmp.errorLog();
  DevServer server;
  ASSERT_EQ(
      server.Configure(R"({"rtmp":{"host":"127.0.0.1","port":)" + std::to_string(rtmp.port()) +
                       R"(,"app":"live"},"accounts":[{"user":"demo","password":"demo"}]})"),
      "");
  ASSERT_EQ(server.Start(), "");

  UserInfo record;
  std::promise<int32_t> code;
  record.Login(server.LoginUrl(), L"demo", L"demo",
               [&](int32_t c, std::wstring, UserInfo*) { code.set_value(c); });
  auto result = code.get_future();
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(result.get(), 100);
  ASSERT_EQ(record.Flag, 100);

  std::string url = WideToUtf8(L"rtmp://" + record.PubUrlPub + record.Domain + L"/" +
                               record.PublishRoomInfo + L"/" + record.stream);
  EXPECT_EQ(url, rtmp.Url("demo"));
  int exitCode = -1;
  testsupport::RunCommand({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i",
                           "testsrc=size=160x120:rate=10", "-t", "1", "-f", "flv", url},
                          &exitCode, 60s);
  EXPECT_EQ(exitCode, 0);
  EXPECT_FALSE(rtmp.WaitForRecording("demo").empty()) << rtmp.errorLog();
}

}  // namespace
