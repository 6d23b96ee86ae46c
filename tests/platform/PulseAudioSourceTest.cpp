// The PulseAudio backend of the media graph against a private daemon: device order, the source's
// format rules and delivery, device loss, the watch on the devices, and a missing server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/mediagraph/BaseRenderer.h"
#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/FilterGraph.h"
#include "platform/pulse/PulseContext.h"
#include "tests/support/PulseServer.h"

using namespace mediagraph;
using namespace std::chrono_literals;

namespace {

class CountingRenderer : public BaseRenderer {
 public:
  CountingRenderer() : BaseRenderer(GUID_NULL, L"count") {}
  ~CountingRenderer() override { Stop(); }
  HRESULT CheckMediaType(const MediaType& mt) override {
    return mt.majortype == MajorType::Audio ? S_OK : E_INVALIDARG;
  }
  HRESULT DoRenderSample(MediaSample* s) override {
    std::lock_guard lock(mu);
    REFERENCE_TIME start = 0, end = 0;
    timesOk = timesOk && s->GetTime(&start, &end) == S_OK && start == lastEnd && end > start;
    lastEnd = end;
    bytes += s->GetActualDataLength();
    maxBlock = std::max<long>(maxBlock, s->GetActualDataLength());
    oddBlocks += s->GetActualDataLength() % 2;
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    allRealTime = allRealTime && policy == SCHED_FIFO;
    return S_OK;
  }
  std::mutex mu;
  int64_t bytes = 0;
  long maxBlock = 0;
  int oddBlocks = 0;
  bool timesOk = true;
  bool allRealTime = true;  // every block came on a thread of real-time priority
  REFERENCE_TIME lastEnd = 0;
};

// Whether this process may give a thread real-time priority (root, or a real-time limit).
bool MayRunRealTime() {
  bool may = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = 1;
    may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return may;
}

class PulseBackend : public testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveProgram("pulseaudio")) GTEST_SKIP() << "pulseaudio is not installed";
    ASSERT_TRUE(server_.Start());
    server_.ApplyToProcessEnv();
  }
  const DeviceMoniker* Find(const std::vector<DeviceMoniker>& list, const std::string& id) {
    for (const auto& m : list) {
      if (m.id == id) return &m;
    }
    return nullptr;
  }
  testsupport::PulseServer server_;
};

TEST_F(PulseBackend, InputsComeBeforeMonitorsAndSinksAreSoundRenderers) {
  std::vector<DeviceMoniker> inputs, renderers;
  ASSERT_EQ(EnumerateDevices(DeviceCategory::AudioInput, &inputs), S_OK);
  // The sink's monitor has the lower index, yet the real input comes first.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0].id, "mic");
  EXPECT_FALSE(inputs[0].isMonitor);
  EXPECT_EQ(inputs[1].id, "spk.monitor");
  EXPECT_TRUE(inputs[1].isMonitor);
  EXPECT_EQ(inputs[1].friendlyName, L"Monitor of TestSpeaker");

  ASSERT_EQ(EnumerateDevices(DeviceCategory::AudioRenderer, &renderers), S_OK);
  ASSERT_EQ(renderers.size(), 1u);
  EXPECT_EQ(renderers[0].friendlyName, L"TestSpeaker");
  EXPECT_EQ(renderers[0].classId, CLSID_DSoundRender);

  std::vector<DeviceMoniker> none;
  EXPECT_EQ(EnumerateDevices(DeviceCategory::AudioCompressor, &none), S_FALSE);
  EXPECT_TRUE(none.empty());
}

