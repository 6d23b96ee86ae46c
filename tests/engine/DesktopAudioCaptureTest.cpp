// The desktop sound capture: the coercion of mix formats, the queue to the loopback thread and
// the diagnostic WAVE file on their own; against a private PulseAudio daemon, tones played into
// sinks of several rates and channel counts, device lookup, the life cycle with its result codes,
// a device lost while live, and a diagnostic file that cannot be written.
#include "engine/DesktopAudioCapture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

#include "tests/support/PulseServer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/ToneReading.h"

using namespace std::chrono_literals;

namespace {

WAVEFORMATEXTENSIBLE Extensible(const GUID& subFormat, WORD bits, WORD channels, DWORD rate) {
  WAVEFORMATEXTENSIBLE f{};
  f.Format = {WAVE_FORMAT_EXTENSIBLE, channels, rate, 0, 0, bits, 22};
  f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * rate;
  f.wValidBitsPerSample = bits;
  f.dwChannelMask = 0x3F;
  f.SubFormat = subFormat;
  return f;
}

TEST(CoerceMixFormat, EveryFloatOrIntegerFormatBecomes16BitIntegers) {
  constexpr GUID kAdpcm{
      0x00000002, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
  WAVEFORMATEXTENSIBLE floatTag{};
  floatTag.Format = {WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 384000, 8, 32, 0};
  WAVEFORMATEXTENSIBLE pcm8{};
  pcm8.Format = {WAVE_FORMAT_PCM, 1, 22050, 22050, 1, 8, 0};
  WAVEFORMATEXTENSIBLE adpcmTag{};
  adpcmTag.Format = {2, 2, 44100, 0, 0, 4, 0};
  struct Case {
    const char* name;
    WAVEFORMATEXTENSIBLE in;
    WORD wantTag;
    const char* wantError;  // null: coerced
  };
  const Case cases[] = {
      {"float", floatTag, WAVE_FORMAT_PCM, nullptr},
      {"8-bit integers", pcm8, WAVE_FORMAT_PCM, nullptr},
      {"extensible float", Extensible(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 32, 6, 48000),
       WAVE_FORMAT_EXTENSIBLE, nullptr},
      {"extensible 24-bit integers", Extensible(KSDATAFORMAT_SUBTYPE_PCM, 24, 2, 96000),
       WAVE_FORMAT_EXTENSIBLE, nullptr},
      {"extensible of another kind", Extensible(kAdpcm, 4, 2, 44100), 0,
       "Don't know how to coerce mix format to int-16\n"},
      {"another tag", adpcmTag, 0,
       "Don't know how to coerce WAVEFORMATEX with wFormatTag = 0x00000002 to int-16\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WAVEFORMATEXTENSIBLE f = c.in;
    std::string error;
    const bool ok = CoerceMixFormat(&f, &error);
    if (c.wantError) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(error, c.wantError);
      continue;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(f.Format.wFormatTag, c.wantTag);
    EXPECT_EQ(f.Format.wBitsPerSample, 16);
    EXPECT_EQ(f.Format.nChannels, c.in.Format.nChannels);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.in.Format.nSamplesPerSec);
    EXPECT_EQ(f.Format.nBlockAlign, c.in.Format.nChannels * 2);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, c.in.Format.nChannels * 2u * c.in.Format.nSamplesPerSec);
    if (c.wantTag == WAVE_FORMAT_EXTENSIBLE) {
      EXPECT_TRUE(f.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
      EXPECT_EQ(f.wValidBitsPerSample, 16);
      EXPECT_EQ(f.dwChannelMask, c.in.dwChannelMask);
    }
  }
}

uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(LoopbackWavFile, EachRunRewritesTheHeadersFromTheStart) {
  testsupport::TempDir dir;
  const std::string path = dir / "loopback-capture.wav";
  ASSERT_TRUE(testsupport::WriteFile(path, std::string(200, 'x')));
  LoopbackWavFile wav;
  ASSERT_EQ(wav.Open(path), 0);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);  // emptied when opened
  WAVEFORMATEXTENSIBLE f = Extensible(KSDATAFORMAT_SUBTYPE_PCM, 16, 2, 48000);
  for (uint32_t frames : {48000u, 1234u}) {
    SCOPED_TRACE(frames);
    ASSERT_EQ(wav.WriteHeaders(reinterpret_cast<const uint8_t*>(&f), sizeof f), 0);
    ASSERT_EQ(wav.UpdateFact(frames), 0);
    const std::string bytes = testsupport::ReadFile(path);
    ASSERT_EQ(bytes.size(), 80u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(U32At(bytes, 4), 72u);
    EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(U32At(bytes, 16), 40u);
    EXPECT_EQ(std::memcmp(bytes.data() + 20, &f, sizeof f), 0);
    EXPECT_EQ(bytes.substr(60, 4), "fact");
    EXPECT_EQ(U32At(bytes, 64), 4u);
    EXPECT_EQ(U32At(bytes, 68), frames);
    EXPECT_EQ(bytes.substr(72, 4), "data");
    EXPECT_EQ(U32At(bytes, 76), 0u);
  }
  // An odd format record is padded, so the chunks after it start on even offsets.
  ASSERT_EQ(wav.WriteHeaders(reinterpret_cast<const uint8_t*>(&f), 17), 0);
  const std::string odd = testsupport::ReadFile(path);
  ASSERT_EQ(odd.size(), 58u);
  EXPECT_EQ(U32At(odd, 4), 50u);
  EXPECT_EQ(odd.substr(38, 4), "fact");
}

TEST(LoopbackWavFile, IsMadeOnlyAsANewOrExistingRegularFileOfItsOwner) {
  testsupport::TempDir dir;
  const std::string precious = dir / "precious";
  ASSERT_TRUE(testsupport::WriteFile(precious, "keep me"));
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    int wantError;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, 0},
      {"a link to another file",
       [&](const std::string& p) { ASSERT_EQ(symlink(precious.c_str(), p.c_str()), 0); }, ELOOP},
      {"a FIFO (must not block)",
       [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ENXIO},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, EISDIR},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / ("wav" + std::to_string(n++));
    c.plant(path);
    LoopbackWavFile wav;
    EXPECT_EQ(wav.Open(path), c.wantError);
    EXPECT_EQ(wav.IsOpen(), c.wantError == 0);
    if (c.wantError == 0) {
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  EXPECT_EQ(testsupport::ReadFile(precious), "keep me");
}

TEST(LoopbackInbox, LostSoundIsSilenceAndAFullInboxDropsWholeFrames) {
  LoopbackInbox inbox;
  inbox.Reset(16, 4);
  const std::string sound = "ABCDEFGH";
  inbox.Put(reinterpret_cast<const uint8_t*>(sound.data()), sound.size());
  inbox.Put(nullptr, 4);  // a hole: no data to read
  EXPECT_FALSE(inbox.Empty());
  // 6 more bytes would pass the limit of 16: the whole frame they begin with is dropped, and the
  // half frame after it keeps its place in the stream.
  const std::string more = "123456";
  inbox.Put(reinterpret_cast<const uint8_t*>(more.data()), more.size());
  EXPECT_EQ(inbox.Dropped(), 4u);
  std::vector<uint8_t> out = {'x'};
  EXPECT_EQ(inbox.TakeInto(&out), 4u);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("xABCDEFGH\0\0\0\0"
                                                             "56",
                                                             15));
  EXPECT_TRUE(inbox.Empty());
  // Only lost sound: all of it silence.
  inbox.Put(nullptr, 8);
  out.clear();
  EXPECT_EQ(inbox.TakeInto(&out), 8u);
  EXPECT_EQ(out, std::vector<uint8_t>(8, 0));
  // A new run starts empty, with nothing dropped.
  inbox.Put(nullptr, 4);
  inbox.Reset(16, 4);
  EXPECT_TRUE(inbox.Empty());
  EXPECT_EQ(inbox.Dropped(), 0u);
}

// ---- against a private PulseAudio daemon ----

class Listener : public IDesktopAudioCaptureNotify {
 public:
  void OnError(const std::string& text) override {
    std::lock_guard lock(mu_);
    errors_.push_back(text);
    cv_.notify_all();
  }
  void OnAudioData(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD*) override {
    std::lock_guard lock(mu_);
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->nChannels != 2 ||
        format->nSamplesPerSec != 44100 || format->wBitsPerSample != 16 || *length % 4 != 0) {
      ++badBlocks_;
    }
    bytes_.insert(bytes_.end(), data, data + *length);
    cv_.notify_all();
  }
  void OnAudioDataAt(const WAVEFORMATEX* format, BYTE* data, int* length, DWORD* flags,
                     int64_t playedUs) override {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    {
      std::lock_guard lock(mu_);
      blocks_.push_back({playedUs, now, *length / 4});
    }
    OnAudioData(format, data, length, flags);
  }
  // When each block was played, when it came, and its samples.
  struct Block {
    int64_t playedUs, arrivedUs;
    int samples;
  };
  std::vector<Block> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  int OnGetAudioFormat(WAVEFORMATEX* format) override {
    std::lock_guard lock(mu_);
    std::memcpy(&mix_, format, sizeof mix_);  // an extensible record
    return 0;
  }
  void OnStop() override {
    std::lock_guard lock(mu_);
    ++stops_;
  }
  void OnDeviceChanged(const char* name) override {
    std::lock_guard lock(mu_);
    devices_.push_back(name != nullptr ? name : "(none)");
    cv_.notify_all();
  }
  bool WaitForDevices(size_t count) {
    return WaitFor([&] { return devices_.size() >= count; }, 20s);
  }
  // The devices the capture moved to ("(none)": it had none left).
  std::vector<std::string> Devices() {
    std::lock_guard lock(mu_);
    return devices_;
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, done);
  }
  // Waits until seconds of sound were delivered in all.
  bool WaitForSound(double seconds) {
    const size_t want = static_cast<size_t>(seconds * 44100) * 4;
    return WaitFor([&] { return bytes_.size() >= want; }, 20s);
  }
  // Waits for seconds more of delivered sound than there is now.
  bool WaitForMore(double seconds) {
    return WaitForSound(static_cast<double>(Bytes()) / 4 / 44100 + seconds);
  }
  bool WaitForError(const std::string& start) {
    return WaitFor(
        [&] {
          for (const std::string& e : errors_) {
            if (e.rfind(start, 0) == 0) return true;
          }
          return false;
        },
        20s);
  }
  size_t Bytes() {
    std::lock_guard lock(mu_);
    return bytes_.size();
  }
  // One channel (0 left, 1 right) of everything received.
  std::vector<int16_t> Channel(int c) {
    std::lock_guard lock(mu_);
    std::vector<int16_t> out(bytes_.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
      std::memcpy(&out[i], bytes_.data() + i * 4 + static_cast<size_t>(c) * 2, 2);
    }
    return out;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }
  WAVEFORMATEXTENSIBLE Mix() {
    std::lock_guard lock(mu_);
    return mix_;
  }
  int BadBlocks() {
    std::lock_guard lock(mu_);
    return badBlocks_;
  }
  int Stops() {
    std::lock_guard lock(mu_);
    return stops_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> bytes_;
  std::vector<Block> blocks_;
  std::vector<std::string> errors_;
  std::vector<std::string> devices_;
  WAVEFORMATEXTENSIBLE mix_{};
  int badBlocks_ = 0;
  int stops_ = 0;
};

