// The analytics kit's queue hand-over and its sending thread. RecordEvent runs on any thread and
// only touches the hand-over queue under mutex_; the sending thread alone touches the store and
// the transport (Stop may cancel the transport from the owner's thread).
#include "platform/analytics/AnalyticsKit.h"

#include <cpprest/json.h>
#include <cpprest/uri.h>

#include <algorithm>
#include <ctime>

#include "platform/analytics/AnalyticsStore.h"
#include "platform/log/PlatformLog.h"
#include "platform/text/TextEncoding.h"

namespace {

// Sent as sdk_name and sdk_version in every request's common parameters.
constexpr const char* kSdkName = "castora-analytics";
constexpr const char* kSdkVersion = "1.0";

using SteadyClock = std::chrono::steady_clock;

// Wall-clock milliseconds since the epoch, used for event times and request timestamps; waits and
// back-off use the steady clock instead, so a change of the system clock does not move them.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Splits a millisecond time into local calendar fields; ms / 1000 truncates, so 1500 ms falls in
// second 1.
std::tm LocalTime(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

// Code page 936 to UTF-8 for the JSON body; text that is not code page 936 is sent empty.
std::string Cp936ToUtf8(const std::string& text) {
  std::wstring wide;
  return Cp936ToWide(text, wide) ? WideToUtf8(wide) : std::string();
}

// Builds one event's JSON object as text; the store keeps it as is, and SendOldestEvents later
// joins such bodies into the "events" array.
std::string EventJson(const std::string& key, const std::map<std::string, std::string>& seg,
                      int count, int64_t timeMs) {
  web::json::value segmentation = web::json::value::object();
  for (const auto& [k, v] : seg)
    segmentation[Cp936ToUtf8(k)] = web::json::value::string(Cp936ToUtf8(v));
  // hour and dow come from the event's own time, not the send time, so an event stored while
  // offline keeps the hour it happened.
  std::tm tm = LocalTime(timeMs);
  web::json::value event = web::json::value::object();
  event["key"] = web::json::value::string(Cp936ToUtf8(key));
  event["count"] = web::json::value::number(count);
  event["segmentation"] = segmentation;
  event["timestamp"] = web::json::value::number(timeMs);
  event["hour"] = web::json::value::number(tm.tm_hour);
  event["dow"] = web::json::value::number(tm.tm_wday);
  return event.serialize();
}

// Each parameter starts with "&" so it can follow CommonParams, which begins with app_key and no
// separator; the value is percent-encoded, so a JSON block goes out as one parameter.
std::string Param(const char* name, const std::string& value) {
  return std::string("&") + name + "=" + web::uri::encode_data_string(value);
}

}  // namespace

AnalyticsKit::AnalyticsKit() = default;

// Stop joins the thread; a still-joinable std::thread would otherwise end the program when
// destroyed.
AnalyticsKit::~AnalyticsKit() { Stop(kDefaultStopGrace); }

// Each setter is ignored once Start has succeeded, since the sending thread reads these fields
// without the lock.
void AnalyticsKit::SetPath(const std::string& utf8Path) {
  std::lock_guard lock(mutex_);
  if (!started_) path_ = utf8Path;
}

void AnalyticsKit::SetMetrics(const AnalyticsMetrics& metrics) {
  std::lock_guard lock(mutex_);
  if (!started_) metrics_ = metrics;
}

void AnalyticsKit::SetTransport(std::unique_ptr<IAnalyticsTransport> transport) {
  std::lock_guard lock(mutex_);
  if (!started_) transport_ = std::move(transport);
}

void AnalyticsKit::SetTiming(const Timing& timing) {
  std::lock_guard lock(mutex_);
  if (!started_) timing_ = timing;
}

void AnalyticsKit::SetMaxRows(size_t maxRows) {
  std::lock_guard lock(mutex_);
  if (!started_) maxRows_ = maxRows;
}

bool AnalyticsKit::Start(const std::string& appKey, const std::string& serverUrl, int port) {
  std::lock_guard lock(mutex_);
  // After Stop, Start fails even if the kit never started, so a stopped kit never gets a thread
  // again.
  if (stopping_) return false;
  if (started_) return true;
  if (appKey.empty() || port < 1 || port > 65535) return false;
  try {
    std::string url =
        serverUrl.find("://") == std::string::npos ? "http://" + serverUrl : serverUrl;
    web::uri_builder builder{web::uri(url)};
    std::string scheme = builder.scheme();
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((scheme != "http" && scheme != "https") || builder.host().empty()) return false;
    builder.set_scheme(scheme).set_port(port).set_path("/i").set_query("").set_fragment("");
    endpoint_ = builder.to_string();
  } catch (const std::exception& e) {
    PLATFORM_LOG_INFO("AnalyticsKit::Start", "bad server address: %s", e.what());
    return false;
  }
  appKey_ = appKey;
  // A transport set earlier is kept, so a caller can supply its own.
  if (!transport_) transport_ = MakeHttpAnalyticsTransport();
  started_ = true;
  // Started last and under the lock, once every setting the thread reads is in place.
  thread_ = std::thread(&AnalyticsKit::Run, this);
  return true;
}

void AnalyticsKit::RecordEvent(const std::string& key,
                               const std::map<std::string, std::string>& segmentation, int count) {
  // Built outside the lock so copying the key and map holds up no one; the time is taken when the
  // event is recorded.
  PendingEvent event{key, segmentation, count, NowMs()};
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    // With 1000 queued, a new event pushes out the oldest; droppedPending_ counts it for
    // PersistPending's log line.
    if (pending_.size() >= kMaxPendingEvents) {
      pending_.pop_front();
      ++droppedPending_;
    }
    pending_.push_back(std::move(event));
  }
  wake_.notify_all();
}

