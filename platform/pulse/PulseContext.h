// The one PulseAudio client helper: a connection with its own threaded mainloop, device lists and
// record streams, every wait bounded (device lists are read on the UI thread at start, and a
// stalled server must not hang it). It never spawns a server.
// Threads: the caller's thread makes the calls; stream and failure callbacks run on the
// mainloop thread with the mainloop lock held, and must neither block nor call back in here.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pulse {

// Device lists are read at program start on the UI thread: with no server they come back empty
// after this long.
constexpr int kDefaultTimeoutMs = 2000;

struct SourceInfo {
  uint32_t index = 0;
  std::string name;         // what a stream connects to
  std::string description;  // what people see (UTF-8)
  bool isMonitor = false;   // the monitor of a sink (its playback), not an input
  uint32_t rate = 0;
  uint8_t channels = 0;
};

struct SinkInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  std::string monitorSource;  // the source that records what the sink plays
  uint32_t rate = 0;
  uint8_t channels = 0;
  pa_sample_format_t format = PA_SAMPLE_INVALID;
};

// The name a device is shown and found by: its description, else its server name, so that no
// device is ever listed (and looked up) under an empty name, which would match everything.
inline std::string FriendlyName(const std::string& description, const std::string& name) {
  return description.empty() ? name : description;
}

struct MainloopFree {
  void operator()(pa_threaded_mainloop* m) const { pa_threaded_mainloop_free(m); }
};
struct ContextUnref {
  void operator()(pa_context* c) const { pa_context_unref(c); }
};
struct OperationUnref {
  void operator()(pa_operation* o) const { pa_operation_unref(o); }
};
using OperationPtr = std::unique_ptr<pa_operation, OperationUnref>;

class Context {
 public:
  // Connects to the server the environment names (PULSE_SERVER or the user's default). Null,
  // with a reason in error, when there is none or it does not answer within timeoutMs.
  static std::unique_ptr<Context> Connect(const std::string& appName, int timeoutMs,
                                          std::string* error);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Sources in index order. False when the server did not answer in time.
  bool ListSources(std::vector<SourceInfo>* out, int timeoutMs);
  bool ListSinks(std::vector<SinkInfo>* out, int timeoutMs);
  // The server name of the sink that plays by default. False when the server did not answer in
  // time or has no default sink.
  bool DefaultSinkName(std::string* out, int timeoutMs);

  // Mutes or unmutes a source by name; false when the server refused or did not answer in time.
  bool SetSourceMute(const std::string& name, bool mute, int timeoutMs);
  // Sets every channel of a source to percent of its nominal volume (0 to 100).
  bool SetSourceVolume(const std::string& name, int percent, uint8_t channels, int timeoutMs);

  // Called on the mainloop thread when the connection fails or the server goes away.
  void SetFailureCallback(std::function<void()> onFailure);

  // From now on onChange hears of every change the server tells of its facilities in mask (a sink
  // or source that comes, goes or changes; PA_SUBSCRIPTION_MASK_SERVER: a new default), on the
  // mainloop thread (see above); an empty onChange or mask stops it. False when the server refused
  // or did not answer in time (onChange then hears nothing).
  bool WatchChanges(pa_subscription_mask_t mask, std::function<void()> onChange, int timeoutMs);

