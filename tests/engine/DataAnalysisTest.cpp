// The statistics collector: the period's report as exact texts, the encoder-line parser, the
// processor load and DNS server from fixture files, and counting under concurrent adders.
#include "engine/DataAnalysis.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace {

using Stats = std::map<std::string, std::string>;

// A collector reading fixture files from its own folder.
struct Fixture {
  testsupport::TempDir dir;
  DataAnalysis stats{dir / "stat", dir / "resolv.conf"};
};

// The entries every report has, each at zero.
Stats Zero() {
  Stats s;
  for (const char* key : {"AudioKbps", "VideoKbps", "Fps", "CpuUse", "Video_Sum", "Audio_Sum",
                          "Video_Failed", "Audio_Failed", "QueueSize"}) {
    s[key] = "0.00";
  }
  s["I_Count"] = s["P_Count"] = "0";
  return s;
}

Stats With(Stats s, const Stats& changes) {
  for (const auto& [k, v] : changes) s[k] = v;
  return s;
}

constexpr char kPLine[] =
    "frame=3 QP=21.00 NAL=2 Slice:P Poc:6 I:12 P:340 SKIP:848 size=2406 bytes";
// As x264 really prints it: fields padded with runs of blanks.
constexpr char kILine[] =
    "frame=   0 QP=24.00 NAL=3 Slice:I Poc:0   I:1200 P:0    SKIP:0    size=17595 bytes";

TEST(DataAnalysis, ReportsThePeriodAsTexts) {
  Fixture f;
  DataAnalysis& s = f.stats;
  EXPECT_EQ(s.GetStats(), Zero());  // nothing sent: no Size, I, P, SKIP

  s.AddAudioBytes(64000);  // 64000 bytes in ten seconds: 51.2 kbit/s
  s.AddVideoBytes(600000);
  s.AddVideoBytes(40000);
  s.SetFrameCount(250);
  s.Video_Sum = 512;
  s.Audio_Sum = 431;
  s.Video_Failed = 3;
  s.Audio_Failed = 1;
  s.m_QueueSum = 37;
  s.m_CpuSum = 255;  // ten samples of 25.5 %
  s.ParseEncoderLine(kPLine);
  s.ParseEncoderLine(kILine);
  EXPECT_EQ(s.GetStats(), With(Zero(), {{"AudioKbps", "51.20"},
                                        {"VideoKbps", "512.00"},
                                        {"Fps", "25.00"},
                                        {"CpuUse", "25.50"},
                                        {"Video_Sum", "512.00"},
                                        {"Audio_Sum", "431.00"},
                                        {"Video_Failed", "3.00"},
                                        {"Audio_Failed", "1.00"},
                                        {"QueueSize", "3.70"},
                                        {"I_Count", "1"},
                                        {"P_Count", "1"},
                                        {"Size", "10000.000"},  // 20001 bytes over 2 lines
                                        {"I", "606.000"},
                                        {"P", "170.000"},
                                        {"SKIP", "424.000"}}));

  // A second report without a reset: no new bytes or frames, and the sum divided once more.
  Stats again = s.GetStats();
  EXPECT_EQ(again["AudioKbps"], "0.00");
  EXPECT_EQ(again["VideoKbps"], "0.00");
  EXPECT_EQ(again["Fps"], "0.00");
  EXPECT_EQ(again["CpuUse"], "2.55");
  EXPECT_EQ(again["Video_Sum"], "512.00");

  // A reset starts the next period; the frame count carries on from where it was.
  s.ResetCounters();
  s.SetFrameCount(400);
  EXPECT_EQ(s.GetStats(), With(Zero(), {{"Fps", "15.00"}}));
  // With the frame base reset (while not live), the next rate counts from frame 0.
  s.ResetFrameBase();
  s.ResetCounters();
  EXPECT_EQ(s.GetStats(), With(Zero(), {{"Fps", "40.00"}}));
}

TEST(DataAnalysis, NothingAddedBetweenReportAndResetIsLost) {
  Fixture f;
  DataAnalysis& s = f.stats;
  s.AddAudioBytes(1250);
  ++s.Video_Sum;
  EXPECT_EQ(s.GetStats()["AudioKbps"], "1.00");
  s.AddAudioBytes(2500);  // after the report, before the reset
  ++s.Video_Sum;
  s.ParseEncoderLine(kPLine);
  s.ResetCounters();
  Stats next = s.GetStats();
  EXPECT_EQ(next["AudioKbps"], "2.00");
  EXPECT_EQ(next["Video_Sum"], "1.00");
  EXPECT_EQ(next["P_Count"], "1");
  EXPECT_EQ(next["Size"], "2406.000");

  // Without a report since the last reset, a reset clears everything.
  s.ResetCounters();
  s.AddAudioBytes(1250);
  s.ResetCounters();
  EXPECT_EQ(s.GetStats()["AudioKbps"], "0.00");
}