struct CaptureReleaser {
  void operator()(IDesktopAudioCapture* c) const { c->Release(); }
};
using CapturePtr = std::unique_ptr<IDesktopAudioCapture, CaptureReleaser>;

constexpr double kToneHz = 1000;

class DesktopAudioCaptureWithPulse : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    testsupport::EngineLogDir();
    // "loopback-capture.wav" goes into the current folder: each test has its own.
    ASSERT_TRUE(folder_.Enter(dir_.path()));
    ASSERT_TRUE(server_.Start());
    server_.ApplyToProcessEnv();
  }
  // Loads a module; its index.
  std::string Load(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"load-module"};
    all.insert(all.end(), args.begin(), args.end());
    const std::string out = server_.Pactl(all);
    return out.substr(0, out.find('\n'));
  }
  std::string LoadSink(const std::string& name, int rate, int channels,
                       const std::string& description) {
    return Load({"module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate),
                 "channels=" + std::to_string(channels),
                 "sink_properties=device.description=" + description});
  }
  // A 1 kHz tone on the sink's front-left speaker only (its only one when mono), made by the
  // server itself, so the tone has no gaps however loaded the machine is.
  void PlayLeftTone(const std::string& sink, int channels) {
    std::string target = sink;
    if (channels > 1) {
      target = sink + "_left";
      ASSERT_FALSE(Load({"module-remap-sink", "sink_name=" + target, "master=" + sink, "channels=1",
                         "master_channel_map=front-left", "channel_map=mono", "remix=no"})
                       .empty());
    }
    ASSERT_FALSE(Load({"module-sine", "sink=" + target, "frequency=1000"}).empty());
  }
  CapturePtr Make(Listener* listener) {
    const auto start = std::chrono::steady_clock::now();
    CapturePtr capture(CDesktopAudioCapture::Create(listener));
    makeMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    return capture;
  }
  // Said when a Make failed: a failure at the engine's wait for the server is a late server.
  std::string MakeTook() const { return "Create took " + std::to_string(makeMs_) + " ms"; }
  // ffprobe's reading of a capture's file: "codec,rate,channels".
  static std::string ProbeWav(const std::string& path) {
    int code = -1;
    std::string out =
        testsupport::RunCommand({"ffprobe", "-v", "error", "-show_entries",
                                 "stream=codec_name,sample_rate,channels", "-of", "csv=p=0", path},
                                &code);
    if (code != 0) return "ffprobe failed";
    return out.substr(0, out.find('\n'));
  }

  testsupport::TempDir dir_;
  testsupport::CurrentFolder folder_;
  testsupport::PulseServer server_;
  int64_t makeMs_ = 0;
};

