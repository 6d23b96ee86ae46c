// Helpers for the publishing tests: a notify that records status texts, a feeder that pushes
// generated pictures and sound to an encoder facade in real time, and ffprobe readings of FLV
// files. The feeder runs its own thread; everything else is used on the test's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/IVornManager.h"

class IRtmpStreamer;

namespace testsupport {

// Records every status text the engine reports; any thread.
class StatusRecorder : public IVornManagerNotify {
 public:
  bool OnMessage(const char*) override { return true; }
  bool OnStatus(int level, const char* code) override;
  UserInfo* GetUserInfo() override { return nullptr; }
  int Count(const std::string& code);

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> statuses_;
};

// Pushes moving colour bars at `fps` and a 440 Hz stereo tone in 4096-byte blocks, paced by the
// wall clock. Time stamps follow the sound: the block's first sample in milliseconds, and each
// picture carries the time of the sound pushed before it, as the engine's mixer does.
class Feeder {
 public:
  Feeder(IRtmpStreamer* target, int width, int height, int fps);
  ~Feeder() { Stop(); }
  void Start();
  void Stop();
  // Pushes for `duration` on the caller's thread.
  void Run(std::chrono::milliseconds duration);
  // Milliseconds of sound pushed so far.
  int64_t PushedMs() const { return samples_.load() * 1000 / 44100; }
  // Sound blocks pushed so far: one sound packet each once encoded.
  int64_t PushedSoundBlocks() const { return samples_.load() / 1024; }
  int64_t PushedPictures() const { return pictures_.load(); }
  // Picture pushes that the facade refused (-1).
  int RefusedPictures() const { return refused_.load(); }
  // The picture queue's length after the last push: it grows while the sender is held up.
  int QueueLength() const { return queueLength_.load(); }
  // Later pictures carry time stamps shifted by this much (a clock that jumped back).
  void ShiftPictureTime(int64_t ms) { pictureShift_ = ms; }
  // Pictures of random noise instead of bars: what an encoder cannot shrink, so the stream is as
  // large as the bit rate allows. Call before Start.
  void UseNoise();

 private:
  void Loop(std::chrono::steady_clock::time_point until);

  IRtmpStreamer* const target_;
  const int width_, height_, fps_;
  std::atomic<int64_t> samples_{0};
  std::atomic<int64_t> pictures_{0};
  std::atomic<int> refused_{0};
  std::atomic<int> queueLength_{0};
  std::atomic<int64_t> pictureShift_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int frames_ = 0;  // feeder thread
  std::vector<std::vector<uint8_t>> noise_;
};

// Blue-green-red colour bars scrolled sideways by `shift` pixels.
std::vector<uint8_t> ColourBars(int width, int height, int shift);

struct StreamInfo {
  std::string codec, profile;
  int width = 0, height = 0, sampleRate = 0, channels = 0;
};

struct FlvInfo {
  bool ok = false;
  StreamInfo video, audio;
  int streams = 0;
  double duration = 0, startTime = 0;
  std::vector<int64_t> videoDts;  // milliseconds, in file order
  int64_t audioEndMs = 0;         // where the last sound packet ends
  bool firstVideoKey = false;
  std::string decodeErrors;  // what "ffmpeg -v error -i FILE -f null -" printed
};

// Reads a media file with ffprobe and decodes it once with ffmpeg.
FlvInfo ProbeFlv(const std::string& path);

}  // namespace testsupport
