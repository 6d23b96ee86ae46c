// castora-bench-mix: the engine's sound mixing alone, on a virtual clock, for instruction counts
// (valgrind --tool=callgrind build/bench/castora-bench-mix). A microphone and the desktop sound
// hand over 20 ms blocks of a tone, each on its own clock, and the screen takes a picture stamp
// every 33 ms; the mixer's frames go nowhere. Single-threaded: no real time passes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/SoundMixer.h"

namespace {

struct Options {
  double seconds = 60;
  bool desktop = true;
  double micPpm = 100, desktopPpm = -100;  // each device's clock against the machine's
};

// One device on its own clock: block k is complete once its last sample was captured.
class Device {
 public:
  static constexpr int kBlockSamples = 882;  // 20 ms at 44100 Hz
  // The tone is made once, a second of it (whole periods of hz), and handed over from there.
  Device(SoundMixer::Input input, double ppm, int hz) : input_(input), ppm_(ppm) {
    block_.resize(kBlockSamples * 2);
    tone_.resize(44100);
    for (size_t i = 0; i < tone_.size(); ++i) {
      tone_[i] =
          static_cast<int16_t>(8000 * std::sin(2 * M_PI * hz * static_cast<double>(i) / 44100));
    }
  }
  void DeliverUntil(SoundMixer& mixer, uint64_t nowMs) {
    for (;;) {
      const double doneMs =
          static_cast<double>(next_ + 1) * kBlockSamples * 1000.0 / 44100.0 / (1 + ppm_ * 1e-6);
      if (doneMs > static_cast<double>(nowMs)) return;
      for (int i = 0; i < kBlockSamples; ++i) {
        block_[2 * i] = block_[2 * i + 1] = tone_[at_];
        at_ = at_ + 1 < tone_.size() ? at_ + 1 : 0;
      }
      mixer.Deliver(input_, reinterpret_cast<const uint8_t*>(block_.data()),
                    static_cast<int>(block_.size() * 2), nowMs);
      ++next_;
    }
  }

 private:
  SoundMixer::Input input_;
  double ppm_;
  std::vector<int16_t> block_, tone_;
  size_t at_ = 0;
  int64_t next_ = 0;
};

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-desktop") {
      o->desktop = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const double value = std::atof(argv[++i]);
    if (arg == "--seconds") {
      o->seconds = value;
    } else if (arg == "--mic-ppm") {
      o->micPpm = value;
    } else if (arg == "--desktop-ppm") {
      o->desktopPpm = value;
    } else {
      return false;
    }
  }
  return o->seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: castora-bench-mix [--seconds S] [--mic-ppm P] [--desktop-ppm P] "
                 "[--no-desktop]\n");
    return 2;
  }
  SoundMixer mixer;
  mixer.ResetClock();
  mixer.ResetInputs();
  Device mic(SoundMixer::kMicrophone, o.micPpm, 440);
  Device desktop(SoundMixer::kDesktop, o.desktopPpm, 1000);
  constexpr uint64_t kPictureMs = 33;
  const auto endMs = static_cast<uint64_t>(o.seconds * 1000);
  uint64_t nextPass = 0;
  int64_t lastStamp = 0;
  mixer.Begin(0);
  for (uint64_t t = 0; t <= endMs; ++t) {
    mic.DeliverUntil(mixer, t);
    if (o.desktop) desktop.DeliverUntil(mixer, t);
    while (nextPass <= t) nextPass = std::max(nextPass, mixer.Pass(t, nullptr));
    if (t % kPictureMs == 0) lastStamp = mixer.LivePictureStamp(t);
  }
  std::printf("%.0f s mixed: clock %lld ms, last picture %lld ms\n", o.seconds,
              static_cast<long long>(mixer.Clock()), static_cast<long long>(lastStamp));
  return 0;
}
