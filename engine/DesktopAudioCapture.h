// CDesktopAudioCapture: records what the computer plays (the monitor of a PulseAudio sink: the
// default one, which it follows from sink to sink as the sound server changes it, unless another
// was selected), brings it to the engine's 44100 Hz, 2 channels, 16 bit with the AcmConverter, and
// hands it to an IDesktopAudioCaptureNotify listener. It keeps "loopback-capture.wav" in the
// current folder: the format of the last run and the frames it captured.
// Threads: the host thread creates, starts, stops and releases it and lists and selects devices.
// The PulseAudio mainloop thread only queues what the server hands out and notes its changes; the
// capture's own loopback thread converts and delivers it, and moves to another sink, so the
// listener never holds up the mainloop. The listener hears OnAudioData, OnGetAudioFormat and
// OnDeviceChanged on the loopback thread, OnStop on the host thread and OnError on both.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/AcmConverter.h"
#include "engine/IDesktopAudioCapture.h"
#include "engine/LoopbackWavFile.h"
#include "platform/wintypes.h"

namespace pulse {
class Context;
class RecordStream;
struct SinkInfo;
}  // namespace pulse

// Turns a mix format into the 16-bit integer format it is captured in: IEEE float becomes PCM,
// an extensible float or integer format becomes extensible PCM with 16 valid bits; the block
// align and byte rate follow. False, with the text to report, for any other format.
bool CoerceMixFormat(WAVEFORMATEXTENSIBLE* format, std::string* error);

// The sound the server handed out that the loopback thread has not taken yet. Bounded: a block
// that would overfill it is dropped in whole frames, so every later byte keeps its place within
// its frame. Lost sound (a hole in the stream) is kept as silence, so the sound keeps its time.
// Not locked itself: its owner guards it.
class LoopbackInbox {
 public:
  // Empties the inbox for a run whose frames have frameBytes bytes.
  void Reset(size_t limitBytes, size_t frameBytes);
  // Adds bytes of sound; null data stands for bytes of lost sound.
  void Put(const uint8_t* data, size_t bytes);
  // Moves everything to the end of out. Returns how many of those bytes stand for lost sound.
  size_t TakeInto(std::vector<uint8_t>* out);
  bool Empty() const { return bytes_.empty(); }
  // Bytes dropped since the last Reset because the inbox was full.
  uint64_t Dropped() const { return dropped_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t holes_ = 0;  // bytes of bytes_ that stand for lost sound
  size_t limit_ = 0;
  size_t frame_ = 1;
  uint64_t dropped_ = 0;
};

class CDesktopAudioCapture : public IDesktopAudioCapture {
 public:
  // The export's body: null when there is no sound server or it plays to no sink.
  static IDesktopAudioCapture* Create(IDesktopAudioCaptureNotify* notify);

  int EnumerateDevices(std::vector<std::wstring>* names) override;
  int SelectDevice(const wchar_t* name) override;
  int Start() override;
  int Stop() override;
  // Stops a run that is still going (joining its thread) and destroys the object.
  void Release() override;

  static constexpr const char* kWavFileName = "loopback-capture.wav";

  // Results.
  static constexpr int kDeviceNotFound = 204;       // SelectDevice: unknown or ambiguous name
  static constexpr int kAlreadyStarted = -82;       // Start
  static constexpr int kThreadNotCreated = -118;    // Start
  static constexpr int kEndedBeforeCapture = -134;  // Start: the run failed before capturing
  static constexpr int kNotRunning = -164;          // Stop without a run
  static constexpr int kRunFailed = -178;           // Stop: the run had ended with a failure