void AnalyticsKit::Stop(std::chrono::milliseconds grace) {
  std::unique_lock lock(mutex_);
  // stopping_ is set even when the kit never started, so later Start and RecordEvent calls are
  // refused; only the first Stop waits and joins.
  bool wasStopping = stopping_;
  stopping_ = true;
  if (wasStopping || !started_) return;
  // The sending thread reads this deadline after leaving its loop to bound its final sends; here
  // it bounds the wait for finished_.
  flushDeadline_ = SteadyClock::now() + grace;
  wake_.notify_all();
  bool done = wake_.wait_until(lock, flushDeadline_, [this] { return finished_; });
  lock.unlock();
  // Past the grace period a request may hang on a stalled server: end it so the join is prompt.
  if (!done) transport_->Cancel();
  thread_.join();
}

// tz is the local offset in minutes east of UTC: tm_gmtoff of 28800 s gives 480.
std::string AnalyticsKit::CommonParams(int64_t timeMs) const {
  std::tm tm = LocalTime(timeMs);
  return "app_key=" + web::uri::encode_data_string(appKey_) + Param("device_id", deviceId_) +
         Param("timestamp", std::to_string(timeMs)) + Param("hour", std::to_string(tm.tm_hour)) +
         Param("dow", std::to_string(tm.tm_wday)) + Param("tz", std::to_string(tm.tm_gmtoff / 60)) +
         Param("sdk_name", kSdkName) + Param("sdk_version", kSdkVersion);
}

std::string AnalyticsKit::BeginSessionParams() const {
  web::json::value metrics = web::json::value::object();
  metrics["_os"] = web::json::value::string(metrics_.os);
  metrics["_os_version"] = web::json::value::string(metrics_.osVersion);
  metrics["_device"] = web::json::value::string(metrics_.device);
  metrics["_resolution"] = web::json::value::string(metrics_.resolution);
  metrics["_carrier"] = web::json::value::string(metrics_.carrier);
  metrics["_app_version"] = web::json::value::string(metrics_.appVersion);
  return Param("begin_session", "1") + Param("metrics", metrics.serialize());
}

bool AnalyticsKit::Send(const std::string& params) {
  // Each request carries the send time; each event keeps its own timestamp inside its body.
  int status = transport_->Post(endpoint_, CommonParams(NowMs()) + params);
  return status >= 200 && status < 300;
}

