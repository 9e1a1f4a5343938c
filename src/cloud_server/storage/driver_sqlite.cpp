// The SQLite driver: one file in the data folder, WAL so that readers never wait for the writer,
// a busy time-out so that writers queue instead of failing, foreign keys on, and a small pool of
// connections (each used by one thread at a time) with their prepared statements cached.
#include <sqlite3.h>

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "cloud_server/storage/driver.h"
#include "cloud_server/storage/pool.h"

namespace hw::cloud_server::sql {
namespace {

constexpr int SQLITE_BUSY_TIMEOUT_MS = 10000;

class SqliteConnection final : public Connection {
 public:
  // `writer` is shared by the connections of one driver: SQLite has one writer at a time, and
  // threads of this process queue on the mutex (woken as soon as it is free) instead of in
  // SQLite's busy handler, which polls with sleeps. Other processes still meet the busy time-out.
  SqliteConnection(const std::string& path, std::mutex* writer) : writer_(writer) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      const std::string why = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
      if (db_) sqlite3_close(db_);
      db_ = nullptr;
      throw StorageError(fmt::format("cannot open {}: {}", path, why));
    }
    sqlite3_busy_timeout(db_, SQLITE_BUSY_TIMEOUT_MS);
    try {
      plain("PRAGMA journal_mode=WAL");
      plain("PRAGMA foreign_keys=ON");
      plain("PRAGMA synchronous=NORMAL");
    } catch (...) {
      close();
      throw;
    }
  }
  ~SqliteConnection() override { close(); }

  Rows query(std::string_view sql, const Params& params) override {
    sqlite3_stmt* st = prepare(sql);
    bind_all(st, params);
    Rows rows;
    for (;;) {
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        Row row;
        const int n = sqlite3_column_count(st);
        row.values.reserve(n);
        for (int i = 0; i < n; ++i) {
          switch (sqlite3_column_type(st, i)) {
            case SQLITE_NULL:
              row.values.emplace_back(nullptr);
              break;
            case SQLITE_INTEGER:
              row.values.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, i)));
              break;
            default: {
              const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
              row.values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(st, i)));
            }
          }
        }
        rows.push_back(std::move(row));
        continue;
      }
      if (rc == SQLITE_DONE) break;
      sqlite3_reset(st);
      fail(sql);
    }
    sqlite3_reset(st);
    return rows;
  }

  std::int64_t exec(std::string_view sql, const Params& params) override {
    query(sql, params);
    return sqlite3_changes64(db_);
  }

  void begin() override {
    std::unique_lock<std::mutex> lk;
    if (writer_) lk = std::unique_lock<std::mutex>(*writer_);
    plain("BEGIN IMMEDIATE");
    held_ = std::move(lk);
  }
  void commit() override {
    plain("COMMIT");
    if (held_.owns_lock()) held_.unlock();
  }
  void rollback() noexcept override {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    if (held_.owns_lock()) held_.unlock();
  }
  bool ok() const override { return db_ != nullptr && sqlite3_get_autocommit(db_); }

 private:
  void close() noexcept {
    for (auto& [_, st] : cache_) sqlite3_finalize(st);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  [[noreturn]] void fail(std::string_view sql) const {
    throw StorageError(fmt::format("SQLite: {} (in: {:.60})", sqlite3_errmsg(db_), sql));
  }

  void plain(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
  }

  sqlite3_stmt* prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &st,
                           nullptr) != SQLITE_OK)
      fail(sql);
    cache_.emplace(std::string(sql), st);
    return st;
  }

  void bind_all(sqlite3_stmt* st, const Params& params) {
    sqlite3_clear_bindings(st);
    if (static_cast<int>(params.size()) != sqlite3_bind_parameter_count(st))
      throw StorageError(fmt::format("statement takes {} parameters, {} given", sqlite3_bind_parameter_count(st),
                                     params.size()));
    for (size_t i = 0; i < params.size(); ++i) {
      const int idx = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(st, idx, *n);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(st, idx, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(st, idx);
      }
      if (rc != SQLITE_OK) fail("bind");
    }
  }

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::mutex* writer_ = nullptr;
  std::unique_lock<std::mutex> held_;  // while a write transaction is open
};

class SqliteDriver final : public Driver {
 public:
  SqliteDriver(std::string path, int pool_size)
      : path_(std::move(path)),
        pool_(pool_size, [this] { return std::make_unique<SqliteConnection>(path_, &writer_); }) {}
  Backend backend() const override { return Backend::sqlite; }
  Lease acquire() override { return Lease(this, pool_.take()); }
  std::unique_ptr<Connection> connect_dedicated() override {
    return std::make_unique<SqliteConnection>(path_, &writer_);
  }
  void release(std::unique_ptr<Connection> conn) noexcept override {
    if (conn && !conn->ok()) conn->rollback();  // a transaction left open by a throw is not lent out again
    pool_.give_back(std::move(conn));
  }

 private:
  std::string path_;
  std::mutex writer_;  // before pool_: connections point to it
  Pool pool_;
};

}  // namespace

std::unique_ptr<Driver> make_sqlite_driver(const std::string& file_path, int pool_size) {
  return std::make_unique<SqliteDriver>(file_path, pool_size);
}

}  // namespace hw::cloud_server::sql
