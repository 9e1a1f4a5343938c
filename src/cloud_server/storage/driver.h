#pragma once
// The small SQL layer beneath Storage: statements with `?` placeholders and bound values (never a
// value spliced into SQL text), rows of values back, transactions, and a pool of connections.
// Two drivers: SQLite (sqlite3 C API) and PostgreSQL (libpq, `?` rewritten to `$n`). Both speak
// the same SQL for the operations (INSERT ... ON CONFLICT ... DO UPDATE, RETURNING, conditional
// UPDATE); only the schema differs. Every failure is a StorageError.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud_server/storage/storage.h"

namespace hw::cloud_server::sql {

// NULL, a whole number, or text (booleans are 0/1, JSON is text).
using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Params = std::vector<Value>;

struct Row {
  std::vector<Value> values;

  bool is_null(size_t i) const;
  std::int64_t int64(size_t i) const;  // NULL reads as 0
  std::string text(size_t i) const;    // NULL reads as ""
  std::optional<std::int64_t> opt_int64(size_t i) const;
  std::optional<std::string> opt_text(size_t i) const;
};

using Rows = std::vector<Row>;

// An optional as a bound value (none: NULL).
Value opt(const std::optional<std::int64_t>& v);
Value opt(const std::optional<std::string>& v);

class Connection {
 public:
  virtual ~Connection() = default;
  // Runs one statement with its parameters; the rows it returns (RETURNING included).
  virtual Rows query(std::string_view sql, const Params& params = {}) = 0;
  // Rows a statement changed (UPDATE/DELETE/INSERT without RETURNING).
  virtual std::int64_t exec(std::string_view sql, const Params& params = {}) = 0;
  // A write transaction. SQLite takes the write lock at BEGIN (BEGIN IMMEDIATE) so that two
  // writers never deadlock on a lock upgrade.
  virtual void begin() = 0;
  virtual void commit() = 0;
  virtual void rollback() noexcept = 0;
  // Whether the connection is still usable (a broken PostgreSQL connection is dropped from the
  // pool instead of being handed out again).
  virtual bool ok() const = 0;
};

class Driver;

// A connection borrowed from the pool; given back on destruction.
class Lease {
 public:
  Lease(Driver* driver, std::unique_ptr<Connection> conn) : driver_(driver), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept = delete;
  ~Lease();
  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }

 private:
  Driver* driver_;
  std::unique_ptr<Connection> conn_;
};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual Backend backend() const = 0;
  // A pooled connection; waits while all are lent out. Throws StorageError.
  virtual Lease acquire() = 0;
  // A connection outside the pool, for a session-scoped lock (PostgreSQL's advisory locks).
  virtual std::unique_ptr<Connection> connect_dedicated() = 0;
  // Called by Lease.
  virtual void release(std::unique_ptr<Connection> conn) noexcept = 0;
};

// "a = ? AND b = '?'" -> "a = $1 AND b = '?'" (libpq's numbered form; quoted text untouched).
std::string numbered_placeholders(std::string_view sql);

std::unique_ptr<Driver> make_sqlite_driver(const std::string& file_path, int pool_size);
std::unique_ptr<Driver> make_postgres_driver(const std::string& url, int pool_size);

// Runs fn(conn) inside a transaction on a pooled connection; commits when fn returns, rolls back
// when it throws (and rethrows).
template <typename Fn>
auto in_transaction(Driver& driver, Fn&& fn) -> decltype(fn(std::declval<Connection&>())) {
  Lease lease = driver.acquire();
  lease->begin();
  try {
    if constexpr (std::is_void_v<decltype(fn(*lease))>) {
      fn(*lease);
      lease->commit();
    } else {
      auto r = fn(*lease);
      lease->commit();
      return r;
    }
  } catch (...) {
    lease->rollback();
    throw;
  }
}

}  // namespace hw::cloud_server::sql
