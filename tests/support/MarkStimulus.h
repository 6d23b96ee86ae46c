// Marks that show whether a recording keeps pictures and sound in step: once a period the desktop
// of a test display turns white for a while, and a beep starts at the same instant in sound that is
// written in real time (into a pipe source's FIFO, or a player's standard input). A thread of its
// own paces both; the instants it met are read once it has stopped. MonitorOnsets finds when beeps
// reached a sink's monitor, that is when they were played.
// Threads: the owner calls Start, Stop and the readers; the marks' thread flashes and makes the
// sound, which a writer thread of its own hands on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Times on the steady clock, in seconds.
double SteadySeconds();

class MarkStimulus {
 public:
  struct Options {
    std::string display;  // whose root window flashes
    int soundFd = -1;     // written, not owned: 16-bit mono samples at `rate`
    int rate = 48000;
    uint32_t darkRgb = 0x202020;  // the desktop between flashes
    double periodSeconds = 1.0;   // from one mark to the next
    double flashSeconds = 0.2;
    double beepSeconds = 0.1;
    double beepHz = 1000;
    double leadInSeconds = 0.5;  // silence and a dark desktop before the first mark
    // Sound is handed on in blocks this long, each at the instant its first sample stands for (a
    // player writes 20 ms blocks); every mark, flash end and beep end falls on a block's start.
    double blockSeconds = 0.005;
    // Between beeps the sound is noise of this amplitude (a microphone hearing a quiet room), or
    // silence at 0.
    int noise = 0;
  };
  // When a mark was made: the desktop turned white (halfway between asking the server and its
  // answer), and the instant the beep's first sample stands for (when the thread is on time, when
  // it was written).
  struct Mark {
    double flashAt = 0, beepAt = 0;
    double flashWithin = 0;  // how far the flash may lie from flashAt: half the server's answer
  };

  MarkStimulus();
  ~MarkStimulus();
  MarkStimulus(const MarkStimulus&) = delete;
  MarkStimulus& operator=(const MarkStimulus&) = delete;

  bool Start(const Options& options);
  void Stop();
  std::vector<Mark> Marks();

 private:
  void Run(uint32_t root, double start);
  // Writes the blocks Run queues: a reader that falls behind (a player's full pipe) holds up the
  // sound, never the flashes.
  void Write();

  Options options_;
  struct Display;
  std::unique_ptr<Display> display_;
  std::thread thread_, writer_;
  std::mutex mu_;
  std::condition_variable queued_;
  bool stop_ = false;                        // guarded by mu_
  std::vector<Mark> marks_;                  // guarded by mu_
  std::deque<std::vector<int16_t>> blocks_;  // guarded by mu_
};

// Listens to a sink's monitor (through the sound server the environment names) and notes when
// each beep began there: the first loud sample after a stretch of quiet, placed on the steady
// clock by its place in the monitor's sound, which the promptest block of the run ties to the
// clock. Blocks are asked for small, so the monitor hands them on within a few milliseconds.
class MonitorOnsets {
 public:
  MonitorOnsets();
  ~MonitorOnsets();
  MonitorOnsets(const MonitorOnsets&) = delete;
  MonitorOnsets& operator=(const MonitorOnsets&) = delete;

  // Start may run on another thread than Onsets (a device that comes while live is listened to
  // from then on).
  bool Start(const std::string& monitorSource, std::string* error);
  void Stop();
  std::vector<double> Onsets();

 private:
  struct Listener;
  std::mutex mu_;
  std::unique_ptr<Listener> listener_;  // guarded by mu_
};

}  // namespace testsupport