  // The mainloop lock, for code that drives streams of this context.
  class Lock {
   public:
    explicit Lock(Context& c) : m_(c.mainloop_.get()) { pa_threaded_mainloop_lock(m_); }
    ~Lock() { pa_threaded_mainloop_unlock(m_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* m_;
  };
  // With the lock held: waits until done() or the deadline; returns done().
  bool WaitLocked(const std::function<bool()>& done,
                  std::chrono::steady_clock::time_point deadline);
  // Wakes WaitLocked (from callbacks).
  void Signal();
  pa_context* Raw() const { return context_.get(); }
  bool Ready() const;

 private:
  Context() = default;
  static void OnContextState(pa_context* c, void* self);
  // Waits for an operation; cancels it when it outlives the deadline.
  bool WaitOperation(pa_operation* op, const bool* done, int timeoutMs);
  // Starts an operation that reports success (with the lock held) and waits for its answer.
  bool RunSuccessOperation(
      const std::function<pa_operation*(pa_context_success_cb_t, void*)>& start, int timeoutMs);

  std::unique_ptr<pa_threaded_mainloop, MainloopFree> mainloop_;
  std::unique_ptr<pa_context, ContextUnref> context_;
  bool started_ = false;
  std::function<void()> onFailure_;  // read on the mainloop thread under its lock
  std::function<void()> onChange_;   // likewise
};

class RecordStream {
 public:
  struct Options {
    std::string device;  // source name
    pa_sample_spec spec{};
    pa_channel_map channelMap{};  // no channels: the server's default order for spec
    uint32_t fragmentBytes = static_cast<uint32_t>(-1);
    uint32_t maxBytes = static_cast<uint32_t>(-1);
    // The device is a sink's monitor: it hands on what the sink plays somewhat before it is
    // heard, so only the server's timing tells when that is. Any other source's sound was
    // captured before it arrived.
    bool monitor = false;
  };
  // Data as the server hands it out; data is null for a hole of that many bytes (lost data).
  // capturedUs: when the chunk's last sample was captured (a monitor's: played), in microseconds
  // on the monotonic clock (std::chrono::steady_clock), from the server's timing for the stream;
  // it may lie ahead of now for a monitor, never for another source. The arrival instant only
  // when the server refused to tell its timing.
  using DataCallback = std::function<void(const uint8_t* data, size_t bytes, int64_t capturedUs)>;
  // The stream failed (device gone, server gone): true for a failure, false when the server ended
  // the stream.
  using EndCallback = std::function<void(bool failed)>;

  // Connects a corked record stream to the device and waits until it is ready. The stream never
  // moves to another device: losing the device ends it.
  static std::unique_ptr<RecordStream> Open(Context& context, const Options& options,
                                            DataCallback onData, EndCallback onEnd, int timeoutMs,
                                            std::string* error);
  // Disconnects under the mainloop lock: no callback runs once the destructor has returned.
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Pauses (true) or resumes (false) capture; waits for the server's answer. Once resumed, sound
  // is handed on from the server's first timing taken after the resume once the stream has
  // delivered sound: the timing the server kept while the stream waited corked (or while another
  // client changed the sink's latency), and one taken while a sink still settles its latency for
  // this reader, say nothing of the sound to come.
  bool Cork(bool cork, int timeoutMs);
  pa_sample_spec Spec() const { return spec_; }

 private:
  explicit RecordStream(Context& c) : context_(c) {}
  void CloseLocked();
  static void OnState(pa_stream* s, void* self);
  static void OnRead(pa_stream* s, size_t bytes, void* self);
  // The server's timing was renewed (its periodic updates), or the one asked for at a resume came.
  static void OnTiming(pa_stream* s, void* self);
  // The timing asked for at a resume, or for the stream's first sound, came.
  static void OnAskedTiming(pa_stream* s, int success, void* self);
  // With the lock held: asks the server for its timing, unless that is under way.
  void AskTimingLocked();
  // With the lock held: hands on what the stream holds, each chunk with its capture instant.
  void DrainLocked();
  // With the lock held: when the stream's byte 0 was captured, from the server's latest timing.
  void TakeTimingLocked();

  Context& context_;
  pa_stream* stream_ = nullptr;  // owned; disconnected and unreferenced in the destructor
  pa_sample_spec spec_{};
  bool monitor_ = false;
  // Under the mainloop lock.
  bool ended_ = false;
  bool resumed_ = false;  // a timing asked for since the last resume came
  bool timed_ = false;    // a timing of the stream's sound came since then: sound is handed on
  bool haveOrigin_ = false;
  int64_t originUs_ = 0;      // monotonic instant at which the stream's byte 0 was captured
  OperationPtr askedTiming_;  // the timing asked for last, while under way
  DataCallback onData_;
  EndCallback onEnd_;
};

}  // namespace pulse