// Takes up to 50 rows and deletes through the last one's id only after a 2xx reply, so a failed
// send leaves them to go again; bodies A and B give events=[A,B].
bool AnalyticsKit::SendOldestEvents(AnalyticsStore& store) {
  std::vector<AnalyticsStore::Row> rows = store.Oldest(kMaxEventsPerRequest);
  if (rows.empty()) return true;
  std::string events = "[";
  // events.size() > 1 tells whether a body is already in, since the string starts as "[".
  for (const auto& row : rows) events += (events.size() > 1 ? "," : "") + row.body;
  if (!Send(Param("events", events + "]"))) return false;
  store.DeleteThrough(rows.back().id);
  return true;
}

// Swaps the whole queue out under the lock so JSON building and the disk write run without it.
void AnalyticsKit::PersistPending(AnalyticsStore& store) {
  std::deque<PendingEvent> events;
  size_t droppedPending = 0;
  {
    std::lock_guard lock(mutex_);
    events.swap(pending_);
    std::swap(droppedPending, droppedPending_);
  }
  if (events.empty()) return;
  std::vector<std::string> bodies;
  bodies.reserve(events.size());
  for (const PendingEvent& e : events) {
    bodies.push_back(EventJson(e.key, e.segmentation, e.count, e.timeMs));
  }
  // The queue's drop count and what store.Append returns are logged together as one total.
  size_t dropped = droppedPending + store.Append(bodies, NowMs());
  if (dropped > 0) {
    PLATFORM_LOG_INFO("AnalyticsKit::PersistPending", "queue full: %zu oldest events dropped",
                      dropped);
  }
}

void AnalyticsKit::Run() {
  // The store lives on this thread alone, so it needs no lock.
  AnalyticsStore store(maxRows_);
  if (!path_.empty()) store.Open(path_);
  deviceId_ = store.DeviceId();

  bool sessionOpen = false;
  auto lastPing = SteadyClock::now();
  auto retryAt = SteadyClock::now();
  auto backoff = timing_.retryFirst;
  auto seconds = [](SteadyClock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };

  for (;;) {
    PersistPending(store);
    bool haveRows = store.Count() > 0;
    // The session begins before anything else; rows go as soon as the back-off allows; an idle
    // kit wakes only for the session ping.
    auto next =
        std::max(retryAt, !sessionOpen || haveRows ? retryAt : lastPing + timing_.sessionPing);
    {
      std::unique_lock lock(mutex_);
      wake_.wait_until(lock, next, [this] { return stopping_ || !pending_.empty(); });
      if (stopping_) break;
      // Woken early by new events: store them and look again. A steady stream of events must
      // not keep the queue from being sent, so once the time has come it is sent regardless.
      if (SteadyClock::now() < next) continue;
    }
    auto now = SteadyClock::now();
    bool ok;
    if (!sessionOpen) {
      // Nothing else is sent until a session begins; a failed begin waits out the back-off like
      // any other send.
      ok = sessionOpen = Send(BeginSessionParams());
      if (ok) lastPing = now;
    } else if (now - lastPing >= timing_.sessionPing) {
      ok = Send(Param("session_duration", seconds(now - lastPing)));
      if (ok) lastPing = now;
    } else {
      ok = SendOldestEvents(store);
    }
    if (ok) {
      backoff = timing_.retryFirst;
    } else {
      // With default timing the waits run 5, 10, 20, 40, 80, 160, then 300 s each; any success
      // resets to the first.
      retryAt = SteadyClock::now() + backoff;
      backoff = std::min(backoff * 2, timing_.retryMax);
    }
  }

  // Stopping: store what is left, send what the grace period allows, end the session.
  PersistPending(store);
  SteadyClock::time_point deadline;
  {
    std::lock_guard lock(mutex_);
    deadline = flushDeadline_;
  }
  bool ok = true;
  if (!sessionOpen && SteadyClock::now() < deadline) {
    ok = sessionOpen = Send(BeginSessionParams());
    lastPing = SteadyClock::now();
  }
  while (ok && SteadyClock::now() < deadline && store.Count() > 0) ok = SendOldestEvents(store);
  // end_session goes only if every earlier send succeeded.
  if (ok && sessionOpen && SteadyClock::now() < deadline) {
    Send(Param("end_session", "1") +
         Param("session_duration", seconds(SteadyClock::now() - lastPing)));
  }
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so Stop's wait predicate sees it before the notify wakes Stop.
    finished_ = true;
  }
  wake_.notify_all();
}
