#pragma once
// A thin RAII layer over the sqlite3 C API: one connection per operation, statements with bound
// parameters only, and a transaction that rolls back unless committed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace hw::history::sql {

// Any failure of the database layer; what() carries SQLite's own message.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a connection waits for a lock held by another connection or process.
inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The wait connections opened from now on use (BUSY_TIMEOUT_MS unless a test shortened it).
int busy_timeout_ms();
// Tests: a shorter wait, so that a lock held by another connection is reported without waiting
// out the real one; a value <= 0 brings the real one back.
void set_busy_timeout_for_tests(int ms);

class Db {
 public:
  // Opens (and with `create`, creates) the file; throws Error.
  explicit Db(const std::filesystem::path& path, bool create = true);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs statements that take no parameters (schema, BEGIN/COMMIT).
  void exec(const char* sql);
  // For a store written every few seconds: a write-ahead log (kept in the file once set), whose
  // commits append without waiting for the disk; only the log's checkpoints do. A power cut can
  // lose the last few commits but never leaves the file half-written.
  void use_write_ahead_log();
  sqlite3* handle() const { return db_; }
  [[noreturn]] void fail() const;

 private:
  sqlite3* db_ = nullptr;
};

class Stmt {
 public:
  Stmt(Db& db, const char* sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameters are numbered from 1, as in SQLite.
  Stmt& bind(int i, std::string_view text);
  Stmt& bind(int i, const std::string& text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, const char* text) { return bind(i, std::string_view(text)); }
  Stmt& bind(int i, long long v);
  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, const std::optional<long long>& v);
  Stmt& bind(int i, const std::optional<std::string>& v);

  // true: a row is ready; false: done. Throws Error.
  bool step();
  // Clears bindings and rewinds for another execution.
  void reset();

  bool is_null(int col) const;
  long long int64(int col) const;
  std::string text(int col) const;
  std::optional<long long> opt_int64(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  Db& db_;
  sqlite3_stmt* st_ = nullptr;
};

// BEGIN on construction; ROLLBACK on destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Db& db_;
  bool done_ = false;
};

}  // namespace hw::history::sql
