// The desktop sound capture: the sink's monitor through PulseAudio, the loopback thread, the
// conversion to the engine's format and the diagnostic WAVE file.
#include "engine/DesktopAudioCapture.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <new>
#include <system_error>

#include "engine/LogWriter.h"
#include "platform/process/ThreadPriority.h"
#include "platform/pulse/PulseContext.h"
#include "platform/text/TextEncoding.h"

namespace {

// HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no device of that name.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070490u);
// The device went away while it was recorded.
constexpr HRESULT kDeviceInvalidated = static_cast<HRESULT>(0x88890004u);
// Packet flag: the block stands for lost sound and holds silence.
constexpr DWORD kSilentFlag = 0x2;
// What Stop reports as the last error when it has no thread to read an exit code from.
constexpr unsigned kInvalidHandle = 6;

// The record every delivered block comes with: the engine's format, as an extensible record
// whose extension is not passed on.
constexpr WAVEFORMATEX kBlockFormat{WAVE_FORMAT_EXTENSIBLE, 2, 44100, 176400, 4, 16, 22};
// What blocks are converted to.
constexpr WAVEFORMATEX kEngineFormat{WAVE_FORMAT_PCM, 2, 44100, 176400, 4, 16, 0};
// Room the converter may need beyond a block's own length: what it holds back between blocks.
constexpr int kConverterSlackFrames = 4096;
// Waits for the server when streams are opened, started and stopped.
constexpr int kStreamTimeoutMs = 3000;
constexpr int64_t kMicrosPerSecond = 1000000;

// Speaker bits 0 to 17 of a channel mask, as PulseAudio names them.
constexpr pa_channel_position_t kSpeakers[] = {
    PA_CHANNEL_POSITION_FRONT_LEFT,
    PA_CHANNEL_POSITION_FRONT_RIGHT,
    PA_CHANNEL_POSITION_FRONT_CENTER,
    PA_CHANNEL_POSITION_LFE,
    PA_CHANNEL_POSITION_REAR_LEFT,
    PA_CHANNEL_POSITION_REAR_RIGHT,
    PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER,
    PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER,
    PA_CHANNEL_POSITION_REAR_CENTER,
    PA_CHANNEL_POSITION_SIDE_LEFT,
    PA_CHANNEL_POSITION_SIDE_RIGHT,
    PA_CHANNEL_POSITION_TOP_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_LEFT,
    PA_CHANNEL_POSITION_TOP_FRONT_CENTER,
    PA_CHANNEL_POSITION_TOP_FRONT_RIGHT,
    PA_CHANNEL_POSITION_TOP_REAR_LEFT,
    PA_CHANNEL_POSITION_TOP_REAR_CENTER,
    PA_CHANNEL_POSITION_TOP_REAR_RIGHT,
};
constexpr uint64_t kKnownSpeakers = (uint64_t{1} << std::size(kSpeakers)) - 1;

// The channels the sink's sound is recorded in: the sink's own count, in the order the converter
// takes that count to be in, so that its down-mix puts every speaker where it belongs (the server
// reorders the sink's channels into it). A count the converter has no order for is recorded as
// stereo, mixed by the server.
int StreamChannels(int sinkChannels, uint64_t* mask) {
  uint64_t m = AcmConverter::DefaultChannelMask(sinkChannels);
  if (sinkChannels < 1 || m == 0 || (m & ~kKnownSpeakers) != 0 ||
      std::popcount(m) != sinkChannels) {
    sinkChannels = 2;
    m = AcmConverter::DefaultChannelMask(2);
  }
  *mask = m;
  return sinkChannels;
}

pa_channel_map ChannelMap(int channels, uint64_t mask) {
  pa_channel_map map{};
  map.channels = static_cast<uint8_t>(channels);
  if (channels == 1) {
    map.map[0] = PA_CHANNEL_POSITION_MONO;
    return map;
  }
  int n = 0;
  for (size_t bit = 0; bit < std::size(kSpeakers); ++bit) {
    if (mask & (uint64_t{1} << bit)) map.map[n++] = kSpeakers[bit];
  }
  return map;
}

// The sink's format as a mix format: extensible, with the sink's rate and sample type and the
// channels it is recorded in.
WAVEFORMATEXTENSIBLE MixFormat(const pulse::SinkInfo& sink, int channels, uint64_t mask) {
  const bool isFloat = sink.format == PA_SAMPLE_FLOAT32LE || sink.format == PA_SAMPLE_FLOAT32BE;
  const size_t sampleBytes =
      pa_sample_format_valid(sink.format) ? pa_sample_size_of_format(sink.format) : 2;
  WAVEFORMATEXTENSIBLE f{};
  f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  f.Format.nChannels = static_cast<WORD>(channels);
  f.Format.nSamplesPerSec = sink.rate;
  f.Format.wBitsPerSample = static_cast<WORD>(sampleBytes * 8);
  f.Format.nBlockAlign = static_cast<WORD>(sampleBytes * channels);
  f.Format.nAvgBytesPerSec = f.Format.nBlockAlign * sink.rate;
  f.Format.cbSize = sizeof f - sizeof f.Format;
  f.wValidBitsPerSample = sink.format == PA_SAMPLE_S24_32LE || sink.format == PA_SAMPLE_S24_32BE
                              ? 24
                              : f.Format.wBitsPerSample;
  f.dwChannelMask = static_cast<DWORD>(mask);
  f.SubFormat = isFloat ? KSDATAFORMAT_SUBTYPE_IEEE_FLOAT : KSDATAFORMAT_SUBTYPE_PCM;
  return f;
}

// The capture's own texts that go to standard output (or error); kept in the log as well, where
// a program started from the desktop leaves them.
void Print(FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
  SC_LOG_DEBUG("CDesktopAudioCapture::Print", "%s", text.c_str());
}

}  // namespace