  // The capture asks the server for blocks of this long: an idle sink's monitor otherwise hands
  // over a second or two at once, which arrives in the mixer as a burst after a silence.
  static constexpr int kFragmentMs = 20;
  // What the server, and then the queue to the loopback thread, may hold for the capture: a
  // burst of the server's (see above) must fit whole. Beyond it the newest sound is dropped.
  static constexpr int kBufferSeconds = 4;
  // Sound is converted and delivered in blocks of at most this much of the sink's sound, so that
  // a burst reaches the mixer's ring as blocks it can take, and the conversion buffer is fixed.
  static constexpr int kBlockMs = 100;
  // The loopback thread wakes for sound, for Stop and for the end of the stream; this only bounds
  // a wait in which none came (each wake counts as a pass).
  static constexpr int kPassMs = 200;
  // While no output device is captured, it is looked for this often besides when the server tells
  // of a change (a failed look costs a device listing).
  static constexpr int kLookAgainMs = 1000;
  // The sink the sound server makes when no output device is left: it plays nowhere.
  static constexpr const char* kNoDeviceSink = "auto_null";

 private:
  explicit CDesktopAudioCapture(IDesktopAudioCaptureNotify* notify);
  ~CDesktopAudioCapture() override;

  // Connects to the server when not connected, while no run uses the connection.
  bool Connect();
  // Lists the sinks with their friendly names; false (reported) when the server does not answer.
  bool ListSinks(std::vector<pulse::SinkInfo>* sinks, HRESULT* hr);

  // The loopback thread: one run on the sink, then the run's result. A run that follows the
  // default output device moves to each new one, and waits while there is none.
  void ThreadMain(std::string sink, bool follow);
  HRESULT Run(const std::string& sinkName, bool follow);
  // The sink of that server name, with a format; false when the server does not have it.
  bool FindSink(const std::string& name, pulse::SinkInfo* out);
  // The loopback thread: a started stream on the sink's monitor, with the formats, the inbox and
  // the converter set up for it (first: the run's first, which the listener and the file hear of);
  // null, reported, when it cannot be opened.
  std::unique_ptr<pulse::RecordStream> OpenStream(const pulse::SinkInfo& sink, bool first);
  // The server name of the output device the sound server plays to; false when it has none (or
  // did not answer: answered, when given, tells which).
  bool DefaultDevice(std::string* sink, bool* answered);
  // The loopback thread, when the devices changed or the stream ended: moves *stream to the
  // default output device when that is another than *current (the sink captured; empty for none),
  // and tells the listener.
  void Follow(std::unique_ptr<pulse::RecordStream>* stream, std::string* current, bool ended);
  // Converts and delivers the whole frames of pending_ (the loopback thread).
  void Deliver(bool silent);
  // Queues sound handed out by the server (the mainloop thread; null data is a hole), whose last
  // sample was played at playedUs.
  void Queue(const uint8_t* data, size_t bytes, int64_t playedUs);
  // Signals a running thread to stop and joins it; false when there was none.
  bool EndRun();

  void Report(const std::string& text);

  IDesktopAudioCaptureNotify* const notify_;
  std::unique_ptr<pulse::Context> context_;  // replaced on the host thread only, between runs
  std::string sink_;                         // host thread: the server name of the sink
  bool follow_ = true;    // host thread: no device was selected, the default one is captured
  LoopbackWavFile wav_;   // the loopback thread during a run, the host thread between runs
  bool started_ = false;  // host thread
  std::thread thread_;    // host thread

  enum class RunState { kStarting, kCapturing, kEnded };
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  RunState state_ = RunState::kEnded;
  HRESULT result_ = S_OK;  // the run's result, set as it ends
  bool stop_ = false;
  bool streamEnded_ = false;     // the server ended the stream (device or server gone)
  bool devicesChanged_ = false;  // the server's output devices or its default changed
  LoopbackInbox inbox_;
  int64_t inboxEndUs_ = 0;  // when the inbox's last byte was played (monotonic microseconds)

  // The loopback thread's own, during a run (read by the host thread after the join).
  WAVEFORMATEX streamFormat_{};   // what the server delivers: 16 bit, the sink's rate
  std::vector<uint8_t> pending_;  // taken from the inbox, less than a frame left between passes
  int64_t pendingEndUs_ = 0;      // when pending_'s last byte was played
  std::vector<uint8_t> block_;    // conversion output
  AcmConverter converter_;
  uint32_t frames_ = 0;  // frames captured this run, before conversion
  uint32_t passes_ = 0;
};
