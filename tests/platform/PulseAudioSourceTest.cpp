// The PulseAudio backend of the media graph against a private daemon: device order, the source's
// format rules and delivery, device loss, and a missing server.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/mediagraph/BaseRenderer.h"
#include "platform/mediagraph/DeviceEnumerator.h"
#include "platform/mediagraph/FilterGraph.h"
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