void LoopbackInbox::Reset(size_t limitBytes, size_t frameBytes) {
  bytes_.clear();
  holes_ = 0;
  limit_ = limitBytes;
  frame_ = std::max<size_t>(frameBytes, 1);
  dropped_ = 0;
}

void LoopbackInbox::Put(const uint8_t* data, size_t bytes) {
  size_t skip = 0;
  if (bytes_.size() + bytes > limit_) {
    skip = bytes - bytes % frame_;
    dropped_ += skip;
  }
  if (data) {
    bytes_.insert(bytes_.end(), data + skip, data + bytes);
  } else {
    bytes_.insert(bytes_.end(), bytes - skip, 0);
    holes_ += bytes - skip;
  }
}

size_t LoopbackInbox::TakeInto(std::vector<uint8_t>* out) {
  out->insert(out->end(), bytes_.begin(), bytes_.end());
  bytes_.clear();
  const size_t holes = holes_;
  holes_ = 0;
  return holes;
}

bool CoerceMixFormat(WAVEFORMATEXTENSIBLE* format, std::string* error) {
  WAVEFORMATEX& f = format->Format;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // Integer formats of other widths are taken too: a 16-bit or 24-bit sink is as good a
    // source as a float one, and the server converts the samples.
    if (f.cbSize < sizeof *format - sizeof f ||
        !(format->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT ||
          format->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
      *error = "Don't know how to coerce mix format to int-16\n";
      return false;
    }
    format->SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    format->wValidBitsPerSample = 16;
  } else if (f.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) {
    f.wFormatTag = WAVE_FORMAT_PCM;
  } else if (f.wFormatTag != WAVE_FORMAT_PCM) {
    *error =
        FormatString("Don't know how to coerce WAVEFORMATEX with wFormatTag = 0x%08x to int-16\n",
                     unsigned{f.wFormatTag});
    return false;
  }
  f.wBitsPerSample = 16;
  f.nBlockAlign = static_cast<WORD>(f.nChannels * 16 / 8);
  f.nAvgBytesPerSec = f.nBlockAlign * f.nSamplesPerSec;
  return true;
}

