// The engine's FFmpeg log dispatcher: what reaches ffmpeglog.txt, and the encoder's per-frame lines
// reaching the statistics.
#include "engine/FFmpegLog.h"

extern "C" {
#include <libavutil/log.h>
}

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "common/AppConfig.h"
#include "engine/DataAnalysis.h"
#include "engine/RtmpStreamer/EncodeH264.h"
#include "engine/RtmpStreamer/VideoEncoder.h"
#include "tests/engine/PublishKit.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/TestSupport.h"

namespace {

using namespace std::chrono_literals;

// Switches the FFmpeg log file on or off for one test through the host's configuration record.
class LogSwitch {
 public:
  // The dispatcher is installed, and the singleton's configuration pointer is then aimed at this
  // object's own record.
  explicit LogSwitch(int on) {
    testsupport::EngineLogDir();
    FFmpegLog::Install();
    config_.FFMPEG_LOG = on;
    DataAnalysis::Instance()->m_pAppConfig = &config_;
  }
  // The pointer is cleared because config_ dies with the switch, and the singleton outlives every
  // test.
  ~LogSwitch() { DataAnalysis::Instance()->m_pAppConfig = nullptr; }
  // Set changes the flag in place, so a test can turn the file on between two messages.
  void Set(int on) { config_.FFMPEG_LOG = on; }

 private:
  AppConfig config_;
};

// Each address maps to the exact list of substrings PublishSecrets returns. An address with only
// an application yields nothing, and a bare trailing "?" yields "show?" without an empty query
// entry.
TEST(FFmpegLog, PublishSecretsNameWhatGivesAccess) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"rtmp://host:1935/live/show?key=abc", {"show?key=abc", "key=abc"}},
      {"rtmps://user:pw@host/live/show", {"user:pw", "show"}},
      {"rtmp://host/app/instance/show?k", {"instance/show?k", "show?k", "k"}},
      {"rtmp://host/live", {}},
      {"rtmp://host/live/show?", {"show?"}},
      {"rtmp://host/live/mp4:Key.flv", {"mp4:Key.flv", "Key.flv", "Key"}},
      {"rtmp://host/live?vhost=VKey&x=1/app2/Key.f4v?t=Token",
       {"vhost=VKey&x=1", "VKey", "app2/Key.f4v?t=Token", "Key.f4v?t=Token", "t=Token", "Token"}},
      {"rtmp://host/app/inst/Key.mp4", {"inst/Key.mp4", "inst/Key", "Key.mp4", "Key"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // The whole vectors are compared, so the order and the count of the entries both matter.
    EXPECT_EQ(FFmpegLog::PublishSecrets(c.url), c.want);
  }
}

TEST(FFmpegLog, FileFollowsTheSwitchAndNeverALink) {
  LogSwitch logSwitch(0);
  const std::string path = FFmpegLog::FilePath();
  av_log(nullptr, AV_LOG_INFO, "switched off %d\n", 1);
  // symlink_status also sees a dangling link, so this proves that nothing was created under the
  // name at all.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));

  // A link planted under the file's name is not followed.
  testsupport::TempDir other;
  std::string target = other / "precious.txt";
  ASSERT_TRUE(testsupport::WriteFile(target, "precious"));
  // The log path itself becomes a link to a file outside the log directory. Once the switch is on,
  // writing through it would overwrite "precious".
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  logSwitch.Set(1);
  av_log(nullptr, AV_LOG_INFO, "through a link %d\n", 2);
  EXPECT_EQ(testsupport::ReadFile(target), "precious");
  // The link is removed so that the next step can plant an ordinary file under the same name.
  ASSERT_EQ(unlink(path.c_str()), 0);

  // An earlier run's file is emptied by the first message and kept to its owner.
  ASSERT_TRUE(testsupport::WriteFile(path, "earlier run\n"));
  // Mode 0644 is set first, so the 0600 check at the end shows the dispatcher narrowed the mode
  // itself.
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  av_log(nullptr, AV_LOG_WARNING, "hello %d\n", 42);
  av_log(nullptr, AV_LOG_DEBUG, "and %s\n", "more");
  // Both lines carry the same "I:" prefix, although one was logged as a warning and one as debug.
  // The first line must show a date, a time and a three-digit millisecond field before the text.
  EXPECT_TRUE(testsupport::Regex("I:\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ms:\\d{3}:hello 42\n"
                                 "I:[^\n]*:and more\n")
                  .Matches(testsupport::ReadFile(path)));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FFmpegLog, EncoderLinesReachTheStatistics) {
  // The file is switched off here, so the counts must rise through the dispatcher even when
  // nothing is written.
  LogSwitch logSwitch(0);
  DataAnalysis* stats = DataAnalysis::Instance();
  // The singleton's counts carry over from other tests, so only the rise from this starting value
  // is checked.
  const int before = stats->I_Count.load() + stats->P_Count.load();
  EncodeH264 encoder(320, 240, 15, 300000, 15);
  ASSERT_EQ(encoder.InitEncode(), 0);
  for (int i = 0; i < 10; ++i) {
    std::vector<uint8_t> picture = testsupport::ColourBars(320, 240, i * 8);
    EncodeBuffer item;
    item.data = static_cast<uint8_t*>(malloc(picture.size()));
    memcpy(item.data, picture.data(), picture.size());
    item.size = int(picture.size());
    // At 15 fps one frame lasts about 66 ms, so pts runs 0, 66, ... 594.
    item.pts = i * 66;
    EncodeBuffer* p = &item;
    encoder.EncodeFrame(&p);
    free(item.data);
  }
  EXPECT_GE(stats->I_Count.load() + stats->P_Count.load(), before + 5);
}