TEST_F(PulseBackend, SourceOffersItsOwnFormatAndDeliversContiguousBlocks) {
  std::vector<DeviceMoniker> inputs;
  EnumerateDevices(DeviceCategory::AudioInput, &inputs);
  const DeviceMoniker* mic = Find(inputs, "mic");
  ASSERT_NE(mic, nullptr);
  std::shared_ptr<BaseFilter> source;
  ASSERT_EQ(mic->Bind(&source), S_OK);

  StreamConfig* config = FindStreamConfig(source.get(), MajorType::Audio);
  ASSERT_NE(config, nullptr);
  MediaType current;
  ASSERT_EQ(config->GetFormat(&current), S_OK);
  ASSERT_NE(current.WaveFormat(), nullptr);
  EXPECT_EQ(current.WaveFormat()->nSamplesPerSec, 48000u);
  EXPECT_EQ(current.WaveFormat()->nChannels, 1);
  EXPECT_EQ(current.WaveFormat()->wBitsPerSample, 16);
  EXPECT_EQ(config->SetFormat(MakeWaveMediaType(MakePcmFormat(44100, 2, 16))),
            VFW_E_INVALIDMEDIATYPE);
  EXPECT_EQ(config->SetFormat(current), S_OK);
  auto* negotiation = dynamic_cast<BufferNegotiation*>(FindCapturePin(source.get()));
  ASSERT_NE(negotiation, nullptr);
  ASSERT_EQ(negotiation->SuggestAllocatorProperties({6, 4096, 2, 0}), S_OK);

  FilterGraph graph;
  auto sink = std::make_shared<CountingRenderer>();
  graph.AddFilter(source, L"mic");
  graph.AddFilter(sink, L"sink");
  MajorType audio = MajorType::Audio;
  ASSERT_EQ(graph.RenderStream(&audio, source.get(), sink.get()), S_OK);
  ASSERT_EQ(graph.Run(), S_OK);
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(graph.Stop(), S_OK);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::lock_guard lock(sink->mu);
  const int64_t after = sink->bytes;
  // 96000 bytes a second of 48 kHz mono 16-bit. A tone source renders ahead of real time by its
  // own period, so only a loose upper bound holds.
  EXPECT_GT(after, 96000 * seconds * 0.5);
  EXPECT_LT(after, 96000 * (seconds + 2.0));
  EXPECT_LE(sink->maxBlock, 4096);
  EXPECT_EQ(sink->oddBlocks, 0);
  EXPECT_TRUE(sink->timesOk);
  // The blocks come on the sound server connection's own thread, which a busy machine must not
  // hold up: it runs at real-time priority where the process may have it.
  if (MayRunRealTime()) EXPECT_TRUE(sink->allRealTime);
}

// Each chunk a record stream hands on carries when its last sample was captured, from the
// server's timing for the stream. A sink's monitor hands on what the sink plays before it is heard
// (the sink renders as far ahead as its clients ask for), so its chunks may come before their
// instant; the instants follow the sound played, not the chunks' arrivals.
TEST_F(PulseBackend, AMonitorsChunksCarryTheInstantTheyArePlayed) {
  std::string error;
  auto context = pulse::Context::Connect("Castora test", 5000, &error);
  ASSERT_TRUE(context) << error;
  struct Chunk {
    int64_t arrived, played;
    size_t bytes;
  };
  std::mutex mu;
  std::vector<Chunk> chunks;
  pulse::RecordStream::Options options;
  options.device = "spk.monitor";
  options.spec = pa_sample_spec{PA_SAMPLE_S16LE, 48000, 1};
  options.fragmentBytes = 1920;  // 20 ms
  options.maxBytes = 96000 * 4;
  options.monitor = true;
  auto stream = pulse::RecordStream::Open(
      *context, options,
      [&](const uint8_t*, size_t bytes, int64_t played) {
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
        std::lock_guard lock(mu);
        chunks.push_back({now, played, bytes});
      },
      nullptr, 5000, &error);
  ASSERT_TRUE(stream) << error;
  ASSERT_TRUE(stream->Cork(false, 5000));
  // Then a player of silence with the server's default buffer: the sink plays from there on, as
  // far ahead as the stream asks for (20 ms).
  const int zero = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(zero, 0);
  testsupport::ChildProcess player;
  testsupport::ChildProcess::Options playing;
  playing.env = server_.env();
  playing.keepFds = {{0, zero}};
  ASSERT_TRUE(player.Start({"pacat", "--playback", "--raw", "--device=spk"}, playing));
  close(zero);
  // The player starts in its own time, late on a busy machine; until the sink plays its sound the
  // monitor hands on the idle sink's chunks as they are played. So the wait is for a chunk that
  // came before it played, beside enough chunks to follow the instants.
  constexpr int64_t kAheadUs = 2000;
  auto anyAhead = [&] {
    return std::any_of(chunks.begin(), chunks.end(),
                       [&](const Chunk& k) { return k.played - k.arrived > kAheadUs; });
  };
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return chunks.size() > 50 && anyAhead();
      },
      10s))
      << "no chunk came before it played";
  stream.reset();

  std::lock_guard lock(mu);
  int moves = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& k = chunks[i];
    EXPECT_LT(std::abs(k.played - k.arrived), 200000) << "chunk " << i;
    // The null sink plays on the system's clock: from chunk to chunk the instants move on by the
    // chunk's sound, except where the server's timing moves (the sink rewound what it had
    // rendered ahead when the player started, and the monitor skipped it).
    if (i > 0) {
      const int64_t sound = static_cast<int64_t>(k.bytes) * 1000000 / 96000;
      if (std::abs(k.played - chunks[i - 1].played - sound) > 1000) ++moves;
    }
  }
  EXPECT_LE(moves, 3);
}

