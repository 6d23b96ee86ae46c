// Recording-line selection: the release table and path choice, the name test, the mixer rules
// against a recording fake, the ALSA backend without a sound card, and the device path with and
// without the volume plug-in (synthetic inputs; then the loaded library against a private
// PulseAudio daemon).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "engine/AudioCapture.h"
#include "engine/RecordingLine.h"
#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/SyntheticAudioSource.h"
#include "tests/support/PulseServer.h"

using namespace std::chrono_literals;
using platform::RecLine;

namespace {

// Each case checks the date code read from a version and whether that code takes the plug-in path.
// In this table, Vista's code (20070130) and every later one take the plug-in path. Earlier
// releases, the bare majors 4, 5 and 6, and 0 (major 7, or nothing read) do not.
TEST(RecordingLine, ReleaseTableAndPathChoice) {
  // A version that carries kernel numbers beside a reported 6.2. For "10", the kernel's 10.0 gives
  // 20150729 where a bare 6.2 gives 8's 20121026, so the kernel numbers take part in the result.
  auto nt = [](uint32_t major, uint32_t minor) {
    OsVersion v;
    v.haveNtNumbers = true;
    v.ntMajor = major;
    v.ntMinor = minor;
    v.haveVersion = true;
    v.major = 6;
    v.minor = 2;
    return v;
  };
  // `more` adjusts platform, server or x64 flags after major and minor are set. An empty
  // std::function is skipped by `if (more)`.
  auto version = [](uint32_t major, uint32_t minor, std::function<void(OsVersion&)> more = {}) {
    OsVersion v;
    v.haveVersion = true;
    v.major = major;
    v.minor = minor;
    if (more) more(v);
    return v;
  };
  struct Case {
    const char* name;
    OsVersion v;
    uint32_t code;
    bool plugIn;
  };
  const Case cases[] = {
      {"8.1 (kernel 6.3)", nt(6, 3), 20121026, true},
      {"10 (kernel 10.0)", nt(10, 0), 20150729, true},
      {"4.0 NT", version(4, 0), 19960729, false},
      {"4.0 consumer", version(4, 0, [](OsVersion& v) { v.platformId = 1; }), 19950824, false},
      {"4.0 on another platform: the major", version(4, 0, [](OsVersion& v) { v.platformId = 0; }),
       4, false},
      {"4.10", version(4, 10), 19980625, false},
      {"4.90", version(4, 90), 20000914, false},
      {"5.0", version(5, 0), 20000217, false},
      {"XP", version(5, 1), 20010824, false},
      {"XP x64", version(5, 2, [](OsVersion& v) { v.x64 = true; }), 20010825, false},
      {"Server 2003", version(5, 2, [](OsVersion& v) { v.workstation = false; }), 20030328, false},
      {"Server 2003 R2",
       version(5, 2, [](OsVersion& v) { v.workstation = false, v.serverR2 = true; }), 20030329,
       false},
      {"Vista", version(6, 0), 20070130, true},
      {"Server 2008", version(6, 0, [](OsVersion& v) { v.workstation = false; }), 20080313, true},
      {"7", version(6, 1), 20091022, true},
      {"Server 2008 R2", version(6, 1, [](OsVersion& v) { v.workstation = false; }), 20080314,
       true},
      {"8", version(6, 2), 20121026, true},
      {"Server 2012", version(6, 2, [](OsVersion& v) { v.workstation = false; }), 20120904, true},
      {"unknown 5.x: the kernel's major",
       version(5, 7, [](OsVersion& v) { v.haveNtNumbers = true, v.ntMajor = 5; }), 5, false},
      {"unknown 6.x without kernel numbers", version(6, 9), 6, false},
      {"major 7", version(7, 0), 0, false},
      {"nothing read", OsVersion{}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is checked on the expected code, not on what the conversion returned, so a wrong
    // code fails only the first expectation.
    EXPECT_EQ(OsDateCodeFromVersion(c.v), c.code);
    EXPECT_EQ(TakesPlugInPath(c.code), c.plugIn);
  }
  // The two named constants must fall on opposite sides of the split.
  EXPECT_TRUE(TakesPlugInPath(kPlugInPathCode));
  EXPECT_FALSE(TakesPlugInPath(kMixerPathCode));
}

// Only ASCII A-Z fold, so the full-width letters miss. An empty needle never matches. "Sstereo
// Mix" needs the search to restart after a failed partial match instead of skipping past it.
TEST(RecordingLine, NameTest) {
  struct Case {
    const wchar_t* needle;
    const wchar_t* text;
    bool found;
  };
  const Case cases[] = {
      {L"stereo", L"Stereo Mix (Realtek Audio)", true},
      {L"stereo", L"STEREO", true},
      {L"stereo", L"Sstereo Mix", true},  // an occurrence starting inside a partial match
      {L"MIC", L"Microphone", true},
      {L"MIC", L"Headset mic", true},
      {L"MIC", L"MMIC", true},
      {L"MIC", L"Mi", false},
      {L"MIC", L"", false},
      {L"", L"Microphone", false},
      {L"立体声混音", L"立体声混音 (Realtek High Definition Audio)", true},
      {L"麦克", L"麦克风 (USB)", true},
      {L"麦克", L"Line In", false},
      {L"stereo", L"ＳＴＥＲＥＯ", false},  // only A-Z fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.needle << " in " << c.text);
    EXPECT_EQ(ContainsIgnoringCase(c.needle, c.text), c.found);
  }
  // A PulseAudio "Monitor of" name counts as a stereo mix. An empty name is never a microphone.
  EXPECT_TRUE(
      IsLineCandidate(RecordingLine::kStereoMix, L"Monitor of Built-in Audio Analog Stereo"));
  EXPECT_TRUE(IsLineCandidate(RecordingLine::kStereoMix, L"立体声混音"));
  EXPECT_FALSE(IsLineCandidate(RecordingLine::kStereoMix, L"Microphone"));
  EXPECT_TRUE(IsLineCandidate(RecordingLine::kMicrophone, L"麦克风"));
  EXPECT_TRUE(IsLineCandidate(RecordingLine::kMicrophone, L"USB Mic"));
  EXPECT_FALSE(IsLineCandidate(RecordingLine::kMicrophone, L""));
}

// A mixer that writes every change into a journal.
class FakeMixer : public platform::IRecordingMixer {
 public:
  // Records the hint and answers `opens`. When it is false, SelectOnMixer touches nothing else and
  // still returns true (see `closed` below).
  bool Open(const std::string& hint) override {
    journal << "open " << hint << ";";
    return opens;
  }
  std::vector<RecLine> Lines() override { return lines; }
  std::vector<int> MuxValues() override { return mux; }
  // The whole vector handed over is journalled, so the expected journals show every value the
  // selection wrote, changed or not.
  bool SetMuxValues(const std::vector<int>& values) override {
    journal << "mux";
    for (int v : values) journal << " " << v;
    journal << ";";
    return true;
  }
  // Fails the test if the selection addresses a line past the fake's list.
  bool SetMute(size_t line, bool mute) override {
    EXPECT_LT(line, lines.size());
    journal << (mute ? "mute " : "unmute ") << line << ";";
    return true;
  }
  bool SetVolumePercent(size_t line, int percent) override {
    EXPECT_LT(line, lines.size());
    journal << "vol " << line << " " << percent << ";";
    return true;
  }

  // Set by each case before SelectOnMixer runs. The journal is then compared as one string.
  bool opens = true;
  std::vector<RecLine> lines;
  std::vector<int> mux;
  std::ostringstream journal;
};

// In every case with a stage, the stage is unmuted and set to 70 first. Multiplexer values pair
// with the lines after the stage, or from the first line when there is no stage. Values beyond the
// lines keep what MuxValues read, as {0, 1, 1, 0} becoming "mux 1 1 1 0" shows.
TEST(RecordingLine, MixerRules) {
  const RecLine stage{"Capture", platform::kRecLineDestination, true, true};
  const RecLine stereoMix{"Stereo Mix", platform::kRecLineUndefined, true, true};
  const RecLine mic{"Front Mic", platform::kRecLineMicrophone, true, true};
  const RecLine cd{"CD", platform::kRecLineAnalog, true, true};
  const RecLine other{"Beep", platform::kRecLineUndefined, true, true};
  using L = RecordingLine;
  struct Case {
    const char* name;
    RecordingLine line;
    std::vector<RecLine> lines;
    std::vector<int> mux;
    const char* journal;
  };
  const Case cases[] = {
      {"stereo mix, multiplexer after the stage",
       L::kStereoMix,
       {stage, stereoMix, mic, cd, other},
       {0, 1, 0, 0},
       "open hw;unmute 0;vol 0 70;vol 1 70;vol 2 70;vol 3 70;vol 4 0;mux 1 0 1 0;"},
      {"stereo mix, multiplexer from the first line",
       L::kStereoMix,
       {other, stereoMix},
       {1, 0},
       "open hw;vol 0 0;vol 1 70;mux 0 1;"},
      {"microphone, multiplexer",
       L::kMicrophone,
       {stage, stereoMix, mic, cd},
       {1, 0, 0},
       "open hw;unmute 0;vol 0 70;vol 1 0;vol 2 70;vol 3 0;mux 0 1 0;"},
      {"more values than lines: the rest stays",
       L::kMicrophone,
       {stage, mic},
       {0, 1, 1, 0},
       "open hw;unmute 0;vol 0 70;vol 1 70;mux 1 1 1 0;"},
      {"only the stage and a multiplexer",
       L::kStereoMix,
       {stage},
       {1, 0},
       "open hw;unmute 0;vol 0 70;mux 1 0;"},
      {"stereo mix, no multiplexer",
       L::kStereoMix,
       {stage, stereoMix, mic, cd, other},
       {},
       "open hw;unmute 0;vol 0 70;unmute 2;vol 2 70;unmute 3;vol 3 70;"},
      {"microphone, no multiplexer",
       L::kMicrophone,
       {stage, stereoMix, mic, cd, other},
       {},
       "open hw;unmute 0;vol 0 70;mute 1;unmute 2;vol 2 70;mute 3;mute 4;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, so no journal carries over.
    FakeMixer mixer;
    mixer.lines = c.lines;
    mixer.mux = c.mux;
    EXPECT_TRUE(SelectOnMixer(mixer, "hw", c.line));
    EXPECT_EQ(mixer.journal.str(), c.journal);
  }
  // A mixer that fails to open: the journal stops at "open card;", yet the selection reports true.
  FakeMixer closed;
  closed.opens = false;
  closed.lines = {stage, mic};
  EXPECT_TRUE(SelectOnMixer(closed, "card", RecordingLine::kMicrophone));
  EXPECT_EQ(closed.journal.str(), "open card;");
}

// Each name maps to a line type. An empty or unmatched name is undefined.
TEST(RecordingLine, AlsaNamesAndMultiplexerOrder) {
  struct Case {
    const char* name;
    platform::RecLineType type;
  };
  const Case types[] = {
      {"Capture", platform::kRecLineDestination},
      {"ADC", platform::kRecLineDestination},
      {"Digital Capture", platform::kRecLineDestination},
      {"Mic", platform::kRecLineMicrophone},
      {"Rear Mic", platform::kRecLineMicrophone},
      {"Line", platform::kRecLineAnalog},
      {"Aux", platform::kRecLineAnalog},
      {"CD", platform::kRecLineAnalog},
      {"Stereo Mix", platform::kRecLineUndefined},
      {"", platform::kRecLineUndefined},
  };
  for (const Case& c : types) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::LineTypeFromName(c.name), c.type);
  }
  // The first value pairs with the last item.
  EXPECT_EQ(platform::MuxItemFromValues({1, 0, 0}), 2);
  // The first set value counted from the front decides, and its item is counted from the end: {0,
  // 1, 1} gives 3 - 1 - 1 = 1. No set value, or no values at all, gives -1.
  EXPECT_EQ(platform::MuxItemFromValues({0, 0, 1}), 0);
  EXPECT_EQ(platform::MuxItemFromValues({0, 1, 1}), 1);
  EXPECT_EQ(platform::MuxItemFromValues({0, 0}), -1);
  EXPECT_EQ(platform::MuxItemFromValues({}), -1);
}

// ---- the capture's device path ----

class Listener : public IAudioCaptureNotify {
 public:
  // Counts bytes under the lock and wakes WaitBeyond. Format and time stamps are ignored.
  bool OnAudioData(int, const uint8_t*, int length, int64_t, int64_t) override {
    std::lock_guard lock(mu);
    bytes += static_cast<size_t>(length);
    cv.notify_all();
    return true;
  }
  bool OnError(std::string message, int code) override {
    std::lock_guard lock(mu);
    errors.emplace_back(std::move(message), code);
    return true;
  }
  // This listener offers no render devices: both calls answer -1.
  int GetRenderDeviceNames(const wchar_t***, unsigned*) override { return -1; }
  int SelectRenderDevice(int) override { return -1; }
  // Waits until more than `after` bytes have arrived.
  bool WaitBeyond(size_t after) {
    std::unique_lock lock(mu);
    // The predicate form returns false after 10 s without new bytes, so a stalled capture fails
    // the test instead of hanging it.
    return cv.wait_for(lock, 10s, [&] { return bytes > after; });
  }
  size_t Bytes() {
    std::lock_guard lock(mu);
    return bytes;
  }