TEST_F(DesktopAudioCaptureWithPulse, ToneOfEverySinkArrivesAs44kStereoOnItsOwnSide) {
  struct Case {
    const char* sink;
    int rate, channels;
    bool toneOnTheRight;  // a mono sink plays on both sides
  };
  const Case cases[] = {
      {"stereo48", 48000, 2, false},
      {"stereo44", 44100, 2, false},
      {"surround51", 48000, 6, false},
      {"mono32", 32000, 1, true},
  };
  // All four capture at once: each sink hands over its first sound only after the long block it
  // was rendering (see GoLiveSoundTest), and those waits overlap. Each capture keeps its file in
  // its own folder, the current one when it is made.
  struct Capture {
    Listener listener;
    CapturePtr capture;
    std::string folder;
  };
  std::vector<std::unique_ptr<Capture>> captures;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sink);
    ASSERT_FALSE(LoadSink(c.sink, c.rate, c.channels, c.sink).empty());
    ASSERT_NO_FATAL_FAILURE(PlayLeftTone(c.sink, c.channels));
    auto k = std::make_unique<Capture>();
    k->folder = dir_ / c.sink;
    ASSERT_EQ(mkdir(k->folder.c_str(), 0700), 0);
    {
      testsupport::CurrentFolder in;
      ASSERT_TRUE(in.Enter(k->folder));
      k->capture = Make(&k->listener);
    }
    ASSERT_TRUE(k->capture);
    ASSERT_EQ(k->capture->SelectDevice(std::wstring(c.sink, c.sink + strlen(c.sink)).c_str()), 0);
    captures.push_back(std::move(k));
  }
  for (auto& k : captures) ASSERT_EQ(k->capture->Start(), 0);
  for (auto& k : captures) EXPECT_TRUE(k->listener.WaitForSound(0.6));
  for (auto& k : captures) ASSERT_EQ(k->capture->Stop(), 0);

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Listener& listener = captures[i]->listener;
    SCOPED_TRACE(c.sink);
    const WAVEFORMATEXTENSIBLE mix = listener.Mix();
    EXPECT_EQ(mix.Format.nSamplesPerSec, static_cast<DWORD>(c.rate));
    EXPECT_EQ(mix.Format.nChannels, c.channels);
    EXPECT_EQ(mix.Format.wBitsPerSample, 16);
    EXPECT_EQ(listener.BadBlocks(), 0);

    const std::vector<int16_t> left = listener.Channel(0);
    const std::vector<int16_t> right = listener.Channel(1);
    const testsupport::ToneReading tone = testsupport::ReadTone(left, kToneHz, 44100, 4410);
    // Well above the noise even where a 5.1 down-mix takes the front left at 0.41.
    ASSERT_GT(tone.amplitude, 1000);
    EXPECT_GE(tone.lowestHz, kToneHz * 0.995) << "at " << tone.strayAt << " s";
    EXPECT_LE(tone.highestHz, kToneHz * 1.005) << "at " << tone.strayAt << " s";
    // Each block comes with when the sink played its last sample: from block to block the instants
    // move on by the block's sound (the sinks play on the system's clock), except where the
    // server's timing moves (a sink that rewound what it had rendered ahead), and a block comes
    // about when it plays.
    const std::vector<Listener::Block> blocks = listener.Blocks();
    ASSERT_GT(blocks.size(), 5u);
    int moves = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
      EXPECT_LT(std::abs(blocks[b].playedUs - blocks[b].arrivedUs), 250000) << "block " << b;
      if (b == 0) continue;
      const int64_t sound = int64_t{blocks[b].samples} * 1000000 / 44100;
      if (std::abs(blocks[b].playedUs - blocks[b - 1].playedUs - sound) > 1500) ++moves;
    }
    EXPECT_LE(moves, 3);
    int rightAmplitude = 0;
    for (int16_t x : right) rightAmplitude = std::max(rightAmplitude, std::abs(int{x}));
    if (c.toneOnTheRight) {
      EXPECT_NEAR(rightAmplitude, tone.amplitude, tone.amplitude / 50);
    } else {
      EXPECT_LT(rightAmplitude, tone.amplitude / 100);
    }

    // The file: the sink's own rate and channels, and every captured frame counted, so that
    // nothing was lost between the server and the listener.
    const std::string path = captures[i]->folder + "/" + CDesktopAudioCapture::kWavFileName;
    EXPECT_EQ(ProbeWav(path),
              "pcm_s16le," + std::to_string(c.rate) + "," + std::to_string(c.channels));
    const std::string wav = testsupport::ReadFile(path);
    ASSERT_EQ(wav.size(), 80u);
    const double captured = U32At(wav, 68);
    const double delivered = static_cast<double>(left.size());
    if (c.rate == 44100 && c.channels == 2) {
      EXPECT_EQ(delivered, captured);  // passed through as it came
    } else {
      EXPECT_NEAR(delivered, captured * 44100 / c.rate, 64);  // less what the converter holds
    }
  }
}

