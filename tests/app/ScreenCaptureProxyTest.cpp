// The engine proxy against a recording engine (settings, source switches, statuses, the host
// probe, engine messages from several threads) and against the real engine over the engine's
// fakes (what the engine holds after going live).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/ScreenCaptureProxy.h"
#include "common/TextConvert.h"
#include "common/UserInfo.h"
#include "engine/LogWriter.h"
#include "engine/RtmpManager.h"
#include "tests/app/RecordingEngine.h"
#include "tests/engine/EngineFakes.h"
#include "tests/support/TestSupport.h"

namespace {

using apptest::Calls;
using apptest::kPreview;
using apptest::RecordingEngine;

// The main window's side: statuses as they come, posts queued for a "UI" side to take.
class Host : public CScreenCaptureProxy::ScreenCaptureProxyNotify {
 public:
  // Statuses arrive from engine threads as well as the test thread, so each one is copied into the
  // list under the mutex.
  void OnProxyStatus(const char* code) override {
    std::lock_guard lock(mu_);
    statuses_.emplace_back(code);
  }
  // Queues the post and wakes NextPost; always returns true, so the proxy sees every post as
  // accepted.
  bool Post(int code, std::string payload) {
    std::lock_guard lock(mu_);
    posts_.emplace_back(code, std::move(payload));
    posted_.notify_all();
    return true;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::deque<std::pair<int, std::string>> TakePosts() {
    std::lock_guard lock(mu_);
    // Hands back every queued post and leaves the queue empty, so one case's posts do not reach
    // the next case's check.
    return std::exchange(posts_, {});
  }
  // Waits (bounded) for a post and takes the oldest.
  std::optional<std::pair<int, std::string>> NextPost(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    // With the predicate, wait_for returns false only when the deadline passes with the queue
    // still empty.
    if (!posted_.wait_for(lock, deadline, [&] { return !posts_.empty(); })) return std::nullopt;
    auto post = std::move(posts_.front());
    posts_.pop_front();
    return post;
  }

 private:
  std::mutex mu_;
  std::condition_variable posted_;
  std::vector<std::string> statuses_;
  std::deque<std::pair<int, std::string>> posts_;
};

// One record call as the tests compare it; a null message is kept as "-".
struct Event {
  std::string key, message;
  CScreenCaptureProxy::Segmentation segmentation;
  bool operator==(const Event&) const = default;
};

class ProxyTest : public ::testing::Test {
 protected:
  // The account is a process-wide singleton, so it is copied here and restored in TearDown,
  // keeping one test's changes out of the next.
  void SetUp() override { defaults_ = *UserInfo::GetInstance(); }
  void TearDown() override { *UserInfo::GetInstance() = defaults_; }

  CScreenCaptureProxy::Services Services() {
    CScreenCaptureProxy::Services s;
    // startResult is copied when the engine is created, so after Init a test changes
    // engine->startResult rather than the fixture field.
    s.createEngine = [this](IVornManagerNotify*) {
      engine = new RecordingEngine(&calls);
      engine->startResult = startResult;
      return engine;
    };
    s.post = [this](int code, std::string payload) { return host.Post(code, std::move(payload)); };
    // Every name the proxy resolves is logged in looked, and all of them get the same address; a
    // nullopt address makes the lookup fail.
    s.resolve = [this](const std::string& name) {
      looked.push_back(name);
      return address;
    };
    s.dnsServer = [this] { return dns; };
    s.record = [this](const std::string& key, const std::string* message,
                      const CScreenCaptureProxy::Segmentation& seg) {
      events.push_back({key, message != nullptr ? *message : "-", seg});
    };
    return s;
  }
  // The calls from the last one named `from` on.
  Calls From(const std::string& from) {
    // The reverse search finds the last matching entry; base() points one past it, so prev steps
    // back onto it. With calls {"Start", "Stop", "Release"}, From("Stop") yields {"Stop",
    // "Release"}, and an empty list when no entry matches.
    auto it = std::find(calls.rbegin(), calls.rend(), from);
    return it == calls.rend() ? Calls{} : Calls(std::prev(it.base()), calls.end());
  }