  // Public so a test can read `errors` under `mu` directly.
  std::mutex mu;
  std::condition_variable cv;
  size_t bytes = 0;
  std::vector<std::pair<std::string, int>> errors;
};

struct CaptureReleaser {
  // Captures are ended through their own Release, never by delete.
  void operator()(IAudioCapture* c) const { c->Release(); }
};
using CapturePtr = std::unique_ptr<IAudioCapture, CaptureReleaser>;

// A 44.1 kHz stereo capture of the named input, made by the given creator.
CapturePtr MakeCapture(decltype(&CreateAudioCapture) create, Listener* listener, const char* name,
                       std::string* error) {
  // Channels, rate and bits go in by pointer and may come back changed. `ok` tells success, and
  // `error`, printed on failure, carries the reason.
  int channels = 2, rate = 44100;
  uint16_t bits = 16;
  bool ok = false;
  CapturePtr c(create(listener, 0, name, 0, 1, &channels, &rate, &bits, &ok, error));
  EXPECT_TRUE(ok) << *error;
  return c;
}

TEST(RecordingLine, WithoutASoundCardTheMixerPathChangesNothing) {
  // The test only runs where /dev/snd is absent; real cards would give the ALSA mixer lines to
  // change.
  if (access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has sound cards";
  auto mixer = platform::MakeAlsaMixer();
  // Without cards Open fails, every query is empty and each setter refuses, yet the selection
  // still returns true.
  EXPECT_FALSE(mixer->Open("Built-in Audio"));
  EXPECT_TRUE(mixer->Lines().empty());
  EXPECT_TRUE(mixer->MuxValues().empty());
  EXPECT_FALSE(mixer->SetMute(0, false));
  EXPECT_FALSE(mixer->SetVolumePercent(0, 70));
  EXPECT_TRUE(SelectOnMixer(*mixer, "Built-in Audio", RecordingLine::kStereoMix));

  // With no sound server the capture takes this path (the device path would fail here, as no
  // plug-in lies beside this test program): true, and the capture still records.
  testsupport::TempDir runtime;
  // Points the sound server at a socket path inside an empty temporary directory, so no server can
  // be reached.
  setenv("PULSE_SERVER", ("unix:" + runtime.path() + "/no-server").c_str(), 1);
  // Only the two synthetic inputs are listed once the system's devices are hidden.
  mediagraph::TestDevices::HideSystemDevices(true);
  mediagraph::TestDevices::Add(mediagraph::DeviceCategory::AudioInput,
                               mediagraph::SyntheticAudioSource::Moniker(L"Line In", {}));
  mediagraph::TestDevices::Add(mediagraph::DeviceCategory::AudioInput,
                               mediagraph::SyntheticAudioSource::Moniker(L"Stereo Mix", {}));
  std::string error;
  // No listener: this test looks only at the return values.
  CapturePtr capture = MakeCapture(&CAudioCapture::Create, nullptr, "Line In", &error);
  ASSERT_TRUE(capture);
  EXPECT_TRUE(capture->SelectStereoMix());
  EXPECT_TRUE(capture->SelectMicrophone());
  EXPECT_TRUE(capture->Start());
  EXPECT_TRUE(capture->Stop());
  capture.reset();
  // Removes the synthetic inputs so that later tests do not see them.
  mediagraph::TestDevices::Clear();
}

// Synthetic inputs, and a sound server that only tells the selection to take the device path.
class DevicePath : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    // The server's settings go into the process environment, where the capture reads them.
    server_.ApplyToProcessEnv();
    mediagraph::TestDevices::HideSystemDevices(true);
  }
  void TearDown() override { mediagraph::TestDevices::Clear(); }
  // Wraps the moniker's bind so that `bound_` records the Add position (from 0) of whichever input
  // is actually bound, then calls the original bind.
  void Add(const std::wstring& name) {
    mediagraph::DeviceMoniker m = mediagraph::SyntheticAudioSource::Moniker(name, {});
    const int position = registered_++;
    auto bind = m.bind;
    m.bind = [this, position, bind](std::shared_ptr<mediagraph::BaseFilter>* out) {
      bound_ = position;
      return bind(out);
    };
    mediagraph::TestDevices::Add(mediagraph::DeviceCategory::AudioInput, m);
  }
  CapturePtr Make(Listener* listener, const char* name) {
    return MakeCapture(&CAudioCapture::Create, listener, name, &creatorError_);
  }