IDesktopAudioCapture* CDesktopAudioCapture::Create(IDesktopAudioCaptureNotify* notify) {
  auto* capture = new (std::nothrow) CDesktopAudioCapture(notify);
  if (!capture) return nullptr;
  const bool connected = capture->Connect();
  if (!connected ||
      !capture->context_->DefaultSinkName(&capture->sink_, pulse::kDefaultTimeoutMs)) {
    if (connected) {
      SC_LOG_INFO("CDesktopAudioCapture::Create",
                  "the sound server named no default output device within %d ms",
                  pulse::kDefaultTimeoutMs);
    }
    Print(stdout, FormatString("IMMDeviceEnumerator::GetDefaultAudioEndpoint failed: hr = 0x%08x\n",
                               static_cast<unsigned>(E_FAIL)));
    capture->Report(FormatString("CPrefs::CPrefs constructor failed: hr = 0x%08x\n",
                                 static_cast<unsigned>(E_FAIL)));
    capture->Release();
    return nullptr;
  }
  // The file only records what each run captured: without it the sound is captured all the same.
  if (int error = capture->wav_.Open(kWavFileName); error != 0) {
    Print(stdout, FormatString("mmioOpen(\"%s\", ...) failed. wErrorRet == %u\n", kWavFileName,
                               static_cast<unsigned>(error)));
  }
  SC_LOG_INFO("CDesktopAudioCapture::Create", "capturing sink %s", capture->sink_.c_str());
  return capture;
}

CDesktopAudioCapture::CDesktopAudioCapture(IDesktopAudioCaptureNotify* notify) : notify_(notify) {}

CDesktopAudioCapture::~CDesktopAudioCapture() { EndRun(); }

void CDesktopAudioCapture::Release() {
  if (EndRun()) {
    std::lock_guard lock(mu_);
    if (SUCCEEDED(result_)) wav_.UpdateFact(frames_);
  }
  delete this;
}

void CDesktopAudioCapture::Report(const std::string& text) {
  SC_LOG_INFO("CDesktopAudioCapture::Report", "%s", text.c_str());
  if (notify_) notify_->OnError(text);
}

bool CDesktopAudioCapture::Connect() {
  if (context_ && context_->Ready()) return true;
  // A run holds the connection until it is stopped; it is renewed only between runs.
  if (thread_.joinable()) return false;
  std::string error;
  context_ = pulse::Context::Connect("Castora", pulse::kDefaultTimeoutMs, &error);
  if (!context_) SC_LOG_INFO("CDesktopAudioCapture::Connect", "no sound server: %s", error.c_str());
  return context_ != nullptr;
}

bool CDesktopAudioCapture::ListSinks(std::vector<pulse::SinkInfo>* sinks, HRESULT* hr) {
  if (!Connect() || !context_->ListSinks(sinks, pulse::kDefaultTimeoutMs)) {
    *hr = E_FAIL;
    return false;
  }
  *hr = S_OK;
  return true;
}

int CDesktopAudioCapture::EnumerateDevices(std::vector<std::wstring>* names) {
  std::vector<pulse::SinkInfo> sinks;
  HRESULT hr = S_OK;
  if (!ListSinks(&sinks, &hr)) {
    Print(stdout, FormatString("IMMDeviceEnumerator::EnumAudioEndpoints failed: hr = 0x%08x\n",
                               static_cast<unsigned>(hr)));
    return hr;
  }
  Print(stdout,
        FormatString("Active render endpoints found: %u\n", static_cast<unsigned>(sinks.size())));
  for (const pulse::SinkInfo& s : sinks) {
    const std::string name = pulse::FriendlyName(s.description, s.name);
    Print(stdout, FormatString("    %s\n", name.c_str()));
    if (names) names->push_back(Utf8ToWide(name));
  }
  return 0;
}