TEST_F(DesktopAudioCaptureWithPulse, DevicesAreListedAndSelectedByNameIgnoringCase) {
  ASSERT_FALSE(LoadSink("twin1", 48000, 2, "Twin").empty());
  ASSERT_FALSE(LoadSink("twin2", 48000, 2, "Twin").empty());
  Listener listener;
  CapturePtr capture = Make(&listener);
  ASSERT_TRUE(capture) << MakeTook();
  std::vector<std::wstring> names{L"kept"};
  ASSERT_EQ(capture->EnumerateDevices(&names), 0);
  EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L"TestSpeaker", L"Twin", L"Twin"}));
  struct Case {
    const wchar_t* name;
    int want;
    const char* wantReport;  // null: none
  };
  const Case cases[] = {
      {L"testspeaker", 0, nullptr},
      {L"TESTSPEAKER", 0, nullptr},
      {L"Twin", CDesktopAudioCapture::kDeviceNotFound,
       "get_specific_device faild:hr = 0x8000ffff\n"},
      {L"Test", CDesktopAudioCapture::kDeviceNotFound,
       "get_specific_device faild:hr = 0x80070490\n"},
      {nullptr, CDesktopAudioCapture::kDeviceNotFound,
       "get_specific_device faild:hr = 0x80070490\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name ? testing::PrintToString(std::wstring(c.name)) : "null");
    const size_t before = listener.Errors().size();
    EXPECT_EQ(capture->SelectDevice(c.name), c.want);
    const std::vector<std::string> errors = listener.Errors();
    if (c.wantReport) {
      ASSERT_EQ(errors.size(), before + 1);
      EXPECT_EQ(errors.back(), c.wantReport);
    } else {
      EXPECT_EQ(errors.size(), before);
    }
  }
}

