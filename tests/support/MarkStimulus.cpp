// Flash and beep marks on a test display and sound server, and the beeps' arrival on a monitor.
#include "tests/support/MarkStimulus.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "platform/pulse/PulseContext.h"
#include "tests/support/X11Scene.h"

namespace testsupport {
namespace {

// The beep's amplitude: half of full scale, far above any noise and clear of clipping.
constexpr double kBeepAmplitude = 16384;
constexpr uint32_t kWhite = 0xffffff;
// Ten seconds of sound may wait for a reader that falls behind; beyond that it is dropped, as a
// stalled reader loses sound anyway.
constexpr size_t kMaxQueuedBlocks = 2000;

// A sample this loud after this much quiet starts a beep on the monitor.
constexpr int kLoud = 4000;
constexpr double kQuietBeforeSeconds = 0.3;
// The monitor is read in blocks of 5 ms (mono 16-bit at 48 kHz), so a block arrives within a few
// milliseconds of being played.
constexpr int kMonitorRate = 48000;
constexpr uint32_t kMonitorBlockBytes = kMonitorRate / 200 * 2;
constexpr int kPulseTimeoutMs = 5000;

}  // namespace

double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct MarkStimulus::Display {
  explicit Display(const std::string& name) : scene(name) {}
  X11Scene scene;
};

MarkStimulus::MarkStimulus() = default;
MarkStimulus::~MarkStimulus() { Stop(); }

bool MarkStimulus::Start(const Options& options) {
  Stop();
  options_ = options;
  display_ = std::make_unique<Display>(options.display);
  if (!display_->scene.ok() || options.soundFd < 0 || options.rate <= 0) return false;
  display_->scene.Fill(display_->scene.root(), options.darkRgb);
  {
    std::lock_guard lock(mu_);
    stop_ = false;
    marks_.clear();
  }
  const uint32_t root = display_->scene.root();
  const double start = SteadySeconds();
  thread_ = std::thread([this, root, start] { Run(root, start); });
  writer_ = std::thread([this] { Write(); });
  return true;
}

void MarkStimulus::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    queued_.notify_all();
    thread_.join();
    writer_.join();
  }
}

void MarkStimulus::Write() {
  for (;;) {
    std::vector<int16_t> block;
    {
      std::unique_lock lock(mu_);
      queued_.wait(lock, [this] { return stop_ || !blocks_.empty(); });
      if (stop_) return;
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    const auto* bytes = reinterpret_cast<const char*>(block.data());
    size_t left = block.size() * sizeof(int16_t);
    while (left > 0) {
      const ssize_t n = write(options_.soundFd, bytes, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader went away: the pictures go on
      bytes += n;
      left -= static_cast<size_t>(n);
    }
  }
}

std::vector<MarkStimulus::Mark> MarkStimulus::Marks() {
  std::lock_guard lock(mu_);
  return marks_;
}

void MarkStimulus::Run(uint32_t root, double start) {
  const Options& o = options_;
  const double blockSeconds = o.blockSeconds;
  const int64_t block = std::lround(o.rate * blockSeconds);
  // Every instant lies on a block's start: marks, the ends of flashes and of beeps.
  const auto blocks = [&](double seconds) { return std::llround(seconds / blockSeconds); };
  const int64_t first = blocks(o.leadInSeconds), period = blocks(o.periodSeconds);
  const int64_t flashBlocks = blocks(o.flashSeconds);
  const int64_t beepSamples = std::llround(o.beepSeconds * o.rate);
  std::vector<int16_t> samples(static_cast<size_t>(block));
  X11Scene& scene = display_->scene;
  bool white = false;
  uint32_t noise = 1;
  for (int64_t k = 0;; ++k) {
    {
      std::lock_guard lock(mu_);
      if (stop_) break;
    }
    const int64_t sinceMark = k < first ? -1 : (k - first) % period;
    for (int64_t i = 0; i < block; ++i) {
      const int64_t n = sinceMark * block + i;  // samples since the mark
      int16_t quiet = 0;
      if (o.noise > 0) {
        noise = noise * 1664525u + 1013904223u;
        quiet = static_cast<int16_t>(static_cast<int>(noise >> 16) % (2 * o.noise + 1) - o.noise);
      }
      samples[static_cast<size_t>(i)] =
          sinceMark >= 0 && n < beepSamples
              ? static_cast<int16_t>(std::lround(
                    kBeepAmplitude * std::sin(2 * M_PI * o.beepHz * double(n) / o.rate)))
              : quiet;
    }
    // The block's first sample stands for this instant even when the thread comes late: a
    // microphone's samples keep their place in time however late they are handed on.
    const double due = start + static_cast<double>(k) * blockSeconds;
    std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(due))));
    {
      std::lock_guard lock(mu_);
      if (blocks_.size() < kMaxQueuedBlocks) blocks_.push_back(samples);  // else lost: see there
    }
    queued_.notify_one();
    if (sinceMark == 0) {
      // The server shows the flash somewhere between the request and its answer.
      const double asking = SteadySeconds();
      scene.Fill(root, kWhite);
      const double answered = SteadySeconds();
      white = true;
      std::lock_guard lock(mu_);
      marks_.push_back({(asking + answered) / 2, due, (answered - asking) / 2});
    } else if (white && sinceMark == flashBlocks) {
      scene.Fill(root, o.darkRgb);
      white = false;
    }
  }
  if (white) scene.Fill(root, o.darkRgb);
}

