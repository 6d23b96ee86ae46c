/*
 * Checks AnalyticsKit against a local DevServer. Each test builds a kit on a SQLite store in a
 * fresh temporary folder, records events, and waits until the server has received them or the
 * store holds them. It then checks their order and encoding, the session begin and end calls, the
 * cap on stored rows, how fast Stop returns and the store's file modes. EventsOf decodes the
 * server's analytics calls and StoredRows reads the store's events table directly, so the tests
 * watch the queue without asking the kit. The last test routes Start's failures to an installed
 * log sink, then to standard error once the sink is removed.
 */
#include "platform/analytics/AnalyticsKit.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/log/PlatformLog.h"
#include "tests/support/TestSupport.h"
#include "tools/devserver/DevServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The longest any WaitUntil here may wait; set high so a loaded machine does not fail a test.
constexpr auto kDeadline = 20s;

// One event as the server received it: its key, its segmentation and its count field.
struct Event {
  std::string key;
  std::map<std::string, std::string> seg;
  int count;
};

// Every event the server accepted, in order of arrival.
std::vector<Event> EventsOf(const DevServer& server) {
  std::vector<Event> out;
  for (const auto& call : server.AnalyticsCalls()) {
    // Calls without an "events" entry, such as the session begin and end, add nothing.
    auto it = call.find("events");
    if (it == call.end()) continue;
    // The entry is JSON array text; the at() lookups throw if an event lacks key, count or
    // segmentation, which fails the test.
    web::json::value events = web::json::value::parse(it->second);
    for (const auto& e : events.as_array()) {
      Event ev{e.at("key").as_string(), {}, e.at("count").as_integer()};
      for (const auto& [k, v] : e.at("segmentation").as_object()) ev.seg[k] = v.as_string();
      out.push_back(ev);
    }
  }
  return out;
}

// Counts rows in the store's events table; 0 when the file or the table does not exist yet, or on
// any other SQLite failure.
size_t StoredRows(const std::string& path) {
  sqlite3* db = nullptr;
  size_t rows = 0;
  // Read-only, so a check made before the kit's first write never creates the store itself.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM events", -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      rows = static_cast<size_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  // SQLite hands back a handle even when opening fails, so it is closed on every path.
  sqlite3_close(db);
  return rows;
}

class AnalyticsKitTest : public ::testing::Test {
 protected:
  // A kit on a store in the temporary folder that retries quickly, so tests need no long waits.
  std::unique_ptr<AnalyticsKit> MakeKit(size_t maxRows = AnalyticsKit::kDefaultMaxRows) {
    auto kit = std::make_unique<AnalyticsKit>();
    kit->SetPath(store_);
    // The six values the first test expects back, in this order, as _os, _os_version, _device,
    // _resolution, _carrier and _app_version.
    kit->SetMetrics({"Debian", "10.22", "Zel", "1920x1080", "Free", "1.0.0.1"});
    AnalyticsKit::Timing timing;
    timing.retryFirst = 20ms;
    timing.retryMax = 100ms;
    kit->SetTiming(timing);
    kit->SetMaxRows(maxRows);
    return kit;
  }

  // Gives "n0", "n1" and so on, which the tests compare position by position to check order.
  static std::string Numbered(int i) { return "n" + std::to_string(i); }

  TempDir tmp_;
  // Declared after tmp_ because its initializer reads tmp_; swapping the two members would read an
  // unbuilt folder.
  std::string store_ = tmp_ / "countly_log.sqlite";
  DevServer server_;
};