TEST_F(DesktopAudioCaptureWithPulse, StartsAndStopsAgainAndKeepsItsFileValid) {
  Load({"module-sine", "sink=spk", "frequency=1000"});
  Listener listener;
  CapturePtr capture = Make(&listener);
  ASSERT_TRUE(capture) << MakeTook();
  // Stop without a run: the code, and no thread touched.
  EXPECT_EQ(capture->Stop(), CDesktopAudioCapture::kNotRunning);
  EXPECT_EQ(listener.Errors(),
            (std::vector<std::string>{"Stopping capture...\n",
                                      "GetExitCodeThread failed: last error is 6\n"}));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(capture->Start(), 0);
    EXPECT_EQ(capture->Start(), CDesktopAudioCapture::kAlreadyStarted);
    // The second run delivers sound (a sink's first sound can take two seconds: one wait).
    if (run == 1) {
      EXPECT_TRUE(listener.WaitForMore(0.1));
    }
    ASSERT_EQ(capture->Stop(), 0);
    EXPECT_EQ(listener.Stops(), run + 1);
    EXPECT_EQ(ProbeWav(dir_ / CDesktopAudioCapture::kWavFileName), "pcm_s16le,48000,2");
  }
  EXPECT_EQ(listener.BadBlocks(), 0);
  // Released while it captures: the thread is stopped and joined first.
  ASSERT_EQ(capture->Start(), 0);
  capture.reset();
  EXPECT_EQ(listener.Stops(), 2);
}