  testsupport::PulseServer server_;
  int registered_ = 0;
  // -1 means nothing was bound since the last reset.
  std::atomic<int> bound_{-1};
  std::string creatorError_;
};

// Positions are 0 to 3, with the two same-named stereo mixes at 2 and 3: the first of them, 2,
// must be bound. The microphone at 0 must be found even though it lies ahead of the current input.
TEST_F(DevicePath, RebuildsOnTheFirstMarkedInputAndRestartsWithoutThePlugIn) {
  Add(L"Built-in Microphone");
  Add(L"Line In");
  Add(L"Stereo Mix (Card)");
  Add(L"Stereo Mix (Card)");
  Listener listener;
  CapturePtr capture = Make(&listener, "Line In");
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->Start());
  ASSERT_TRUE(listener.WaitBeyond(0));

  struct Step {
    const char* name;
    std::function<bool()> select;
    int wantBound;
  };
  const Step steps[] = {
      {"stereo mix: the first of two same-named", [&] { return capture->SelectStereoMix(); }, 2},
      {"microphone, ahead in the list", [&] { return capture->SelectMicrophone(); }, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    bound_ = -1;
    // No plug-in lies beside this test program: false, after the rebuild and the restart.
    EXPECT_FALSE(s.select());
    EXPECT_EQ(bound_, s.wantBound);
    // Waiting beyond the count as it stands now proves that new data arrived after the rebuild.
    EXPECT_TRUE(listener.WaitBeyond(listener.Bytes())) << "the capture was not restarted";
  }
  EXPECT_TRUE(capture->Stop());
  // The rebuilds counted the inputs of each name: no count report, no failure.
  std::lock_guard lock(listener.mu);
  EXPECT_TRUE(listener.errors.empty()) << listener.errors[0].first;
  EXPECT_TRUE(creatorError_.empty());
}

