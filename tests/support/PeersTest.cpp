// The test peers themselves: each starts privately, serves, and is gone after Stop. A failure here
// means a missing package or a broken recipe, not a fault of Castora.
#include <gtest/gtest.h>

#include "tests/support/PulseServer.h"
#include "tests/support/RtmpServer.h"
#include "tests/support/XvfbServer.h"

namespace testsupport {
namespace {

// The private display must be served at the size asked for: xwininfo on its root window, run
// through the server's Run, has to report a width of 1280 and a height of 720.
TEST(Peers, XvfbServesAPrivateDisplay) {
  XvfbServer x;
  ASSERT_TRUE(x.Start(1280, 720));
  int code = -1;
  std::string info = x.Run({"xwininfo", "-root"}, &code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(info.find("Width: 1280"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 720"), std::string::npos) << info;
}

// With pipeSource set, the sources must include the sine microphone, the speaker sink's monitor
// and the pipe source, and the sinks the speaker; each check is a substring match on pactl's short
// listing.
TEST(Peers, PulseDaemonHasTheTestSinkAndSources) {
  PulseServer pulse;
  PulseServer::Options options;
  options.pipeSource = true;
  ASSERT_TRUE(pulse.Start(options));
  std::string sources = pulse.Pactl({"list", "short", "sources"});
  EXPECT_NE(sources.find("mic"), std::string::npos) << sources;
  EXPECT_NE(sources.find("spk.monitor"), std::string::npos) << sources;
  EXPECT_NE(sources.find("pipe"), std::string::npos) << sources;
  EXPECT_NE(pulse.Pactl({"list", "short", "sinks"}).find("spk"), std::string::npos);
}

// -re paces ffmpeg at real time, so two seconds of a 10-picture-a-second test pattern are
// published to the server's URL for the name "peer".
TEST(Peers, RtmpServerRecordsAPublishedStream) {
  RtmpServer rtmp;
  ASSERT_TRUE(rtmp.Start());
  int code = -1;
  RunCommand({"ffmpeg", "-v", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
              "-t", "2", "-c:v", "libx264", "-f", "flv", rtmp.Url("peer")},
             &code, std::chrono::seconds(60));
  ASSERT_EQ(code, 0);
  // An empty name means no recording appeared, so the server's error log is shown.
  std::string file = rtmp.WaitForRecording("peer");
  ASSERT_FALSE(file.empty()) << rtmp.errorLog();
  // ffprobe prints one codec name per stream, and the recording must hold the H.264 video that was
  // published.
  std::string probe = RunCommand(
      {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", file});
  EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
}

}  // namespace
}  // namespace testsupport
