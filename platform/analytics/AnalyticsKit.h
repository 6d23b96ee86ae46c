// Our own small analytics kit: events are queued in a SQLite file and sent in order, from the
// kit's one sending thread, to an analytics server's write API ("/i": sessions with device
// metrics, session durations and events). RecordEvent may be called from any thread and never
// waits on the network or the disk; Start and Stop come from the owner's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Device metrics sent with the start of each session (UTF-8 system texts).
struct AnalyticsMetrics {
  std::string os;
  std::string osVersion;
  std::string device;
  std::string resolution;
  std::string carrier;
  std::string appVersion;
};

// How the kit reaches the server. The default speaks HTTP(S) with cpprestsdk.
class IAnalyticsTransport {
 public:
  virtual ~IAnalyticsTransport() = default;
  // POSTs a form-encoded body; returns the HTTP status, or a negative value when no reply came
  // (transport error, time-out, cancelled).
  virtual int Post(const std::string& url, const std::string& formBody) = 0;
  // Called from another thread: ends a Post in flight at once, and every later Post fails.
  virtual void Cancel() = 0;
};
std::unique_ptr<IAnalyticsTransport> MakeHttpAnalyticsTransport();

class AnalyticsKit {
 public:
  struct Timing {
    // The server closes a session it has not heard of for 120 s; a ping every 60 s keeps it open.
    std::chrono::milliseconds sessionPing{std::chrono::seconds(60)};
    // After a failed send: wait, doubling up to the maximum, so an unreachable server costs
    // little and a returning one is found within minutes.
    std::chrono::milliseconds retryFirst{std::chrono::seconds(5)};
    std::chrono::milliseconds retryMax{std::chrono::minutes(5)};
  };
  // "VideoParameter" alone adds 8640 events a day while live and offline; keep about a day.
  static constexpr size_t kDefaultMaxRows = 5000;

  AnalyticsKit();
  ~AnalyticsKit();  // Stop with a short grace
  AnalyticsKit(const AnalyticsKit&) = delete;
  AnalyticsKit& operator=(const AnalyticsKit&) = delete;

  // Settings, before Start.
  void SetPath(const std::string& utf8Path);
  void SetMetrics(const AnalyticsMetrics& metrics);
  void SetTransport(std::unique_ptr<IAnalyticsTransport> transport);
  void SetTiming(const Timing& timing);
  void SetMaxRows(size_t maxRows);

  // Starts the sending thread, which opens the store, begins a session and sends what is queued
  // (also rows left by an earlier run). serverUrl may carry "http://" or "https://" (default
  // http); port must be 1..65535. A second call while running starts nothing and returns true;
  // false for bad settings or after Stop.
  bool Start(const std::string& appKey, const std::string& serverUrl, int port);

  // Queues one event. Key and segmentation are code page 936 text (sent as UTF-8). Any thread;
  // never blocks on the network or the disk. Events after Stop are dropped.
  void RecordEvent(const std::string& key, const std::map<std::string, std::string>& segmentation,
                   int count);

  // Sends what it can and ends the session within the grace period, then cancels a request in
  // flight and joins the thread. What was not sent stays in the store for the next run.
  void Stop(std::chrono::milliseconds grace = kDefaultStopGrace);
  static constexpr std::chrono::milliseconds kDefaultStopGrace{2000};

 private:
  struct PendingEvent {
    std::string key;
    std::map<std::string, std::string> segmentation;
    int count;
    int64_t timeMs;
  };

  void Run();
  void PersistPending(class AnalyticsStore& store);
  bool Send(const std::string& params);  // false on anything but a 2xx reply
  // Sends the oldest stored events in one request and deletes them once the server took them.
  bool SendOldestEvents(class AnalyticsStore& store);
  std::string CommonParams(int64_t timeMs) const;
  std::string BeginSessionParams() const;

  // Bound of the hand-over queue between RecordEvent and the sending thread, which empties it at
  // once; only a stalled disk fills it. When full the oldest event goes.
  static constexpr size_t kMaxPendingEvents = 1000;
  // Events per request: one request per stored event would take hours to drain a day offline.
  static constexpr size_t kMaxEventsPerRequest = 50;

  // Settings: written before Start, read by the sending thread after it.
  std::string path_;
  AnalyticsMetrics metrics_;
  std::unique_ptr<IAnalyticsTransport> transport_;
  Timing timing_;
  size_t maxRows_ = kDefaultMaxRows;
  std::string appKey_;
  std::string endpoint_;
  std::string deviceId_;  // sending thread only

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<PendingEvent> pending_;
  size_t droppedPending_ = 0;
  bool started_ = false;
  bool stopping_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point flushDeadline_;
  std::thread thread_;
};
