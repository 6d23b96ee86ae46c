// The analytics kit's queue of events waiting to be sent: a SQLite file that survives restarts,
// or memory when no file can be had. Used only by the kit's sending thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

class AnalyticsStore {
 public:
  struct Row {
    int64_t id;
    std::string body;  // one event as UTF-8 JSON
  };

  explicit AnalyticsStore(size_t maxRows);
  ~AnalyticsStore();
  AnalyticsStore(const AnalyticsStore&) = delete;
  AnalyticsStore& operator=(const AnalyticsStore&) = delete;

  // Opens (or creates) the file at a UTF-8 path. False when it cannot be used; the store then
  // keeps its rows in memory for this run, with the same bound.
  bool Open(const std::string& path);
  bool persistent() const { return db_ != nullptr; }

  // Appends rows in order; past the bound the oldest rows go. Returns how many rows were dropped.
  size_t Append(const std::vector<std::string>& bodies, int64_t createdMs);
  // Up to n of the oldest rows, oldest first.
  std::vector<Row> Oldest(size_t n);
  // Removes every row up to and including id (rows that were sent).
  void DeleteThrough(int64_t id);
  size_t Count();

  // A random 128-bit hex id made once per store and kept in it, so the server sees one device
  // across runs.
  std::string DeviceId();

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };

  bool Exec(const char* sql);
  std::string MetaValue(const std::string& key);
  bool SetMetaValue(const std::string& key, const std::string& value);

  const size_t maxRows_;
  std::unique_ptr<sqlite3, DbCloser> db_;
  std::deque<Row> memory_;  // used while db_ is null
  int64_t nextMemoryId_ = 1;
  std::string memoryDeviceId_;
};