TEST(FFmpegLog, PublishKeyNeverReachesTheFile) {
  LogSwitch logSwitch(1);
  testsupport::RtmpServer server;
  ASSERT_TRUE(server.Start());
  testsupport::StatusRecorder notify;
  {
    VideoEncoder facade(server.Url("show?key=S3CRETKEY").c_str(), &notify);
    ASSERT_EQ(facade.InitVideoEecoder(320, 240, 15, 300000, 15), 0);
    ASSERT_EQ(facade.InitAudioEncoder(44100, 2, 64000, 16), 0);
    ASSERT_EQ(facade.StartPublish(), 0);
    testsupport::Feeder feeder(&facade, 320, 240, 15);
    feeder.Run(1s);
    EXPECT_EQ(facade.Stop(), 0);
  }
  std::string text = testsupport::ReadFile(FFmpegLog::FilePath());
  EXPECT_NE(text.find("***"), std::string::npos);  // FFmpeg did name the play path
  EXPECT_EQ(text.find("S3CRETKEY"), std::string::npos);
  // The server's own log holds the key, so its absence from the file comes from masking, not from
  // the key never being sent.
  EXPECT_EQ(server.errorLog().find("S3CRETKEY") != std::string::npos, true);  // it did arrive
}

// Every shape of publish address the operator may hand out, published to a real server: FFmpeg
// rewrites some of them (a stripped ".flv", an added "mp4:") before it prints them.
TEST(FFmpegLog, NoShapeOfAddressLeavesItsKeyInTheFile) {
  LogSwitch logSwitch(1);
  testsupport::RtmpServer server;
  ASSERT_TRUE(server.Start());
  struct Case {
    std::string path;  // after "rtmp://127.0.0.1:PORT/"
    std::string key;
    // This case uses the nested "inst07" path, so StartPublish is expected to return -1. The key
    // still has to stay out of the file.
    bool served = true;  // the server knows the application
  };
  const Case kCases[] = {
      {"live/Fl4vKey01.flv", "Fl4vKey01"},
      {"live/Mp4vKey02.mp4", "Mp4vKey02"},
      {"live/F4vvKey03.f4v", "F4vvKey03"},
      {"live/mp4:PrefKey04", "PrefKey04"},
      {"live/show05?token=QueryKey05&on=1", "QueryKey05"},
      {"live?vhost=AppKey06/show06", "AppKey06"},
      {"live/inst07/PathKey07.flv", "PathKey07", false},
  };
  testsupport::StatusRecorder notify;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    // server() gives the base address without an application, so the path in each case supplies
    // the whole remainder.
    VideoEncoder facade((server.server() + "/" + c.path).c_str(), &notify);
    ASSERT_EQ(facade.InitVideoEecoder(320, 240, 15, 300000, 15), 0);
    ASSERT_EQ(facade.InitAudioEncoder(44100, 2, 64000, 16), 0);
    EXPECT_EQ(facade.StartPublish(), c.served ? 0 : -1);
    EXPECT_EQ(facade.Stop(), 0);
  }
  std::string text = testsupport::ReadFile(FFmpegLog::FilePath());
  std::string served = server.errorLog();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(text.find(c.key), std::string::npos);
    if (c.served)
      EXPECT_NE(served.find(c.key), std::string::npos) << "the key did reach the server";
  }
  // At least one publish line shows the masked form in place of the key.
  EXPECT_NE(text.find("Sending publish command for '***'"), std::string::npos);
}

}  // namespace