TEST_F(DesktopAudioCaptureWithPulse, ALostDeviceEndsTheRunAndTheCaptureStartsAgain) {
  const std::string module = LoadSink("gone", 48000, 2, "Gone");
  ASSERT_FALSE(module.empty());
  Listener listener;
  CapturePtr capture = Make(&listener);
  ASSERT_TRUE(capture) << MakeTook();
  ASSERT_EQ(capture->SelectDevice(L"Gone"), 0);
  ASSERT_EQ(capture->Start(), 0);
  server_.Pactl({"unload-module", module});
  EXPECT_TRUE(listener.WaitForError("IAudioCaptureClient::GetNextPacketSize failed"));
  EXPECT_EQ(capture->Stop(), CDesktopAudioCapture::kRunFailed);
  // The device is gone for good: the next run cannot start on it.
  EXPECT_EQ(capture->Start(), CDesktopAudioCapture::kEndedBeforeCapture);
  EXPECT_TRUE(listener.WaitForError("IMMDevice::Activate(IAudioClient) failed: hr = 0x80070490"));
  ASSERT_EQ(capture->SelectDevice(L"TestSpeaker"), 0);
  ASSERT_EQ(capture->Start(), 0);
  EXPECT_TRUE(listener.WaitForMore(0.1));
  EXPECT_EQ(capture->Stop(), 0);
  EXPECT_EQ(listener.BadBlocks(), 0);
}