int CDesktopAudioCapture::SelectDevice(const wchar_t* name) {
  std::vector<pulse::SinkInfo> sinks;
  HRESULT hr = S_OK;
  const pulse::SinkInfo* found = nullptr;
  if (ListSinks(&sinks, &hr)) {
    const std::wstring wanted = name ? name : L"";
    for (const pulse::SinkInfo& s : sinks) {
      const std::wstring friendly = Utf8ToWide(pulse::FriendlyName(s.description, s.name));
      if (name == nullptr || wcscasecmp(friendly.c_str(), wanted.c_str()) != 0) continue;
      if (found) {
        Print(stdout,
              FormatString("Found (at least) two devices named %s\n", WideToUtf8(wanted).c_str()));
        hr = E_UNEXPECTED;
        break;
      }
      found = &s;
    }
    if (!found && SUCCEEDED(hr)) {
      Print(stdout, FormatString("Could not find a device named %s\n", WideToUtf8(wanted).c_str()));
      hr = kNotFound;
    }
  }
  if (FAILED(hr)) {
    Report(FormatString("get_specific_device faild:hr = 0x%08x\n", static_cast<unsigned>(hr)));
    return kDeviceNotFound;
  }
  // Taken at the next Start; from then on the capture stays on it.
  sink_ = found->name;
  follow_ = false;
  return 0;
}

int CDesktopAudioCapture::Start() {
  if (started_) return kAlreadyStarted;
  // A server that was restarted since the last run is reached again.
  Connect();
  // Unless one was selected, the device is the one the sound server plays to now.
  if (std::string sink; follow_ && DefaultDevice(&sink, nullptr)) sink_ = sink;
  {
    std::lock_guard lock(mu_);
    state_ = RunState::kStarting;
    result_ = E_UNEXPECTED;
    stop_ = false;
    streamEnded_ = false;
    devicesChanged_ = false;
    inbox_.Reset(0, 1);
  }
  try {
    thread_ = std::thread(&CDesktopAudioCapture::ThreadMain, this, sink_, follow_);
  } catch (const std::system_error& e) {
    Report(FormatString("CreateThread failed: last error is %u\n",
                        static_cast<unsigned>(e.code().value())));
    return kThreadNotCreated;
  }
  RunState state;
  HRESULT result;
  {
    // Every step of the run's start waits for the server with a deadline, so this wait ends.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return state_ != RunState::kStarting; });
    state = state_;
    result = result_;
  }
  if (state == RunState::kCapturing) {
    Print(stdout, "thread start success");
    started_ = true;
    return 0;
  }
  thread_.join();
  Report(FormatString("Thread aborted before starting to loopback capture: hr = 0x%08x\n",
                      static_cast<unsigned>(result)));
  return kEndedBeforeCapture;
}

bool CDesktopAudioCapture::EndRun() {
  if (!thread_.joinable()) return false;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // Also after a failed run: the capture can start again.
  started_ = false;
  return true;
}

int CDesktopAudioCapture::Stop() {
  Report("Stopping capture...\n");
  if (!EndRun()) {
    Report(FormatString("GetExitCodeThread failed: last error is %u\n", kInvalidHandle));
    return kNotRunning;
  }
  HRESULT result;
  {
    std::lock_guard lock(mu_);
    result = result_;
  }
  if (FAILED(result)) {
    Report(FormatString("Thread HRESULT is 0x%08x\n", static_cast<unsigned>(result)));
    return kRunFailed;
  }
  if (wav_.IsOpen() && wav_.UpdateFact(frames_) != 0) {
    Report(FormatString("Updating the fact chunk wrote %u bytes; expected %u\n", 0u, 4u));
  }
  if (notify_) notify_->OnStop();
  return 0;
}

