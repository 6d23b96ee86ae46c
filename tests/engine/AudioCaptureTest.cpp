// The microphone capture: device lookup by full name and position, pass-through, lifecycle, and,
// against a private PulseAudio daemon, conversion of a 48 kHz mono tone, same-named inputs and a
// lost device.
#include "engine/AudioCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/SyntheticAudioSource.h"
#include "tests/support/PulseServer.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

// The exact report, sent with code 1, expected when the number of devices sharing the name differs
// from nameSum.
constexpr char kCountText[] =
    "AudioCapture find the sum of devices with same name is different from the sum passed in";

// Records each callback under mu and wakes WaitFor; data is appended byte for byte, and each
// block's length and timestamps are kept.
class Listener : public IAudioCaptureNotify {
 public:
  bool OnAudioData(int kind, const uint8_t* data, int length, int64_t start, int64_t end) override {
    std::lock_guard lock(mu);
    kinds.push_back(kind);
    bytes.insert(bytes.end(), data, data + length);
    blocks.push_back({length, start, end});
    cv.notify_all();
    return true;
  }
  bool OnError(std::string message, int code) override {
    std::lock_guard lock(mu);
    errors.emplace_back(std::move(message), code);
    cv.notify_all();
    return true;
  }
  // These tests use no render devices; both calls report -1.
  int GetRenderDeviceNames(const wchar_t***, unsigned*) override { return -1; }
  int SelectRenderDevice(int) override { return -1; }

  // Checks done under mu each time it wakes; returns false if the deadline passes first.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, deadline, done);
  }
  size_t Bytes() {
    std::lock_guard lock(mu);
    return bytes.size();
  }
  // The left channel of everything received so far (16-bit stereo).
  std::vector<int16_t> Left() {
    std::lock_guard lock(mu);
    std::vector<int16_t> left;
    auto* s = reinterpret_cast<const int16_t*>(bytes.data());
    // i steps over 16-bit samples two at a time and takes the first of each stereo pair; a
    // trailing incomplete frame is left out.
    for (size_t i = 0; i + 1 < bytes.size() / 2; i += 2) left.push_back(s[i]);
    return left;
  }

  struct Block {
    int length;
    int64_t start, end;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> kinds;
  std::vector<uint8_t> bytes;
  std::vector<Block> blocks;
  std::vector<std::pair<std::string, int>> errors;
};

// Captures are freed through Release, not delete.
struct CaptureReleaser {
  void operator()(IAudioCapture* c) const { c->Release(); }
};
using CapturePtr = std::unique_ptr<IAudioCapture, CaptureReleaser>;

struct Made {
  CapturePtr capture;
  bool ok = false;
  std::string error;
};

// Asks for 44.1 kHz 16-bit stereo; flag (7 by default) is what the tests expect back from GetFlag
// and as each block's kind.
Made Make(Listener* listener, const char* name, int nameId, int nameSum, int flag = 7) {
  Made m;
  int channels = 2, rate = 44100;
  uint16_t bits = 16;
  m.capture.reset(CAudioCapture::Create(listener, flag, name, nameId, nameSum, &channels, &rate,
                                        &bits, &m.ok, &m.error));
  return m;
}

// True when tail is the last part of s; false when s is shorter than tail.
bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A capture filter whose stream cannot start.
class BrokenSource : public BaseFilter {
 public:
  class Pin : public BaseOutputPin {
   public:
    explicit Pin(BaseFilter* f) : BaseOutputPin(f, L"Capture") {}
    // Accepts any audio type. GetMediaType offers only 44.1 kHz 16-bit stereo PCM at position 0;
    // later positions end the list and negative ones are errors.
    HRESULT CheckMediaType(const MediaType& mt) override {
      return mt.majortype == MajorType::Audio ? S_OK : E_INVALIDARG;
    }
    HRESULT GetMediaType(int pos, MediaType* mt) override {
      if (pos != 0) return pos < 0 ? E_INVALIDARG : VFW_S_NO_MORE_ITEMS;
      *mt = MakeWaveMediaType(MakePcmFormat(44100, 2, 16));
      return S_OK;
    }
    HRESULT DecideBufferSize(MemAllocator* a, AllocatorProperties*) override {
      AllocatorProperties actual;
      return a->SetProperties({2, 4096, 4, 0}, &actual);
    }
    // Fails activation, so creating the capture succeeds but running it fails.
    HRESULT Active() override { return E_FAIL; }
  };
  BrokenSource() : BaseFilter(CLSID_CastoraCaptureSource, L"broken"), pin(this) {}
  ~BrokenSource() override { Stop(); }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int n) override { return n == 0 ? &pin : nullptr; }
  Pin pin;
};

