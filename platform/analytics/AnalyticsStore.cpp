// SQLite queue of the analytics kit. Every statement that carries outside text is prepared with
// bound values (event texts hold file paths and engine messages). Sending thread only.
#include "platform/analytics/AnalyticsStore.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "platform/log/PlatformLog.h"

namespace {

// The layout of the file; a file written by a newer layout is not touched.
constexpr int kSchemaVersion = 1;
// Another process (a second Castora) may hold the file for a moment.
constexpr int kBusyTimeoutMs = 2000;

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtCloser>;

StmtPtr Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    PLATFORM_LOG_INFO("AnalyticsStore::Prepare", "%s", sqlite3_errmsg(db));
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return StmtPtr(stmt);
}

// The queue holds what the presenter did, so only its owner reads it. SQLite makes a new file
// readable by all, and gives the -wal and -shm files it creates the main file's mode; so the main
// file is made (or tightened) first, and files of an earlier run are tightened too.
void KeepToOwner(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (*suffix == '\0' ? O_CREAT : 0);
    int fd = open((path + suffix).c_str(), flags, 0600);
    if (fd < 0) continue;  // not there yet, or a link: SQLite decides
    fchmod(fd, 0600);
    close(fd);
  }
}

std::string RandomHex128() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    uint32_t v = rd();
    for (int j = 0; j < 8; ++j, v >>= 4) out += kHex[v & 0xF];
  }
  return out;
}

}  // namespace

void AnalyticsStore::DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

AnalyticsStore::AnalyticsStore(size_t maxRows) : maxRows_(maxRows == 0 ? 1 : maxRows) {}

AnalyticsStore::~AnalyticsStore() = default;

bool AnalyticsStore::Exec(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  PLATFORM_LOG_INFO("AnalyticsStore::Exec", "%s", error ? error : "?");
  sqlite3_free(error);
  return false;
}

bool AnalyticsStore::Open(const std::string& path) {
  db_.reset();
  KeepToOwner(path);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  db_.reset(raw);
  if (rc != SQLITE_OK) {
    PLATFORM_LOG_INFO("AnalyticsStore::Open", "cannot open the event store: %s",
                      sqlite3_errstr(rc));
    db_.reset();
    return false;
  }
  sqlite3_busy_timeout(db_.get(), kBusyTimeoutMs);
  // WAL keeps appends cheap and lets a reader look at the queue while the kit writes.
  bool ok = Exec("PRAGMA journal_mode=WAL") && Exec("PRAGMA synchronous=NORMAL") &&
            Exec(
                "CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT,"
                " created_ms INTEGER NOT NULL, body TEXT NOT NULL)") &&
            Exec("CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT)");
  int version = -1;
  if (ok) {
    StmtPtr stmt = Prepare(db_.get(), "PRAGMA user_version");
    if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) version = sqlite3_column_int(stmt.get(), 0);
  }
  if (ok && version == 0) ok = Exec("PRAGMA user_version=1");
  if (!ok || (version != 0 && version != kSchemaVersion)) {
    PLATFORM_LOG_INFO("AnalyticsStore::Open",
                      "event store unusable (layout %d); events kept in memory", version);
    db_.reset();
    return false;
  }
  return true;
}

size_t AnalyticsStore::Append(const std::vector<std::string>& bodies, int64_t createdMs) {
  if (bodies.empty()) return 0;
  size_t dropped = 0;
  if (!db_) {
    for (const std::string& body : bodies) memory_.push_back({nextMemoryId_++, body});
    while (memory_.size() > maxRows_) {
      memory_.pop_front();
      ++dropped;
    }
    return dropped;
  }
  Exec("BEGIN");
  StmtPtr insert = Prepare(db_.get(), "INSERT INTO events(created_ms, body) VALUES(?1, ?2)");
  for (const std::string& body : bodies) {
    if (!insert) break;
    sqlite3_bind_int64(insert.get(), 1, createdMs);
    sqlite3_bind_text(insert.get(), 2, body.data(), static_cast<int>(body.size()),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) {
      PLATFORM_LOG_INFO("AnalyticsStore::Append", "%s", sqlite3_errmsg(db_.get()));
    }
    sqlite3_reset(insert.get());
  }
  // Offline, the queue grows by thousands of rows a day: keep only the newest maxRows_.
  StmtPtr trim = Prepare(db_.get(),
                         "DELETE FROM events WHERE id <= (SELECT id FROM events ORDER BY id DESC"
                         " LIMIT 1 OFFSET ?1)");
  if (trim) {
    sqlite3_bind_int64(trim.get(), 1, static_cast<sqlite3_int64>(maxRows_));
    if (sqlite3_step(trim.get()) == SQLITE_DONE) {
      dropped = static_cast<size_t>(sqlite3_changes(db_.get()));
    }
  }
  Exec("COMMIT");
  return dropped;
}

std::vector<AnalyticsStore::Row> AnalyticsStore::Oldest(size_t n) {
  std::vector<Row> rows;
  if (!db_) {
    for (size_t i = 0; i < n && i < memory_.size(); ++i) rows.push_back(memory_[i]);
    return rows;
  }
  StmtPtr stmt = Prepare(db_.get(), "SELECT id, body FROM events ORDER BY id LIMIT ?1");
  if (!stmt) return rows;
  sqlite3_bind_int64(stmt.get(), 1, static_cast<sqlite3_int64>(n));
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
    int size = sqlite3_column_bytes(stmt.get(), 1);
    rows.push_back({sqlite3_column_int64(stmt.get(), 0),
                    text ? std::string(text, static_cast<size_t>(size)) : std::string()});
  }
  return rows;
}

void AnalyticsStore::DeleteThrough(int64_t id) {
  if (!db_) {
    while (!memory_.empty() && memory_.front().id <= id) memory_.pop_front();
    return;
  }
  StmtPtr stmt = Prepare(db_.get(), "DELETE FROM events WHERE id <= ?1");
  if (!stmt) return;
  sqlite3_bind_int64(stmt.get(), 1, id);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) {
    PLATFORM_LOG_INFO("AnalyticsStore::DeleteThrough", "%s", sqlite3_errmsg(db_.get()));
  }
}

size_t AnalyticsStore::Count() {
  if (!db_) return memory_.size();
  StmtPtr stmt = Prepare(db_.get(), "SELECT COUNT(*) FROM events");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return 0;
  return static_cast<size_t>(sqlite3_column_int64(stmt.get(), 0));
}

std::string AnalyticsStore::MetaValue(const std::string& key) {
  StmtPtr stmt = Prepare(db_.get(), "SELECT v FROM meta WHERE k = ?1");
  if (!stmt) return "";
  sqlite3_bind_text(stmt.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return "";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  return text ? text : "";
}

bool AnalyticsStore::SetMetaValue(const std::string& key, const std::string& value) {
  StmtPtr stmt = Prepare(db_.get(), "INSERT OR REPLACE INTO meta(k, v) VALUES(?1, ?2)");
  if (!stmt) return false;
  sqlite3_bind_text(stmt.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return sqlite3_step(stmt.get()) == SQLITE_DONE;
}

std::string AnalyticsStore::DeviceId() {
  if (!db_) {
    if (memoryDeviceId_.empty()) memoryDeviceId_ = RandomHex128();
    return memoryDeviceId_;
  }
  std::string id = MetaValue("device_id");
  if (id.empty()) {
    id = RandomHex128();
    SetMetaValue("device_id", id);
  }
  return id;
}