void CDesktopAudioCapture::ThreadMain(std::string sink, bool follow) {
  // The thread mostly waits for sound.
  platform::RaiseCallingThreadToRealTime();
  const HRESULT result = Run(sink, follow);
  {
    std::lock_guard lock(mu_);
    result_ = result;
    state_ = RunState::kEnded;
  }
  cv_.notify_all();
}

bool CDesktopAudioCapture::FindSink(const std::string& name, pulse::SinkInfo* out) {
  std::vector<pulse::SinkInfo> sinks;
  if (!context_ || !context_->ListSinks(&sinks, pulse::kDefaultTimeoutMs)) return false;
  for (const pulse::SinkInfo& s : sinks) {
    if (s.name == name && s.rate != 0 && s.channels != 0) {
      *out = s;
      return true;
    }
  }
  return false;
}

std::unique_ptr<pulse::RecordStream> CDesktopAudioCapture::OpenStream(const pulse::SinkInfo& sink,
                                                                      bool first) {
  uint64_t mask = 0;
  const int channels = StreamChannels(sink.channels, &mask);
  WAVEFORMATEXTENSIBLE mix = MixFormat(sink, channels, mask);
  std::string error;
  if (!CoerceMixFormat(&mix, &error)) {
    Report(error);
    return nullptr;
  }
  if (first) {
    if (notify_) notify_->OnGetAudioFormat(&mix.Format);
    if (wav_.IsOpen()) {
      if (int e = wav_.WriteHeaders(reinterpret_cast<const uint8_t*>(&mix), sizeof mix); e != 0) {
        // The file only describes the run: the run goes on without it.
        Report(FormatString("mmioCreateChunk(\"RIFF/WAVE\") failed: MMRESULT = 0x%08x\n",
                            static_cast<unsigned>(e)));
      }
    }
  }

  const WORD frameBytes = mix.Format.nBlockAlign;
  streamFormat_ = mix.Format;
  streamFormat_.wFormatTag = WAVE_FORMAT_PCM;
  streamFormat_.cbSize = 0;
  pending_.clear();
  converter_.Close();  // each stream starts the converter afresh
  block_.resize(
      static_cast<size_t>(kEngineFormat.nSamplesPerSec * kBlockMs / 1000 + kConverterSlackFrames) *
      kEngineFormat.nBlockAlign);
  const uint32_t bufferBytes = mix.Format.nAvgBytesPerSec * kBufferSeconds;
  {
    std::lock_guard lock(mu_);
    inbox_.Reset(bufferBytes, frameBytes);
    streamEnded_ = false;
  }

  pulse::RecordStream::Options options;
  options.device = sink.monitorSource;
  options.spec.format = PA_SAMPLE_S16LE;
  options.spec.rate = sink.rate;
  options.spec.channels = static_cast<uint8_t>(channels);
  options.channelMap = ChannelMap(channels, mask);
  options.fragmentBytes = mix.Format.nAvgBytesPerSec * kFragmentMs / 1000 / frameBytes * frameBytes;
  options.maxBytes = bufferBytes;
  options.monitor = true;
  auto stream = pulse::RecordStream::Open(
      *context_, options,
      [this](const uint8_t* data, size_t bytes, int64_t playedUs) { Queue(data, bytes, playedUs); },
      [this](bool) {
        {
          std::lock_guard lock(mu_);
          streamEnded_ = true;
        }
        cv_.notify_all();
      },
      kStreamTimeoutMs, &error);
  if (!stream) {
    SC_LOG_INFO("CDesktopAudioCapture::OpenStream", "record stream on %s: %s",
                sink.monitorSource.c_str(), error.c_str());
    Report(FormatString("IAudioClient::Initialize failed: hr = 0x%08x\n",
                        static_cast<unsigned>(E_FAIL)));
    return nullptr;
  }
  if (!stream->Cork(false, kStreamTimeoutMs)) {
    Report(
        FormatString("IAudioClient::Start failed: hr = 0x%08x\n", static_cast<unsigned>(E_FAIL)));
    return nullptr;
  }
  SC_LOG_INFO("CDesktopAudioCapture::OpenStream", "%s: %u Hz, %d of %u channels", sink.name.c_str(),
              sink.rate, channels, unsigned{sink.channels});
  return stream;
}

