#pragma once
// The two storage backends as tests see them: SQLite in a temporary folder, and a fresh database
// per test on the PostgreSQL that the ctest fixture started (its admin URL in a state file).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "cloud_server/storage/driver.h"
#include "cloud_server/storage/storage.h"
#include "support/temp_dir.h"

namespace hw::cloud_server::test {

// The admin URL of the run's PostgreSQL, or none with the reason in `why`.
std::optional<std::string> postgres_admin_url(std::string* why);

// One database of one backend; open() gives another Storage on the same database (a second
// server instance, with its own connections).
class TestDatabase {
 public:
  explicit TestDatabase(Backend backend);  // PostgreSQL: creates a fresh database
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  // Whether the backend is there; false only where the tests may skip (never with CI=true).
  bool available() const { return available_; }
  const std::string& skip_reason() const { return skip_reason_; }

  std::unique_ptr<Storage> open(int pool_size = 4) const;
  // The backend's own driver on this database, for a test that wraps it.
  std::unique_ptr<sql::Driver> driver(int pool_size = 4) const;
  // The target open_storage takes: the folder or the URL.
  const std::string& target() const { return target_; }
  Backend backend() const { return backend_; }

  // PostgreSQL: refuse new connections to this database and end the open ones (an outage);
  // restore() lets them in again.
  void cut_off();
  void restore();

 private:
  Backend backend_;
  bool available_ = true;
  std::string skip_reason_;
  std::unique_ptr<hw::test::TempDir> dir_;
  std::string admin_url_;
  std::string db_name_;
  std::string target_;
};

// A driver that works until break_now(), then fails every request as a database that went away
// does (StorageError), until mend().
class OutageDriver : public sql::Driver {
 public:
  explicit OutageDriver(std::unique_ptr<sql::Driver> inner) : inner_(std::move(inner)) {}
  Backend backend() const override { return inner_->backend(); }
  sql::Lease acquire() override {
    if (broken_) throw StorageError("connection refused (the test stopped the database)");
    return inner_->acquire();
  }
  std::unique_ptr<sql::Connection> connect_dedicated() override {
    if (broken_) throw StorageError("connection refused (the test stopped the database)");
    return inner_->connect_dedicated();
  }
  void release(std::unique_ptr<sql::Connection> conn) noexcept override { inner_->release(std::move(conn)); }
  void break_now() { broken_ = true; }
  void mend() { broken_ = false; }

 private:
  std::unique_ptr<sql::Driver> inner_;
  std::atomic<bool> broken_{false};
};

inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

// Whether a missing peer must fail the run (CI=true) instead of skipping.
bool peers_required();

// In SetUp (or a test body): without the backend, fail under CI=true, else skip with the reason.
#define HW_REQUIRE_BACKEND(db)                                  \
  do {                                                          \
    if (!(db).available()) {                                    \
      if (::hw::cloud_server::test::peers_required()) {         \
        FAIL() << (db).skip_reason();                           \
      }                                                         \
      GTEST_SKIP() << (db).skip_reason();                       \
    }                                                           \
  } while (0)

}  // namespace hw::cloud_server::test