TEST(DataAnalysis, CountsOnlyEncoderStatisticsLines) {
  struct Case {
    const char* line;
    bool counted;
  };
  const Case cases[] = {
      {kPLine, true},
      {"frame=   1 QP=0.00 NAL=2 Slice:P Poc:2   I:0    P:0    SKIP:300  size=53 bytes", true},
      {"frame=   2 QP=0.00 NAL=2 Slice:B Poc:4   I:0    P:0    SKIP:300  size=9 bytes", true},
      {"New incoming chunk size = 4096", false},  // FFmpeg's RTMP code at the same level
      {"frame=   3 QP=0.00 NAL=2 Slice:P Poc:6   I:0    P:0    SKIP:300", false},
      {"Slice size=12", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture f;
    f.stats.ParseEncoderLine(c.line);
    EXPECT_EQ(f.stats.m_ParsedLines.load(), c.counted ? 1 : 0);
    EXPECT_EQ(f.stats.GetStats().count("Size"), c.counted ? 1u : 0u);
  }
  Fixture f;
  f.stats.ParseEncoderLine("frame=   1 QP=0.00 NAL=2 Slice:P Poc:2   I:x    P:-    SKIP:  size=53");
  EXPECT_EQ(f.stats.GetStats()["Size"], "53.000");  // fields that are no numbers count as 0
  EXPECT_EQ(f.stats.GetStats()["I"], "0.000");
}

TEST(DataAnalysis, ProcessorLoadFromStatReadings) {
  Fixture f;
  DataAnalysis& s = f.stats;
  EXPECT_NE(s.SampleCpu(), 0);       // not open
  EXPECT_NE(s.OpenCpuCounter(), 0);  // no readable file
  EXPECT_NE(s.m_CounterStatus.load(), 0);

  // 500 ticks, 300 of them idle or waiting for I/O: 40 % busy.
  ASSERT_TRUE(testsupport::WriteFile(f.dir / "stat", "cpu  100 0 100 700 100 0 0 0 0 0\n"));
  EXPECT_EQ(s.OpenCpuCounter(), 0);
  ASSERT_TRUE(testsupport::WriteFile(f.dir / "stat", "cpu  250 0 150 1000 100 0 0 0 50 0\n"));
  EXPECT_EQ(s.SampleCpu(), 0);
  EXPECT_NE(s.SampleCpu(), 0);  // no time passed: nothing added
  EXPECT_EQ(s.GetStats()["CpuUse"], "4.00");

  s.CloseCpuCounter();
  EXPECT_NE(s.SampleCpu(), 0);
}

TEST(DataAnalysis, DnsServerTextStaysValid) {
  Fixture f;
  EXPECT_EQ(f.stats.GetDnsServer(), nullptr);  // no resolv.conf
  ASSERT_TRUE(
      testsupport::WriteFile(f.dir / "resolv.conf", "nameserver ::1\nnameserver 192.0.2.53\n"));
  const char* first = f.stats.GetDnsServer();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "192.0.2.53");
  ASSERT_TRUE(testsupport::WriteFile(f.dir / "resolv.conf", "nameserver 198.51.100.1\n"));
  EXPECT_STREQ(f.stats.GetDnsServer(), "198.51.100.1");
  EXPECT_STREQ(first, "192.0.2.53");  // an earlier answer is still readable
}

// The send threads and the log callback add while the host reports and resets: over all
// periods, every byte, packet and parsed line is reported exactly once.
TEST(DataAnalysis, ConcurrentAddersLoseNothingAcrossReports) {
  Fixture f;
  DataAnalysis& s = f.stats;
  constexpr int kThreads = 4, kAdds = 20000;
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&s] {
      for (int i = 0; i < kAdds; ++i) {
        s.AddAudioBytes(1250);  // 1.00 kbit/s in a report
        ++s.Audio_Sum;
        if (i % 10 == 0) s.ParseEncoderLine(kPLine);
      }
    });
  }
  double kbps = 0, packets = 0;
  int lines = 0;
  auto report = [&] {
    Stats r = s.GetStats();
    kbps += std::stod(r["AudioKbps"]);
    packets += std::stod(r["Audio_Sum"]);
    lines += std::stoi(r["P_Count"]);
    if (r.count("Size")) {
      EXPECT_EQ(r["Size"], "2406.000");
    }
    s.ResetCounters();
  };
  for (int period = 0; period < 200; ++period) report();
  for (auto& t : adders) t.join();
  report();
  EXPECT_EQ(kbps, kThreads * kAdds);
  EXPECT_EQ(packets, kThreads * kAdds);
  EXPECT_EQ(lines, kThreads * kAdds / 10);
}

}  // namespace