TEST_F(PulseBackend, LosingTheDeviceAbortsTheGraph) {
  std::string module = server_.Pactl(
      {"load-module", "module-sine-source", "source_name=gone", "rate=48000", "frequency=600"});
  ASSERT_FALSE(module.empty());
  std::vector<DeviceMoniker> inputs;
  EnumerateDevices(DeviceCategory::AudioInput, &inputs);
  const DeviceMoniker* gone = Find(inputs, "gone");
  ASSERT_NE(gone, nullptr);
  std::shared_ptr<BaseFilter> source;
  ASSERT_EQ(gone->Bind(&source), S_OK);
  FilterGraph graph;
  auto sink = std::make_shared<CountingRenderer>();
  graph.AddFilter(source, L"gone");
  graph.AddFilter(sink, L"sink");
  ASSERT_EQ(graph.RenderStream(nullptr, source.get(), sink.get()), S_OK);
  ASSERT_EQ(graph.Run(), S_OK);
  server_.Pactl({"unload-module", module.substr(0, module.find('\n'))});
  long code = 0;
  intptr_t p1 = 0, p2 = 0;
  ASSERT_EQ(graph.GetEvent(&code, &p1, &p2, 10000), S_OK);
  EXPECT_TRUE(code == EC_ERRORABORT || code == EC_USERABORT) << code;
  EXPECT_EQ(graph.Stop(), S_OK);
}

TEST_F(PulseBackend, AWatchHearsInputsComeAndGoUntilItEnds) {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;  // guarded by mu
  auto watch = WatchDevices(DeviceCategory::AudioInput, [&] {
    std::lock_guard lock(mu);
    ++changes;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  // Each change is heard: the number seen before it, then waited for one more.
  const auto heard = [&](const std::function<void()>& change) {
    int before;
    {
      std::lock_guard lock(mu);
      before = changes;
    }
    change();
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return changes > before; });
  };
  std::string module;
  EXPECT_TRUE(heard([&] {
    module = server_.Pactl({"load-module", "module-sine-source", "source_name=usb", "rate=48000"});
  }));
  module = module.substr(0, module.find('\n'));
  EXPECT_TRUE(heard([&] { server_.Pactl({"unload-module", module}); }));
  EXPECT_TRUE(heard([&] { server_.Pactl({"set-default-source", "spk.monitor"}); }));
  // Once it has gone nothing calls back: the callback's references would dangle.
  watch.reset();
  int before;
  {
    std::lock_guard lock(mu);
    before = changes;
  }
  server_.Pactl({"load-module", "module-sine-source", "source_name=late", "rate=48000"});
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(changes, before);
  }
  // Cameras are not watched.
  EXPECT_EQ(WatchDevices(DeviceCategory::VideoInput, [] {}), nullptr);
}

TEST(PulseBackendWithoutServer, ListsAreEmptyWithinTheTimeout) {
  testsupport::TempDir dir;
  setenv("PULSE_SERVER", ("unix:" + dir.path() + "/none").c_str(), 1);
  auto t0 = std::chrono::steady_clock::now();
  std::vector<DeviceMoniker> inputs, renderers;
  EXPECT_EQ(EnumerateDevices(DeviceCategory::AudioInput, &inputs), S_FALSE);
  EXPECT_EQ(EnumerateDevices(DeviceCategory::AudioRenderer, &renderers), S_FALSE);
  EXPECT_TRUE(inputs.empty() && renderers.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

}  // namespace