TEST_F(AnalyticsKitTest, BeginsTheSessionThenSendsEventsAsUtf8) {
  ASSERT_EQ(server_.Configure(R"({"analytics":{"appKey":"k1"}})"), "");
  ASSERT_EQ(server_.Start(), "");
  auto kit = MakeKit();
  ASSERT_TRUE(kit->Start("k1", "127.0.0.1", server_.port()));
  // A second Start must also return true.
  EXPECT_TRUE(kit->Start("k1", "127.0.0.1", server_.port())) << "a second start is harmless";
  // "直播" in code page 936.
  kit->RecordEvent("PutClick", {{"_msg_", "\xD6\xB1\xB2\xA5"}, {"_uin_", "402"}}, 3);
  // The wait comes before Stop so the event call arrives ahead of the session's end call, which
  // the test expects to be last.
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() == 1; }, kDeadline));
  kit->Stop();

  auto calls = server_.AnalyticsCalls();
  // At least three calls: the session begin, the event, and the session end.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.front().at("begin_session"), "1");
  auto metrics = web::json::value::parse(calls.front().at("metrics"));
  EXPECT_EQ(metrics.at("_os").as_string(), "Debian");
  EXPECT_EQ(metrics.at("_os_version").as_string(), "10.22");
  EXPECT_EQ(metrics.at("_device").as_string(), "Zel");
  EXPECT_EQ(metrics.at("_resolution").as_string(), "1920x1080");
  EXPECT_EQ(metrics.at("_carrier").as_string(), "Free");
  EXPECT_EQ(metrics.at("_app_version").as_string(), "1.0.0.1");
  EXPECT_EQ(calls.back().at("end_session"), "1");
  for (const auto& call : calls) {
    EXPECT_EQ(call.at("app_key"), "k1");
    EXPECT_EQ(call.at("device_id"), calls.front().at("device_id"));
    // The device id is 32 characters and stays the same across the whole session.
    EXPECT_EQ(call.at("device_id").size(), 32u);
  }
  Event e = EventsOf(server_).at(0);
  EXPECT_EQ(e.key, "PutClick");
  EXPECT_EQ(e.count, 3);
  EXPECT_EQ(e.seg.at("_msg_"), "直播");
  // Once the server has taken the event, nothing is left in the store.
  EXPECT_EQ(StoredRows(store_), 0u);
}

TEST_F(AnalyticsKitTest, RefusesBadSettings) {
  struct Case {
    const char* key;
    const char* url;
    int port;
  };
  // In order: an empty app key, port 0, port 65536 (outside 1..65535), a scheme other than http,
  // and http with no host.
  for (const Case& c :
       {Case{"", "127.0.0.1", 80}, Case{"k", "127.0.0.1", 0}, Case{"k", "127.0.0.1", 65536},
        Case{"k", "ftp://host", 21}, Case{"k", "http://", 80}}) {
    SCOPED_TRACE(std::string(c.key) + " " + c.url + " " + std::to_string(c.port));
    AnalyticsKit kit;
    EXPECT_FALSE(kit.Start(c.key, c.url, c.port));
  }
}

TEST_F(AnalyticsKitTest, EventsRecordedWhileTheServerIsDownArriveInOrderOnceItIsUp) {
  // Nothing listens on this port until server_.Start(port) binds it, so every send fails until
  // then.
  int port = testsupport::FreeTcpPort();
  auto kit = MakeKit();
  ASSERT_TRUE(kit->Start("k", "http://127.0.0.1", port));
  for (int i = 0; i < 60; ++i) kit->RecordEvent("E", {{"i", Numbered(i)}}, 1);
  // Nothing listens: the events wait in the store.
  ASSERT_TRUE(WaitUntil([&] { return StoredRows(store_) == 60; }, kDeadline));

  // Then a server that fails every request: nothing is taken as sent.
  server_.SetAnalyticsMode(DevServer::AnalyticsMode::kFail);
  ASSERT_EQ(server_.Start(port), "");
  // Three failed requests show the kit kept trying; the 60 rows must still be there because a
  // failed send removes nothing.
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests().size() >= 3; }, kDeadline));
  EXPECT_EQ(StoredRows(store_), 60u);

  server_.SetAnalyticsMode(DevServer::AnalyticsMode::kAccept);
  for (int i = 60; i < 70; ++i) kit->RecordEvent("E", {{"i", Numbered(i)}}, 1);
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() >= 70; }, kDeadline));
  auto events = EventsOf(server_);
  ASSERT_EQ(events.size(), 70u);
  // All 70 arrive in recording order: the 60 queued while offline come before the 10 recorded
  // later.
  for (int i = 0; i < 70; ++i) EXPECT_EQ(events[i].seg.at("i"), Numbered(i));
  // The first call the server recorded still opens the session, although the earlier attempts
  // failed.
  EXPECT_EQ(server_.AnalyticsCalls().front().count("begin_session"), 1u);
  kit->Stop();
  EXPECT_EQ(StoredRows(store_), 0u);
}