class AudioCaptureWithTestDevices : public testing::Test {
 protected:
  // System devices are hidden, so each test sees only the inputs it registers, in order; TearDown
  // removes them.
  void SetUp() override { TestDevices::HideSystemDevices(true); }
  void TearDown() override { TestDevices::Clear(); }
  // Registers a synthetic input whose binding is recorded as its position.
  void Add(const std::wstring& name, SyntheticAudioSource::Options options = {}) {
    DeviceMoniker m = SyntheticAudioSource::Moniker(name, options);
    const int position = registered_++;
    auto bind = m.bind;
    // The wrapped bind stores the device's registration position in bound_ before binding, so a
    // test can tell which device was opened.
    m.bind = [this, position, bind](std::shared_ptr<BaseFilter>* out) {
      bound_ = position;
      return bind(out);
    };
    TestDevices::Add(DeviceCategory::AudioInput, m);
  }
  int registered_ = 0;
  std::atomic<int> bound_{-1};
};

TEST_F(AudioCaptureWithTestDevices, OpensTheNthDeviceOfItsFullName) {
  Add(L"Built-in Audio Analog Stereo");
  Add(L"Built-in Audio Digital Stereo (IEC958)");
  Add(L"Mic");
  Add(L"Mic");
  struct Case {
    const char* name;
    const char* device;
    int nameId, nameSum;
    int wantBound;  // -1: nothing opens
    bool wantCountReport;
  };
  // With an empty name, nameId counts among all inputs, so 2 picks the first "Mic" (registered
  // third). Names sharing a beginning are counted apart. When nameSum differs from the number
  // found, the report is sent but the device still opens. A nameId past the matches opens nothing.
  const Case cases[] = {
      {"empty name: the n-th of all", "", 2, 4, 2, false},
      {"names sharing a beginning are different devices", "Built-in Audio Digital Stereo (IEC958)",
       0, 1, 1, false},
      {"second of two same-named", "Mic", 1, 2, 3, false},
      {"count differs: reported, still opened", "Mic", 1, 1, 3, true},
      {"position past the matches", "Mic", 2, 2, -1, true},
      {"unknown name", "Nope", 0, 1, -1, true},
      {"no name at all", nullptr, 0, 1, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bound_ = -1;
    Listener listener;
    Made m = Make(&listener, c.device, c.nameId, c.nameSum);
    EXPECT_EQ(bound_, c.wantBound);
    EXPECT_EQ(m.ok, c.wantBound >= 0);
    EXPECT_EQ(m.capture != nullptr, c.wantBound >= 0);
    if (c.wantBound < 0) {
      EXPECT_EQ(m.error, "AudioCapture create audio capture device errAudioCapture create err");
    }
    // The count report must be the first error and must carry code 1.
    const bool reported = !listener.errors.empty() && listener.errors[0].first == kCountText &&
                          listener.errors[0].second == 1;
    EXPECT_EQ(reported, c.wantCountReport);
  }
}

TEST_F(AudioCaptureWithTestDevices, NativeEngineFormatPassesThroughByteForByte) {
  SyntheticAudioSource::Options options;
  options.native = MakePcmFormat(44100, 2, 16);
  options.native.wFormatTag = 0xFFFE;  // the tag is not compared
  options.toneHz = 0;                  // bytes 0, 1, 2, ...
  // A byte pattern counting upward makes any conversion, gap or reordering visible in the check
  // below.
  Add(L"Exact", options);
  Listener listener;
  Made m = Make(&listener, "Exact", 0, 1, 7);
  ASSERT_TRUE(m.ok) << m.error;
  WAVEFORMATEX wf{};
  ASSERT_TRUE(m.capture->GetFormat(&wf));
  EXPECT_EQ(wf.nSamplesPerSec, 44100u);
  EXPECT_EQ(wf.nChannels, 2);
  EXPECT_EQ(wf.wBitsPerSample, 16);
  EXPECT_EQ(wf.nBlockAlign, 4);
  EXPECT_EQ(m.capture->GetFlag(), 7);

  ASSERT_TRUE(m.capture->Start());
  ASSERT_TRUE(listener.WaitFor([&] { return listener.blocks.size() >= 10; }, 10s));
  ASSERT_TRUE(m.capture->Stop());
  std::lock_guard lock(listener.mu);
  // Every byte arriving unchanged and in order shows that no conversion took place.
  for (size_t i = 0; i < listener.bytes.size(); ++i) {
    ASSERT_EQ(listener.bytes[i], static_cast<uint8_t>(i & 0xFF)) << i;
  }
  // Timestamps follow from the frames delivered so far: at 4 bytes a frame, a block ends at frames
  // × 1000 / 44100 ms and the next block starts there; after 44100 frames both are 1000.
  int64_t frames = 0;
  for (const auto& b : listener.blocks) {
    EXPECT_EQ(b.length, CAudioCapture::kBufferBytes);  // the suggested buffer size
    EXPECT_EQ(b.start, frames * 1000 / 44100);         // sample times in milliseconds
    frames += b.length / 4;
    EXPECT_EQ(b.end, frames * 1000 / 44100);
  }
  for (int kind : listener.kinds) EXPECT_EQ(kind, 7);
}

TEST_F(AudioCaptureWithTestDevices, StartStopRepeatsAndReleaseWhileRunningEndsDelivery) {
  Add(L"Mic");
  Listener listener;
  Made m = Make(&listener, "Mic", 0, 1);
  ASSERT_TRUE(m.ok) << m.error;
  // Two full start/stop rounds on one capture; after each Stop, no byte may arrive within 50 ms.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const size_t before = listener.Bytes();
    ASSERT_TRUE(m.capture->Start());
    ASSERT_TRUE(listener.WaitFor([&] { return listener.bytes.size() > before + 8000; }, 10s));
    ASSERT_TRUE(m.capture->Stop());
    const size_t after = listener.Bytes();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(listener.Bytes(), after);
  }
  // Releasing a running capture must also end delivery, with no error reported.
  ASSERT_TRUE(m.capture->Start());
  m.capture.reset();  // Release without Stop
  const size_t after = listener.Bytes();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(listener.Bytes(), after);
  EXPECT_TRUE(listener.errors.empty());
}