// ---------------------------------------------------------------------------------------------

struct MonitorOnsets::Listener {
  std::unique_ptr<pulse::Context> context;
  std::unique_ptr<pulse::RecordStream> stream;
  std::mutex mu;
  std::vector<int64_t> onsets;  // guarded by mu: sample positions
  double start = INFINITY;      // guarded by mu: when sample 0 was played
  int64_t samples = 0;          // the mainloop thread's: samples received
  int64_t quietSamples = 0;     // the mainloop thread's
};
MonitorOnsets::MonitorOnsets() = default;
MonitorOnsets::~MonitorOnsets() { Stop(); }

bool MonitorOnsets::Start(const std::string& monitorSource, std::string* error) {
  Stop();
  auto listener = std::make_unique<Listener>();
  listener->context = pulse::Context::Connect("Castora test monitor", kPulseTimeoutMs, error);
  if (!listener->context) return false;
  Listener* l = listener.get();
  l->quietSamples = std::llround(kQuietBeforeSeconds * kMonitorRate);  // ready for a first beep
  pulse::RecordStream::Options options;
  options.device = monitorSource;
  options.spec.format = PA_SAMPLE_S16LE;
  options.spec.rate = kMonitorRate;
  options.spec.channels = 1;
  options.fragmentBytes = kMonitorBlockBytes;
  options.maxBytes = kMonitorRate * 2;
  l->stream = pulse::RecordStream::Open(
      *l->context, options,
      [l](const uint8_t* data, size_t bytes, int64_t) {
        // A block cannot arrive before its last sample played; the promptest block of the run
        // tells when the first one did, whatever held up the others.
        const double arrived = SteadySeconds();
        const size_t count = bytes / 2;
        const int64_t quietEnough = std::llround(kQuietBeforeSeconds * kMonitorRate);
        std::lock_guard lock(l->mu);
        for (size_t i = 0; i < count; ++i) {
          const int s =
              data != nullptr ? static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8) : 0;
          if (std::abs(s) < kLoud) {
            ++l->quietSamples;
            continue;
          }
          if (l->quietSamples >= quietEnough) {
            l->onsets.push_back(l->samples + static_cast<int64_t>(i));
          }
          l->quietSamples = 0;
        }
        l->samples += static_cast<int64_t>(count);
        l->start = std::min(l->start, arrived - double(l->samples) / kMonitorRate);
      },
      nullptr, kPulseTimeoutMs, error);
  if (!l->stream || !l->stream->Cork(false, kPulseTimeoutMs)) return false;
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
  return true;
}

void MonitorOnsets::Stop() {
  std::lock_guard lock(mu_);
  if (!listener_) return;
  listener_->stream.reset();
}

std::vector<double> MonitorOnsets::Onsets() {
  std::lock_guard outer(mu_);
  if (!listener_) return {};
  std::lock_guard lock(listener_->mu);
  std::vector<double> onsets;
  for (int64_t at : listener_->onsets) {
    onsets.push_back(listener_->start + double(at) / kMonitorRate);
  }
  return onsets;
}

}  // namespace testsupport