TEST_F(DesktopAudioCaptureWithPulse, FollowsTheDefaultOutputDeviceAndSaysWhenNoneIsLeft) {
  // The tone follows the default output device, as the sound server moves every player that
  // chose none of its own: only the default sink's monitor hears it.
  Load({"module-sine", "sink=spk", "frequency=1000"});
  const std::string phones = LoadSink("phones", 44100, 2, "Phones");
  ASSERT_FALSE(phones.empty());
  const std::string speaker = server_.ModuleWith("sink_name=spk ");  // the daemon's own sink's
  ASSERT_FALSE(speaker.empty());
  Listener listener;
  CapturePtr capture = Make(&listener);
  ASSERT_TRUE(capture) << MakeTook();
  ASSERT_EQ(capture->Start(), 0);

  struct Step {
    const char* name;
    std::function<void()> act;
    const char* device;  // what the capture says it moved to; null: nothing
    bool heard;          // the tone is heard from then on
  };
  const Step steps[] = {
      {"a new default",
       [&] {
         server_.Pactl({"set-default-sink", "phones"});
       },
       "Phones", true},
      {"off and on after the default changed",
       [&] {
         ASSERT_EQ(capture->Stop(), 0);
         ASSERT_EQ(capture->Start(), 0);
       },
       nullptr, true},
      {"the default goes",
       [&] {
         server_.Pactl({"unload-module", phones});
       },
       "TestSpeaker", true},
      {"the last one goes",
       [&] {
         server_.Pactl({"unload-module", speaker});
       },
       "(none)", false},
      {"one comes", [&] { LoadSink("later", 48000, 2, "Later"); }, "Later", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const size_t said = listener.Devices().size();
    ASSERT_NO_FATAL_FAILURE(step.act());
    if (step.device != nullptr) {
      ASSERT_TRUE(listener.WaitForDevices(said + 1));
      EXPECT_EQ(listener.Devices().back(), step.device);
    }
    if (!step.heard) continue;
    // The new stream's first sound may wait for the block the sink was rendering (a second or
    // two): the last 200 ms of what came from then on are the new device's.
    ASSERT_TRUE(listener.WaitForMore(0.6));
    const std::vector<int16_t> left = listener.Channel(0);
    int peak = 0;
    for (size_t i = left.size() - 44100 / 5; i < left.size(); ++i) {
      peak = std::max(peak, std::abs(int{left[i]}));
    }
    EXPECT_GT(peak, 1000);
  }
  EXPECT_EQ(listener.Devices(),
            (std::vector<std::string>{"Phones", "TestSpeaker", "(none)", "Later"}));
  EXPECT_EQ(capture->Stop(), 0);
  EXPECT_EQ(listener.BadBlocks(), 0);
}

TEST_F(DesktopAudioCaptureWithPulse, AFileThatCannotBeWrittenDoesNotStopTheCapture) {
  const std::string precious = dir_ / "precious";
  ASSERT_TRUE(testsupport::WriteFile(precious, "keep me"));
  ASSERT_EQ(symlink(precious.c_str(), CDesktopAudioCapture::kWavFileName), 0);
  Listener listener;
  CapturePtr capture = Make(&listener);
  ASSERT_TRUE(capture) << MakeTook();
  ASSERT_EQ(capture->Start(), 0);
  EXPECT_EQ(capture->Stop(), 0);
  EXPECT_EQ(testsupport::ReadFile(precious), "keep me");
}

}  // namespace