  UserInfo defaults_;
  // A reference, so a test's edits reach the proxy, which reads the same singleton.
  UserInfo& account = *UserInfo::GetInstance();
  Calls calls;
  RecordingEngine* engine = nullptr;
  bool startResult = true;
  Host host;
  std::vector<std::string> looked;
  std::optional<std::string> address = "192.0.2.7";
  const char* dns = "192.0.2.53";
  std::vector<Event> events;
};

TEST_F(ProxyTest, TheAccountBecomesTheEngineSettingsOfGoingLive) {
  const std::string server = "\"rtmp://" + WideToUtf8(account.PubUrlPub + account.Domain) + "\"";
  const std::string stream = "\"" + WideToUtf8(account.stream) + "\"";
  struct Case {
    const char* name;
    std::function<void(UserInfo&, CScreenCaptureProxy&)> change;
    Calls want;  // from the device selection to Start
  };
  // Every expected start runs the same way: the optional video device, then audio device, denoise,
  // audio, video parameters, the URL with app "zellive", and last Start.
  auto startCalls = [&](std::vector<std::string> video, std::string videoParams) {
    Calls want = video;
    want.insert(want.end(),
                {"SelectAudioDevice 0", "SetDenoise 0", "SetAudioParams 44100 2 16 32000 60 0",
                 "SetVideoParams " + videoParams, "SetRtmpUrl " + server + " \"zellive\" " + stream,
                 "Start"});
    return want;
  };
  const Case cases[] = {
      {"the account's defaults", [](UserInfo&, CScreenCaptureProxy&) {},
       startCalls({"SelectVideoDevice 0"}, "640 480 10 307200 preview 0 0 21")},
      {"a VBR quality sends no bit rate",
       [](UserInfo& a, CScreenCaptureProxy& p) {
         a.VBRQuality = 1;
         p.ApplyAccountSettings();
       },
       startCalls({"SelectVideoDevice 0"}, "640 480 10 0 preview 1 1 21")},
      {"no video device", [](UserInfo&, CScreenCaptureProxy& p) { p.m_iVideoDevice = -1; },
       startCalls({}, "640 480 10 307200 preview 0 0 21")},
      {"an output size without x keeps the chosen size",
       [](UserInfo& a, CScreenCaptureProxy&) { a.SetOutResolution(L"全屏"); },
       startCalls({"SelectVideoDevice 0"}, "640 480 10 307200 preview 0 0 21")},
      {"odd sides are rounded down",
       [](UserInfo& a, CScreenCaptureProxy&) { a.SetOutResolution(L"1279x721"); },
       startCalls({"SelectVideoDevice 0"}, "1278 720 10 307200 preview 0 0 21")},
      {"a size the engine refuses keeps the chosen one",
       [](UserInfo& a, CScreenCaptureProxy& p) {
         p.SetOutputSize(800, 600);
         a.SetOutResolution(L"8x8");
       },
       startCalls({"SelectVideoDevice 0"}, "800 600 10 307200 preview 0 0 21")},
      {"frame rate 0: three seconds of key-frame distance",
       [](UserInfo& a, CScreenCaptureProxy& p) {
         // With frame rate 0 the expected frame rate is 3 and the key-frame distance is 9, against
         // 10 and 21 in the defaults.
         a.VDFPS = 0;
         p.ApplyAccountSettings();
       },
       startCalls({"SelectVideoDevice 0"}, "640 480 3 307200 preview 0 0 9")},
      {"a bit rate beyond an int is capped",
       [](UserInfo& a, CScreenCaptureProxy& p) {
         // The expected bit rate is INT_MAX, not a value derived from 3000000.
         a.VDBitRate = 3000000;
         p.ApplyAccountSettings();
       },
       startCalls({"SelectVideoDevice 0"},
                  "640 480 10 " + std::to_string(INT_MAX) + " preview 0 0 21")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the saved defaults, so one case's change does not carry over into the
    // next.
    account = defaults_;
    calls.clear();
    {
      CScreenCaptureProxy proxy(&host, Services());
      proxy.Init(1, kPreview);
      c.change(account, proxy);
      // Cleared again after the change, so calls made by ApplyAccountSettings or SetOutputSize are
      // not compared with the start.
      calls.clear();
      EXPECT_EQ(proxy.StartPublish(), 0);
      EXPECT_EQ(calls, c.want);
    }
    // Checked after the proxy's scope ends: its destruction stops the engine and then releases it.
    EXPECT_EQ(From("Stop"), (Calls{"Stop", "Release"}));  // the proxy's end
  }
  // Texts reach the engine in UTF-8, whatever code page 936 could hold.
  account = defaults_;
  account.stream = L"直播✓";
  CScreenCaptureProxy proxy(&host, Services());
  proxy.Init(1, kPreview);
  proxy.StartPublish();
  // From returns the URL call and the Start that follows it, two entries, so the UTF-8 stream name
  // reached the engine unchanged.
  EXPECT_EQ(From("SetRtmpUrl " + server + " \"zellive\" \"直播✓\"").size(), 2u);
}

TEST_F(ProxyTest, SourceSwitchesCarryEachSourcesSettings) {
  struct Case {
    int quality;  // every VBR quality of the account
    std::function<bool(CScreenCaptureProxy&)> use;
    Calls want;
    int type;
  };
  const Case cases[] = {
      {4,
       [](CScreenCaptureProxy& p) { return p.UseDesktopSource(); },
       {"SetSource 0 0 null 10 4 4 10", "SetVideoBitrate 307200 0"},
       PROXY_SOURCE_DESKTOP},
      {5,
       [](CScreenCaptureProxy& p) { return p.UseDesktopSource(); },
       {"SetSource 0 0 null 10 5 5 10", "SetVideoBitrate 307200 5"},
       PROXY_SOURCE_DESKTOP},
      {4,
       [](CScreenCaptureProxy& p) { return p.UseCameraSource(1); },
       {"SetSource 2 1 null 25 30 30 25", "SetVideoBitrate 307200 0"},
       PROXY_SOURCE_CAMERA},
      {5,
       [](CScreenCaptureProxy& p) { return p.UseCameraSource(1); },
       {"SetSource 2 1 null 25 30 30 25", "SetVideoBitrate 307200 5"},
       PROXY_SOURCE_CAMERA},
      {4,
       [](CScreenCaptureProxy& p) { return p.UseFileSource(L"/媒体/片.mp4"); },
       {"SetSource 1 0 \"/媒体/片.mp4\" 15 4 4 15", "SetVideoBitrate 307200 0"},
       PROXY_SOURCE_FILE},
      {5,
       [](CScreenCaptureProxy& p) { return p.UseFileSource(L"/媒体/片.mp4"); },
       {"SetSource 1 0 \"/媒体/片.mp4\" 15 5 5 15", "SetVideoBitrate 307200 5"},
       PROXY_SOURCE_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.front());
    // All three quality fields are set, so each source reads the case's quality, whichever field
    // it uses.
    account.VBRQuality = account.CQuality = account.VBRFQuality = c.quality;
    CScreenCaptureProxy proxy(&host, Services());
    proxy.Init(1, kPreview);
    // Cleared before the switch, so the source type checked afterwards can only come from the
    // call.
    proxy.m_iSourceType = 0;
    calls.clear();
    EXPECT_TRUE(c.use(proxy));
    EXPECT_EQ(calls, c.want);
    EXPECT_EQ(proxy.m_iSourceType, c.type);
  }

  // Without Init the proxy has no engine.
  CScreenCaptureProxy proxy(&host, Services());
  // Without an engine nothing switches.
  EXPECT_FALSE(proxy.UseDesktopSource());
  EXPECT_FALSE(proxy.UseCameraSource(0));
  EXPECT_FALSE(proxy.UseFileSource(L"/a.mp4"));
  EXPECT_FALSE(proxy.StartRecording(L"/a.flv"));
  proxy.Init(1, kPreview);
  calls.clear();
  // A path no file can have is refused, not handed on empty or mangled.
  const std::wstring broken{L'/', static_cast<wchar_t>(0xD800), L'.', L'f', L'l', L'v'};
  EXPECT_FALSE(proxy.UseFileSource(broken));
  EXPECT_FALSE(proxy.StartRecording(broken));
  EXPECT_FALSE(proxy.StartRecording(L""));
  // After Init the source is the desktop, and the refused file keeps it so.
  EXPECT_EQ(proxy.m_iSourceType, PROXY_SOURCE_DESKTOP);
  EXPECT_TRUE(proxy.StartRecording(L"/录像/2020-07-06 14_05_09.flv"));
  // Engine calls from another thread are refused.
  std::thread([&] { EXPECT_FALSE(proxy.UseDesktopSource()); }).join();
  // Only the accepted recording wrote entries; the refused calls and the call from the other
  // thread added nothing.
  EXPECT_EQ(calls, (Calls{"SetRecordFile \"/录像/2020-07-06 14_05_09.flv\"", "EnableRecord 1"}));
}

TEST_F(ProxyTest, GoingLiveAppliesTheFrameAndTheFrameFollowsWhileLive) {
  CScreenCaptureProxy proxy(&host, Services());
  proxy.Init(1, kPreview);
  // A frame reported before going live waits for the connection.
  proxy.OnFrameRectChanged(RECT{100, 50, 740, 530});
  EXPECT_EQ(From("setCaptrueArea"), Calls{});

  // The engine made by Init is changed directly; the fixture's startResult was copied when the
  // engine was created.
  engine->startResult = false;
  proxy.StartPublish();
  EXPECT_EQ(host.Statuses(), (std::vector<std::string>{"NetConnection.Connect.Failed"}));
  // A failed start records no PutClick event.
  EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                           [](const Event& e) { return e.key == "PutClick"; }));

