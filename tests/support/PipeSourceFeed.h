// Feeds a PulseAudio pipe source (16-bit mono) as a device hands over its sound: in real time,
// only what is current (while the source is not read, a block goes into its FIFO only once the one
// before was taken, so no sound waits there to come late), and across the source's module being
// unloaded and loaded again (the FIFO is made anew: the sound meanwhile is lost, as a headset's
// that dropped out). The sound is quiet noise, with a tone, or with what is written to input() in
// real time (the marks'), mixed in.
// Threads: the owner starts and stops it; its own thread writes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace testsupport {

class PipeSourceFeed {
 public:
  struct Options {
    std::string fifo;  // the source's file= path
    int rate = 48000;
    int noise = 300;        // peak of the quiet noise (a beep is read from 12 % of full scale)
    double toneHz = 0;      // 0: no tone
    int toneAmplitude = 0;  // peak of the tone
    // Sound written to input() is handed on as it comes, the noise mixed in; else the feed makes
    // its own 20 ms blocks.
    bool withInput = false;
  };
  PipeSourceFeed() = default;
  ~PipeSourceFeed() { Stop(); }
  PipeSourceFeed(const PipeSourceFeed&) = delete;
  PipeSourceFeed& operator=(const PipeSourceFeed&) = delete;

  bool Start(const Options& options);
  void Stop();
  // Where the sound to hand on is written (16-bit mono at the rate); -1 without withInput.
  int input() const { return inputWrite_; }

 private:
  void Loop();
  // Hands a block on to the FIFO there is now, or drops it (see above).
  void Write(const int16_t* samples, size_t count);

  Options options_;
  int inputRead_ = -1, inputWrite_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // The feed's thread only.
  int fifo_ = -1;
  double taken_ = 0;  // when the source last took sound from the FIFO (steady seconds)
  int left_ = 0;      // what the FIFO held after the last write
  unsigned noise_ = 1;
  double phase_ = 0;
};

}  // namespace testsupport