// With a cap of 25 and 200 events, the store keeps numbers 175 to 199 (200 - 25 = 175), and the
// next run sends those in order.
TEST_F(AnalyticsKitTest, TheQueueKeepsTheNewestRowsUpToItsCapAcrossRuns) {
  int port = testsupport::FreeTcpPort();
  {
    auto offline = MakeKit(25);
    ASSERT_TRUE(offline->Start("k", "127.0.0.1", port));
    for (int i = 0; i < 200; ++i) {
      offline->RecordEvent("E", {{"i", Numbered(i)}}, 1);
      if (i % 50 == 0) std::this_thread::sleep_for(5ms);  // several store writes, not one
    }
    // Stop is given a 200 ms grace period, so the rows still pending are written before the kit
    // goes away.
    offline->Stop(200ms);
  }
  EXPECT_EQ(StoredRows(store_), 25u);

  // The next run begins its session, then sends what the last run left.
  ASSERT_EQ(server_.Start(port), "");
  auto kit = MakeKit(25);
  ASSERT_TRUE(kit->Start("k", "127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() >= 25; }, kDeadline));
  kit->Stop();
  auto events = EventsOf(server_);
  ASSERT_EQ(events.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(events[i].seg.at("i"), Numbered(175 + i));
  EXPECT_EQ(server_.AnalyticsCalls().front().count("begin_session"), 1u);
}

TEST_F(AnalyticsKitTest, QuotesAndSqlInValuesAreStoredAndSentUnchanged) {
  // Quotes, percent signs, semicolons, SQL text, URL separators, spaces and backslashes; each is
  // used as the event key and as both the segmentation key and value.
  const std::vector<std::string> values = {
      "it's",  "say \"hi\"", "100%", "a;b",           "-- comment", "'); DROP TABLE events; --",
      "a&b=c", "x+y z",      "\\n",  "C:\\rec\\1.flv"};
  int port = testsupport::FreeTcpPort();
  {
    // Offline first, so every value goes through the store.
    auto offline = MakeKit();
    ASSERT_TRUE(offline->Start("k", "127.0.0.1", port));
    for (const std::string& v : values) offline->RecordEvent(v, {{v, v}}, 1);
    offline->Stop(200ms);
  }
  ASSERT_EQ(StoredRows(store_), values.size());
  ASSERT_EQ(server_.Start(port), "");
  auto kit = MakeKit();
  ASSERT_TRUE(kit->Start("k", "127.0.0.1", port));
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() >= values.size(); }, kDeadline));
  auto events = EventsOf(server_);
  ASSERT_EQ(events.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(events[i].key, values[i]);
    EXPECT_EQ(events[i].seg.at(values[i]), values[i]);
  }
}

// The kHang server never answers. Waiting for its first request puts the kit inside a send before
// the events are recorded.
TEST_F(AnalyticsKitTest, StopReturnsPromptlyWhileTheServerHangsAndKeepsTheEvents) {
  server_.SetAnalyticsMode(DevServer::AnalyticsMode::kHang);
  ASSERT_EQ(server_.Start(), "");
  auto kit = MakeKit();
  ASSERT_TRUE(kit->Start("k", "127.0.0.1", server_.port()));
  ASSERT_TRUE(WaitUntil([&] { return !server_.Requests().empty(); }, kDeadline));
  for (int i = 0; i < 5; ++i) kit->RecordEvent("E", {{"i", Numbered(i)}}, 1);

  auto t0 = std::chrono::steady_clock::now();
  kit->Stop(300ms);
  // The grace period plus a loaded machine's scheduling, far below the 30 s request time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(StoredRows(store_), 5u);
}