  engine->startResult = true;
  calls.clear();
  proxy.StartPublish();
  EXPECT_EQ(host.Statuses().back(), "NetConnection.Connect.Success");
  // The waiting frame is inset by 3 on each side: 740-100-6 = 634 wide, 530-50-6 = 474 high, at
  // 100+3 = 103 and 50+3 = 53.
  EXPECT_EQ(From("Start"), (Calls{"Start", "setCaptrueArea 634 474 103 53"}));
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().key, "PutClick");
  EXPECT_TRUE(testsupport::Regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")
                  .Matches(events.back().segmentation["StartPubTime"]));

  struct Case {
    const char* name;
    std::function<void()> act;
    Calls want;
  };
  const Case cases[] = {
      {"a frame of 6 x 6 is kept but not applied",
       [&] {
         // Inset by 3 on each side, 6 x 6 leaves 0 x 0, so nothing reaches the engine.
         proxy.OnFrameRectChanged(RECT{10, 10, 16, 16});
       },
       {}},
      {"a change while live is applied at once",
       [&] {
         // 326 x 246 inset by 3 on each side gives 320 x 240 at 3, 3.
         proxy.OnFrameRectChanged(RECT{0, 0, 326, 246});
       },
       {"setCaptrueArea 320 240 3 3"}},
      {"the same rectangle again is applied again",
       [&] {
         proxy.OnFrameRectChanged(RECT{0, 0, 326, 246});
       },
       {"setCaptrueArea 320 240 3 3"}},
      {"window capture is switched off",
       [&] {
         // The engine now reports window capture, and the proxy switches it off before setting the
         // area.
         engine->windowCapture = true;
         proxy.OnFrameRectChanged(RECT{0, 0, 326, 246});
       },
       {"EnableWindowCapture 0", "setCaptrueArea 320 240 3 3"}},
      {"a new output size waits for the next start", [&] { proxy.SetOutputSize(1280, 720); }, {}},
      {"closed: frames wait again",
       [&] {
         // A closed connection ends live, so the next frame is kept but not applied.
         proxy.OnStatus(kStatusInfo, StatusCode::kConnectClosed);
         proxy.OnFrameRectChanged(RECT{0, 0, 106, 106});
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    c.act();
    EXPECT_EQ(calls, c.want);
  }
  // SetOutputSize while live left the size at the account's 640 x 480.
  EXPECT_EQ(proxy.m_iOutWidth, 640);
  EXPECT_EQ(proxy.m_iOutHeight, 480);
  account.SetOutResolution(L"1280x720");
  calls.clear();
  proxy.StartPublish();
  EXPECT_EQ(proxy.m_iOutWidth, 1280);
  // The frame kept while closed, 106 x 106 at 0, 0, is applied after Start as 100 x 100 at 3, 3.
  EXPECT_EQ(From("Start").back(), "setCaptrueArea 100 100 3 3");
}

TEST_F(ProxyTest, StatusesReachTheWindowAtOnceAndSomeArePosted) {
  struct Case {
    const char* code;
    bool result;
    std::vector<int> posts;
    bool connected;  // afterwards, starting from live
  };
  const Case cases[] = {
      {nullptr, false, {}, true},
      {"", false, {}, true},
      {"NetConnection.Connect.Closed", true, {PROXY_NOTIFY_CLOSED}, false},
      {"Audio.Capture.Error", true, {PROXY_NOTIFY_AUDIO_ERROR}, true},
      {"Video.Capture.Error", true, {PROXY_NOTIFY_VIDEO_ERROR}, true},
      {"NetConnection.Connect.Failed", true, {}, true},
      {"NetStream.Publish.Start", true, {}, true},
      {"Start.Audio.Capture.Suc", true, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code != nullptr ? c.code : "null");
    // A fresh host per case, so the status count and posts cover only this case.
    Host fresh;
    CScreenCaptureProxy proxy(&fresh, [&] {
      auto s = Services();
      s.post = [&](int code, std::string payload) { return fresh.Post(code, std::move(payload)); };
      return s;
    }());
    proxy.Init(1, kPreview);
    // Makes the proxy live first; TakePosts then discards whatever that success posted.
    proxy.OnStatus(kStatusInfo, StatusCode::kConnectSuccess);
    fresh.TakePosts();
    const size_t before = fresh.Statuses().size();
    EXPECT_EQ(proxy.OnStatus(kStatusError, c.code), c.result);
    const std::vector<std::string> statuses = fresh.Statuses();
    // The status reaches the window only when OnStatus returns true.
    EXPECT_EQ(statuses.size(), before + (c.result ? 1 : 0));
    std::vector<int> posted;
    for (auto& [code, payload] : fresh.TakePosts()) {
      posted.push_back(code);
      EXPECT_EQ(payload, "");
    }
    EXPECT_EQ(posted, c.posts);
    calls.clear();
    // A frame is applied only while connected, so any engine call here shows the proxy is still
    // live.
    proxy.OnFrameRectChanged(RECT{0, 0, 106, 106});
    EXPECT_EQ(!calls.empty(), c.connected);
  }
}

TEST_F(ProxyTest, TheHostProbeRecordsWhereThePublishHostLies) {
  struct Case {
    const char* name;
    const char* host;
    std::optional<std::string> address;
    const char* dns;
    std::vector<Event> want;
    const char* looked;
  };
  const Case cases[] = {
      {"found",
       "push.example.test",
       "192.0.2.7",
       "192.0.2.53",
       {{"GetHostByName", "-", {{"IP", "192.0.2.7"}, {"Host", "push.example.test"}}},
        {"GetDns", "192.0.2.53", {}}},
       "push.example.test"},
      {"no DNS server known",
       "push.example.test",
       "192.0.2.7",
       nullptr,
       {{"GetHostByName", "-", {{"IP", "192.0.2.7"}, {"Host", "push.example.test"}}},
        {"GetDns", "", {}}},
       "push.example.test"},
      {"not found",
       "push.example.test",
       std::nullopt,
       "192.0.2.53",
       {{"GetHostByName", "Get Failed", {}}},
       "push.example.test"},
      {"a port is not part of the name",
       "127.0.0.1:19350",
       "127.0.0.1",
       "192.0.2.53",
       {{"GetHostByName", "-", {{"IP", "127.0.0.1"}, {"Host", "127.0.0.1:19350"}}},
        {"GetDns", "192.0.2.53", {}}},
       "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    looked.clear();
    address = c.address;
    dns = c.dns;
    // The "a port" case shows the looked-up name without the port, while the recorded Host keeps
    // the full text.
    ProbePublishHost(c.host, Services());
    EXPECT_EQ(events, c.want);
    EXPECT_EQ(looked, std::vector<std::string>{c.looked});
  }
}

TEST_F(ProxyTest, EngineMessagesFromSeveralThreadsArriveWholeAndInOrder) {
  constexpr int kThreads = 3;
  constexpr int kMessages = 300;
  CScreenCaptureProxy proxy(&host, Services());
  proxy.Init(1, kPreview);
  // A null or empty message is refused.
  EXPECT_FALSE(proxy.OnMessage(nullptr));
  EXPECT_FALSE(proxy.OnMessage(""));

  // The "UI" side takes the posts as they come, as the main window's queue would.
  std::vector<std::vector<int>> seen(kThreads);
  // Stays true only if every message taken parses back with both its thread and its number.
  bool whole = true;
  std::thread ui([&] {
    for (int taken = 0; taken < kThreads * kMessages;) {
      auto post = host.NextPost(std::chrono::seconds(20));
      if (!post) return;
      // Status posts from the statuses thread are skipped and not counted towards the messages.
      if (post->first != PROXY_NOTIFY_MESSAGE) continue;
      int thread = -1, n = -1;
      whole = whole &&
              std::sscanf(post->second.c_str(), "{\"cmd\":\"t%d\",\"n\":%d}", &thread, &n) == 2;
      // The bound check keeps a malformed post from indexing outside seen.
      if (thread >= 0 && thread < kThreads) seen[thread].push_back(n);
      ++taken;
    }
  });
  std::vector<std::thread> engine;
  for (int t = 0; t < kThreads; ++t) {
    engine.emplace_back([&, t] {
      char buffer[64];
      for (int n = 0; n < kMessages; ++n) {
        std::snprintf(buffer, sizeof buffer, "{\"cmd\":\"t%d\",\"n\":%d}", t, n);
        EXPECT_TRUE(proxy.OnMessage(buffer));
        // Overwriting the buffer right after each call breaks any message the proxy did not copy
        // before returning.
        std::memset(buffer, 'x', sizeof buffer - 1);  // the engine's buffer is reused at once
      }
    });
  }
  // Meanwhile statuses come from an engine thread and the frame moves on the UI thread.
  std::thread statuses([&] {
    // Closed and audio-error statuses alternate, racing the frame changes below and the messages.
    for (int i = 0; i < 200; ++i) {
      proxy.OnStatus(kStatusNotice,
                     i % 2 == 0 ? "Audio.Capture.Error" : StatusCode::kConnectClosed);
    }
  });
  for (int i = 0; i < 200; ++i) proxy.OnFrameRectChanged(RECT{i, i, i + 100, i + 100});
  statuses.join();
  for (auto& t : engine) t.join();
  ui.join();
  EXPECT_TRUE(whole);
  for (int t = 0; t < kThreads; ++t) {
    // Each thread's numbers must come through as 0 to 299 in order, none lost or repeated.
    std::vector<int> want(kMessages);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(seen[t], want) << "thread " << t;
  }
}

TEST_F(ProxyTest, TheRealEngineHoldsWhatTheProxySetWhenLive) {
  testsupport::EngineLogDir();
  enginefakes::FakeWorld world;
  RtmpManager* manager = nullptr;
  auto services = Services();
  services.createEngine = [&](IVornManagerNotify* notify) {
    // The real engine, built over the fakes' factory and clock, in place of the recording engine.
    manager = new RtmpManager(notify, world.Factory(), &world.clock);
    return manager;
  };
  {
    CScreenCaptureProxy proxy(&host, services);
    proxy.Init(1, kPreview);
    RegisterCameraFilter("/s");
    // Nothing to register on Linux: one line in the log (here the engine's, which this process
    // shares), however often it is asked.
    const std::string said = testsupport::ReadFile(LogWriter::CurrentPath());
    const std::string line = "RegisterCameraFilter: virtual camera filter: not applicable on Linux";
    EXPECT_NE(said.find(line), std::string::npos) << said;
    // The first and the last occurrence are the same, so the line was written exactly once.
    EXPECT_EQ(said.find(line), said.rfind(line)) << said;
    EXPECT_EQ(proxy.m_vecAudioDevices, std::vector<std::wstring>{L"Mic A"});
    EXPECT_EQ(proxy.m_vecVideoDevices, std::vector<std::wstring>{L"Cam A"});
    // Odd sides are rounded down to even: 1279 x 719 becomes the 1278 x 718 checked below.
    account.SetOutResolution(L"1279x719");
    proxy.StartPublish();
    EXPECT_EQ(host.Statuses().back(), "NetConnection.Connect.Success");
    ASSERT_NE(world.streamer(), nullptr);
    EXPECT_EQ(world.streamer()->url(), "rtmp://" + WideToUtf8(account.PubUrlPub + account.Domain) +
                                           "/zellive/" + WideToUtf8(account.stream));
    const RtmpManager::Settings s = manager->CurrentSettings();
    EXPECT_EQ((std::vector<int>{s.outWidth, s.outHeight, s.fps, s.videoBitrate, s.gop}),
              (std::vector<int>{1278, 718, 10, 307200, 21}));
    EXPECT_EQ((std::vector<int>{s.sampleRate, s.channels, s.bitsPerSample, s.volume}),
              (std::vector<int>{44100, 2, 16, 60}));
    EXPECT_EQ(s.previewWindow, kPreview);
  }
  // The proxy's end stopped and released the engine.
  EXPECT_EQ(world.journal.Entries().back(), "streamer Release");
}

}  // namespace