// With one unmarked input, the selection fails without binding anything, and nothing is delivered
// before Start.
TEST_F(DevicePath, NoMarkedInputKeepsTheGraphAndAStoppedCaptureStaysStopped) {
  Add(L"Line In");
  Listener listener;
  CapturePtr capture = Make(&listener, "Line In");
  ASSERT_TRUE(capture);
  bound_ = -1;
  EXPECT_FALSE(capture->SelectStereoMix());
  EXPECT_EQ(bound_, -1);  // not rebuilt
  EXPECT_EQ(listener.Bytes(), 0u);
  ASSERT_TRUE(capture->Start());  // the graph it had still runs
  EXPECT_TRUE(listener.WaitBeyond(0));
  EXPECT_TRUE(capture->Stop());
}

// ---- the loaded library, its plug-in and a real sound server ----

class PlugIn : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    server_.ApplyToProcessEnv();
    // Points the loaded library's logs into this fixture's temporary directory.
    setenv("STREAMCORE_LOG_DIR", logs_.path().c_str(), 1);
    // RTLD_NOW makes unresolved symbols fail here rather than later. RTLD_LOCAL keeps the
    // library's symbols out of the global scope, so the creator comes from the loaded library, not
    // from code linked into the test.
    void* lib = dlopen(STREAMCORE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    create_ = reinterpret_cast<decltype(&CreateAudioCapture)>(dlsym(lib, "CreateAudioCapture"));
    ASSERT_NE(create_, nullptr);
  }
  // Mutes the source and turns it down, as a user may have left it.
  void MuteAndLower(const char* source) {
    // MuteAndLower asserts the state took hold, so later checks start from "Mute: yes 30%".
    server_.Pactl({"set-source-mute", source, "1"});
    server_.Pactl({"set-source-volume", source, "30%"});
    ASSERT_EQ(State(source), "Mute: yes 30%");
  }
  // Shortens pactl's output to its first mute line and the first volume percentage. In "... 19661
  // /  30% / ..." the first '%' ends it and the space before it starts it, giving "30%". Without a
  // '%' the volume reads "?".
  std::string State(const char* source) {
    std::string mute = server_.Pactl({"get-source-mute", source});
    std::string volume = server_.Pactl({"get-source-volume", source});
    mute = mute.substr(0, mute.find('\n'));
    // "Volume: front-left: 19661 /  30% / -31.37 dB, ..." -> "30%"
    const size_t end = volume.find('%');
    if (end == std::string::npos) return mute + " ?";
    const size_t start = volume.rfind(' ', end) + 1;
    return mute + " " + volume.substr(start, end + 1 - start);
  }
  CapturePtr Make(Listener* listener, const char* name) {
    return MakeCapture(create_, listener, name, &error_);
  }

  testsupport::PulseServer server_;
  testsupport::TempDir logs_;
  decltype(&CreateAudioCapture) create_ = nullptr;
  std::string error_;
};