// BrokenSource makes Start fail with one "Run" error of code 0; Stop must still return within 3 s
// even though the run never began.
TEST_F(AudioCaptureWithTestDevices, StopAfterAFailedRunStillStopsTheEventThread) {
  DeviceMoniker broken;
  broken.friendlyName = L"Broken";
  broken.bind = [](std::shared_ptr<BaseFilter>* out) {
    *out = std::make_shared<BrokenSource>();
    return S_OK;
  };
  TestDevices::Add(DeviceCategory::AudioInput, broken);
  Listener listener;
  Made m = Make(&listener, "Broken", 0, 1);
  ASSERT_TRUE(m.ok) << m.error;
  EXPECT_FALSE(m.capture->Start());
  ASSERT_EQ(listener.errors.size(), 1u);
  EXPECT_EQ(listener.errors[0], std::make_pair(std::string("AudioCapture Run 错误"), 0));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(m.capture->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// ---- against a private PulseAudio daemon ----

// Frequency from rising zero crossings, skipping the converter's first moments.
double Frequency(const std::vector<int16_t>& s, int rate) {
  // Counts rising zero crossings from sample 2000 on; count − 1 whole periods span last − first
  // samples. At 440 Hz and 44100 Hz a crossing comes about every 100.2 samples, so 11 crossings
  // over about 1002 samples give 10 × 44100 / 1002 ≈ 440.
  long first = -1, last = -1, count = 0;
  for (size_t i = 2000; i + 1 < s.size(); ++i) {
    if (s[i] < 0 && s[i + 1] >= 0) {
      if (first < 0) first = static_cast<long>(i);
      last = static_cast<long>(i);
      ++count;
    }
  }
  // Fewer than two crossings leave no period to measure, so 0 is returned.
  if (count < 2) return 0;
  return (count - 1) * static_cast<double>(rate) / static_cast<double>(last - first);
}

class AudioCaptureWithPulse : public testing::Test {
 protected:
  void SetUp() override {
    // Skipped where pulseaudio is not installed; otherwise a private daemon is started and the
    // process environment is pointed at it.
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    server_.ApplyToProcessEnv();
  }
  // Captures about `seconds` of sound.
  void Capture(Listener* listener, const char* name, int nameId, int nameSum, double seconds) {
    Made m = Make(listener, name, nameId, nameSum);
    ASSERT_TRUE(m.ok) << m.error;
    ASSERT_TRUE(m.capture->Start());
    // Four bytes per 44.1 kHz stereo frame, so 2.0 s asks for 352800 bytes.
    const size_t want = static_cast<size_t>(seconds * 44100 * 4);
    // EXPECT rather than ASSERT, so Stop still runs after a timeout.
    EXPECT_TRUE(listener->WaitFor([&] { return listener->bytes.size() >= want; }, 20s));
    EXPECT_TRUE(m.capture->Stop());
  }
  testsupport::PulseServer server_;
};

TEST_F(AudioCaptureWithPulse, A48kMonoToneArrivesAs44kStereoWithoutSeams) {
  Listener listener;
  Capture(&listener, "Sine source at 440 Hz", 0, 1, 2.0);
  {
    std::lock_guard lock(listener.mu);
    ASSERT_FALSE(listener.blocks.empty());
    // Every block must hold whole 4-byte stereo frames, and both channels must carry the same
    // samples.
    for (const auto& b : listener.blocks) ASSERT_EQ(b.length % 4, 0);
    auto* s = reinterpret_cast<const int16_t*>(listener.bytes.data());
    for (size_t i = 0; i + 1 < listener.bytes.size() / 2; i += 2) ASSERT_EQ(s[i], s[i + 1]);
  }
  std::vector<int16_t> left = listener.Left();
  // Within 1 % of 440 Hz.
  EXPECT_NEAR(Frequency(left, 44100), 440.0, 4.4);
  // No seams: nowhere, block edges included, does the wave move faster than a sine of its
  // amplitude can.
  int amplitude = 0;
  for (size_t i = 2000; i < left.size(); ++i)
    amplitude = std::max(amplitude, std::abs(int{left[i]}));
  ASSERT_GT(amplitude, 100);
  // The steepest step of a sine is amplitude × 2π × f / rate; for an amplitude of 10000 that is
  // about 627 per sample. Samples before 2000 are skipped as the converter's start-up.
  const double maxStep = amplitude * 2 * M_PI * 440.0 / 44100.0;
  int worst = 0;
  for (size_t i = 2000; i + 1 < left.size(); ++i) {
    worst = std::max(worst, std::abs(left[i + 1] - left[i]));
  }
  // The 10 % and the 2 units of slack allow for rounding.
  EXPECT_LE(worst, maxStep * 1.1 + 2);
}

TEST_F(AudioCaptureWithPulse, SameNamedInputsOpenByTheirPosition) {
  // Two sine sources, both described as TwinMic, at 1000 and 2000 Hz and 48 kHz.
  for (auto [source, hz] : {std::pair{"twin1", "1000"}, std::pair{"twin2", "2000"}}) {
    ASSERT_FALSE(
        server_
            .Pactl({"load-module", "module-sine-source", std::string("source_name=") + source,
                    "rate=48000", std::string("frequency=") + hz,
                    "source_properties=device.description=TwinMic"})
            .empty());
  }
  // nameId 0 must open the 1000 Hz source and 1 the 2000 Hz source, told apart by the measured
  // frequency; nameSum 2 matches the count, so no count report is expected.
  for (auto [nameId, hz] : {std::pair{0, 1000.0}, std::pair{1, 2000.0}}) {
    SCOPED_TRACE(nameId);
    Listener listener;
    Capture(&listener, "TwinMic", nameId, 2, 1.0);
    EXPECT_NEAR(Frequency(listener.Left(), 44100), hz, hz * 0.01);
    EXPECT_TRUE(listener.errors.empty());
  }
}

TEST_F(AudioCaptureWithPulse, LosingTheDeviceReportsUserAbort) {
  // A non-empty reply from Pactl begins with the new module's index, which is cut at the first
  // newline for unloading.
  std::string module = server_.Pactl({"load-module", "module-sine-source", "source_name=gone",
                                      "rate=48000", "source_properties=device.description=Gone"});
  ASSERT_FALSE(module.empty());
  Listener listener;
  Made m = Make(&listener, "Gone", 0, 1);
  ASSERT_TRUE(m.ok) << m.error;
  ASSERT_TRUE(m.capture->Start());
  ASSERT_TRUE(listener.WaitFor([&] { return !listener.bytes.empty(); }, 10s));
  // Removing the source while capturing must be reported as an error ending in "user abort" with
  // code 0, and Stop must still succeed afterwards.
  server_.Pactl({"unload-module", module.substr(0, module.find('\n'))});
  ASSERT_TRUE(listener.WaitFor([&] { return !listener.errors.empty(); }, 10s));
  {
    std::lock_guard lock(listener.mu);
    EXPECT_TRUE(EndsWith(listener.errors[0].first, "user abort")) << listener.errors[0].first;
    EXPECT_EQ(listener.errors[0].second, 0);
  }
  EXPECT_TRUE(m.capture->Stop());
}

}  // namespace