TEST_F(AnalyticsKitTest, RecordingFromManyThreadsLosesNothing) {
  ASSERT_EQ(server_.Start(), "");
  auto kit = MakeKit();
  ASSERT_TRUE(kit->Start("k", "127.0.0.1", server_.port()));
  constexpr int kThreads = 8;
  constexpr int kEach = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        kit->RecordEvent("T" + std::to_string(t), {{"i", Numbered(i)}}, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitUntil([&] { return EventsOf(server_).size() >= kThreads * kEach; }, kDeadline));
  kit->Stop();
  std::map<std::string, int> next;
  for (const Event& e : EventsOf(server_)) {
    // next counts each key's events so far, so each thread's values must come in as n0, n1 and so
    // on without gaps.
    EXPECT_EQ(e.seg.at("i"), Numbered(next[e.key]++)) << "each thread's events stay in order";
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next["T" + std::to_string(t)], kEach);
}

TEST_F(AnalyticsKitTest, TheStoreAndItsJournalFilesAreKeptToTheirOwner) {
  // With umask 022 a new file would default to 0644, so seeing 0600 shows the kit sets the mode
  // itself.
  const mode_t oldMask = umask(022);
  for (bool earlierRun : {false, true}) {
    SCOPED_TRACE(earlierRun ? "a store of an earlier run, readable by all" : "a new store");
    std::string store = tmp_ / (earlierRun ? "earlier.sqlite" : "new.sqlite");
    if (earlierRun) {
      // An earlier run's store and -shm file are left empty and readable by all, so the kit must
      // also tighten existing files.
      for (const char* suffix : {"", "-shm"}) {
        ASSERT_TRUE(testsupport::WriteFile(store + suffix, ""));
        ASSERT_EQ(chmod((store + suffix).c_str(), 0644), 0);
      }
    }
    auto kit = std::make_unique<AnalyticsKit>();
    kit->SetPath(store);
    ASSERT_TRUE(kit->Start("k", "127.0.0.1", testsupport::FreeTcpPort()));  // nobody listens
    kit->RecordEvent("E", {}, 1);
    ASSERT_TRUE(WaitUntil([&] { return StoredRows(store) > 0; }, kDeadline));
    // stat must succeed for all three names, so the store must be running with a write-ahead log.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      struct stat st {};
      ASSERT_EQ(stat((store + suffix).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    kit->Stop(100ms);
  }
  umask(oldMask);
}

// The kit's failures reach the sink its owner installed, else standard error.
struct SinkLine {
  platform::LogLevel level;
  std::string method, message;
};
std::vector<SinkLine> g_sinkLines;  // the test's thread only: Start logs a bad address at once

// Matches the sink signature; the file and line arguments are ignored.
void KeepLine(platform::LogLevel level, const char*, int, const char* method,
              const std::string& message) {
  g_sinkLines.push_back({level, method, message});
}

TEST(PlatformLog, FailuresGoToTheOwnersSinkElseToStandardError) {
  AnalyticsKit kit;
  platform::SetLogSink(&KeepLine);
  // The space makes the address unparsable, so Start fails before any network use and logs once.
  EXPECT_FALSE(kit.Start("k", "http://a b", 80));
  platform::SetLogSink(nullptr);
  ASSERT_EQ(g_sinkLines.size(), 1u);
  EXPECT_EQ(g_sinkLines[0].level, platform::LogLevel::kInfo);
  EXPECT_EQ(g_sinkLines[0].method, "AnalyticsKit::Start");
  // rfind with position 0 tests for a prefix: the message must begin with this text.
  EXPECT_EQ(g_sinkLines[0].message.rfind("bad server address: ", 0), 0u) << g_sinkLines[0].message;

  // With the sink removed, the same failure is written to standard error, and the sink's list
  // stays at one line.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(kit.Start("k", "http://a b", 80));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("INFO AnalyticsKit.cpp:", 0), 0u) << err;
  EXPECT_NE(err.find(" AnalyticsKit::Start: bad server address: "), std::string::npos) << err;
  EXPECT_EQ(g_sinkLines.size(), 1u);
}

}  // namespace