bool CDesktopAudioCapture::DefaultDevice(std::string* sink, bool* answered) {
  const bool told = context_ && context_->DefaultSinkName(sink, pulse::kDefaultTimeoutMs);
  if (answered) *answered = told;
  // The sound server's stand-in while no output device is left plays nowhere.
  return told && *sink != kNoDeviceSink;
}

void CDesktopAudioCapture::Follow(std::unique_ptr<pulse::RecordStream>* stream,
                                  std::string* current, bool ended) {
  std::string next;
  bool answered = false;
  const bool have = DefaultDevice(&next, &answered);
  // A stream that still runs stays while the server does not say otherwise (a busy server that
  // did not answer in time).
  if (!ended && *stream && (!answered || next == *current)) return;
  if (*stream) {
    // No more sound comes from the old stream once it is closed: what it left is delivered.
    stream->reset();
    {
      std::lock_guard lock(mu_);
      if (!inbox_.Empty()) pendingEndUs_ = inboxEndUs_;
      inbox_.TakeInto(&pending_);
    }
    Deliver(false);
  }
  pulse::SinkInfo sink;
  if (have && FindSink(next, &sink)) *stream = OpenStream(sink, false);
  if (*stream) {
    *current = next;
    const std::string name = pulse::FriendlyName(sink.description, sink.name);
    SC_LOG_INFO("CDesktopAudioCapture::Follow", "now capturing %s", next.c_str());
    if (notify_) notify_->OnDeviceChanged(name.c_str());
  } else if (!current->empty() || ended) {
    // Said once until a device is found again.
    current->clear();
    SC_LOG_INFO("CDesktopAudioCapture::Follow", "%s", "no output device to capture");
    if (notify_) notify_->OnDeviceChanged(nullptr);
  }
}

