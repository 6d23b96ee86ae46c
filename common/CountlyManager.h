// The analytics wrapper: owns the process's analytics kit, hands it the event store, the device
// metrics and the server settings, and adds the account's identity to every event. RecordEvent
// may be called from any thread (UI, task pool, engine threads); Start and Stop come from the UI
// thread, Start before any other thread records and Stop at shutdown after the last event.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class AnalyticsKit;
struct AppConfig;

class CountlyManager {
 public:
  using Segmentation = std::map<std::string, std::string>;

  // The process's wrapper, created on first use and never destroyed.
  static CountlyManager* GetInstance();

  CountlyManager();
  ~CountlyManager();  // Stop
  CountlyManager(const CountlyManager&) = delete;
  CountlyManager& operator=(const CountlyManager&) = delete;

  // Starts recording into the store at storePath with the configuration's analytics server. "" when
  // recording is on, else why it is off for good: "COUNTLY_KEY empty", "COUNTLY_URL empty",
  // "COUNTLY_PORT empty" (also for a port outside 1..65535) or "COUNTLY_URL invalid". Takes the
  // identity of the process's account record, so call it on the thread that owns that record.
  std::wstring Start(const std::wstring& storePath, const AppConfig* config);
  // Sends what the kit can within a short grace period and stops its thread; later events are
  // dropped. Safe to call twice, and without Start.
  void Stop();

  // Each event carries "_uin_" and "_usr_" of the account (replacing the caller's entries of those
  // names) and, with a message, "_msg_". Texts are code page 936; a wide message is converted.
  // Does nothing while recording is off.
  void RecordEvent(const std::string& key, int32_t count);
  void RecordEvent(const std::string& key, const std::string& message, int32_t count);
  void RecordEvent(const std::string& key, const std::wstring& message, int32_t count);
  void RecordEvent(const std::string& key, const Segmentation& segmentation, int32_t count);
  void RecordEvent(const std::string& key, const std::string& message,
                   const Segmentation& segmentation, int32_t count);
  void RecordEvent(const std::string& key, const std::wstring& message,
                   const Segmentation& segmentation, int32_t count);

 private:
  void Record(const std::string& key, Segmentation segmentation, const std::string* message,
              int32_t count);

  std::mutex lifeMutex_;                        // serialises Start and Stop
  std::unique_ptr<AnalyticsKit> kit_;           // made by the first Start, kept until destruction
  std::atomic<AnalyticsKit*> active_{nullptr};  // the kit while recording is on, else null
};