TEST_F(PlugIn, UnmutesTheChosenInputAtFullVolume) {
  // load-module answers with the new module's index, so an empty answer means the module did not
  // load.
  ASSERT_FALSE(server_
                   .Pactl({"load-module", "module-sine-source", "source_name=mix", "rate=48000",
                           "source_properties=device.description=StereoMix"})
                   .empty());
  MuteAndLower("mic");
  MuteAndLower("mix");
  Listener listener;
  CapturePtr capture = Make(&listener, "Sine source at 440 Hz");
  ASSERT_TRUE(capture);
  // No input is marked as a microphone: the plug-in gets the capture's own input.
  EXPECT_TRUE(capture->SelectMicrophone());
  // Only the chosen input changes: the stereo mix stays muted at 30% until it is selected.
  EXPECT_EQ(State("mic"), "Mute: no 100%");
  EXPECT_EQ(State("mix"), "Mute: yes 30%");
  // The stereo mix is found, the capture moves to it, and the plug-in turns it up.
  EXPECT_TRUE(capture->SelectStereoMix());
  EXPECT_EQ(State("mix"), "Mute: no 100%");
  ASSERT_TRUE(capture->Start());
  EXPECT_TRUE(listener.WaitBeyond(0));
  EXPECT_TRUE(capture->Stop());
}

}  // namespace
