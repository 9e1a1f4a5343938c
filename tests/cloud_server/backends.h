#pragma once
// The two storage backends as tests see them: SQLite in a temporary folder, and a fresh database
// per test on the PostgreSQL that the ctest fixture started (its admin URL in a state file).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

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

inline std::string backend_name(const testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

// In a test body of a fixture holding a TestDatabase `db`: skip with the reason (CI fails earlier).
#define HW_REQUIRE_BACKEND(db)                                 \
  do {                                                         \
    if (!(db).available()) GTEST_SKIP() << (db).skip_reason(); \
  } while (0)

}  // namespace hw::cloud_server::test