HRESULT CDesktopAudioCapture::Run(const std::string& sinkName, bool follow) {
  frames_ = 0;
  passes_ = 0;

  // The sink, as it is now.
  pulse::SinkInfo sink;
  if (!FindSink(sinkName, &sink)) {
    const HRESULT hr = context_ && context_->Ready() ? kNotFound : E_FAIL;
    Report(FormatString("IMMDevice::Activate(IAudioClient) failed: hr = 0x%08x",
                        static_cast<unsigned>(hr)));
    return hr;
  }
  // The server tells of every new default and every sink that comes or goes from now on, so no
  // change between the first stream's opening and the first pass is missed.
  if (follow) {
    context_->WatchChanges(
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        [this] {
          {
            std::lock_guard lock(mu_);
            devicesChanged_ = true;
          }
          cv_.notify_all();
        },
        pulse::kDefaultTimeoutMs);
  }
  struct Unwatch {
    pulse::Context* context;
    ~Unwatch() {
      if (context) context->WatchChanges(PA_SUBSCRIPTION_MASK_NULL, nullptr, kStreamTimeoutMs);
    }
  } unwatch{follow ? context_.get() : nullptr};
  std::unique_ptr<pulse::RecordStream> stream = OpenStream(sink, true);
  if (!stream) return E_FAIL;
  std::string current = sinkName;  // the sink captured now; empty while there is none
  auto lookAgain = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu_);
    state_ = RunState::kCapturing;
  }
  cv_.notify_all();

  for (;;) {
    bool stop, ended, changed, silent;
    size_t holes;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(kPassMs),
                   [this] { return stop_ || streamEnded_ || devicesChanged_ || !inbox_.Empty(); });
      const size_t before = pending_.size();
      if (!inbox_.Empty()) pendingEndUs_ = inboxEndUs_;
      holes = inbox_.TakeInto(&pending_);
      silent = holes > 0 && holes == pending_.size() - before;
      stop = stop_;
      ended = streamEnded_;
      changed = devicesChanged_;
      streamEnded_ = devicesChanged_ = false;
    }
    ++passes_;
    if (holes > 0) {
      Print(stdout,
            FormatString(
                "IAudioCaptureClient::GetBuffer set flags to 0x%08x on pass %u after %u frames\n",
                kSilentFlag, passes_, frames_));
    }
    Deliver(silent);
    if (stop) {
      Report(FormatString("Received stop event after %u passes and %u frames\n", passes_, frames_));
      break;
    }
    if (ended && !(follow && context_->Ready())) {
      Report(FormatString(
          "IAudioCaptureClient::GetNextPacketSize failed on pass %u after %u frames: hr = 0x%08x\n",
          passes_, frames_, static_cast<unsigned>(kDeviceInvalidated)));
      return kDeviceInvalidated;
    }
    // Without a stream the default device is looked for again now and then too, so one the server
    // did not tell of (or did not answer for in time) is not missed.
    const auto now = std::chrono::steady_clock::now();
    if (ended || changed || (!stream && now >= lookAgain)) {
      Follow(&stream, &current, ended);
      lookAgain = now + std::chrono::milliseconds(kLookAgainMs);
    }
  }
  uint64_t dropped;
  {
    std::lock_guard lock(mu_);
    dropped = inbox_.Dropped();
  }
  if (dropped > 0) {
    SC_LOG_INFO("CDesktopAudioCapture::Run", "%llu bytes dropped: the queue was full",
                static_cast<unsigned long long>(dropped));
  }
  return S_OK;
}

void CDesktopAudioCapture::Queue(const uint8_t* data, size_t bytes, int64_t playedUs) {
  {
    std::lock_guard lock(mu_);
    inbox_.Put(data, bytes);
    inboxEndUs_ = playedUs;
  }
  cv_.notify_all();
}

void CDesktopAudioCapture::Deliver(bool silent) {
  const size_t frame = streamFormat_.nBlockAlign;
  const size_t chunk = frame * std::max<size_t>(streamFormat_.nSamplesPerSec * kBlockMs / 1000, 1);
  const size_t whole = pending_.size() / frame * frame;
  const bool passThrough = streamFormat_.nSamplesPerSec == kEngineFormat.nSamplesPerSec &&
                           streamFormat_.nChannels == kEngineFormat.nChannels;
  for (size_t at = 0; at < whole; at += chunk) {
    const size_t n = std::min(chunk, whole - at);
    frames_ += static_cast<uint32_t>(n / frame);
    BYTE* out = pending_.data() + at;
    int length = static_cast<int>(n);
    if (!passThrough) {
      int written = 0;
      if (!converter_.Convert(&streamFormat_, pending_.data() + at, length, &kEngineFormat,
                              block_.data(), static_cast<int>(block_.size()), &written)) {
        Print(stderr, "Failed to convert sound sample. Error: the converter refused the block\n");
        Report("outData error");
        continue;
      }
      if (written <= 0) continue;  // the converter holds the first few samples back
      out = block_.data();
      length = written;
    }
    DWORD flags = silent ? kSilentFlag : 0;
    // Played as the last of its bytes was; what the converter holds back (a fraction of a
    // millisecond) is not counted.
    const int64_t playedUs =
        pendingEndUs_ - static_cast<int64_t>(pending_.size() - (at + n)) * kMicrosPerSecond /
                            static_cast<int64_t>(streamFormat_.nAvgBytesPerSec);
    if (notify_) notify_->OnAudioDataAt(&kBlockFormat, out, &length, &flags, playedUs);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(whole));
}
