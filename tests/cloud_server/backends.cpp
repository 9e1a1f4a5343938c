#include "backends.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud_server/storage/driver.h"

namespace hw::cloud_server::test {
namespace {

std::string admin_exec_url(const std::string& admin_url, const std::string& db) {
  const auto slash = admin_url.rfind('/');
  return admin_url.substr(0, slash + 1) + db;
}

void admin(const std::string& url, const std::string& statement, const sql::Params& params = {}) {
  auto driver = sql::make_postgres_driver(url, 1);
  sql::Lease c = driver->acquire();
  c->query(statement, params);
}

}  // namespace

bool peers_required() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::optional<std::string> postgres_admin_url(std::string* why) {
  const char* state = std::getenv("HW_TEST_POSTGRES_STATE");
  if (!state || !*state) {
    *why = "HW_TEST_POSTGRES_STATE is not set (run through ctest, which starts PostgreSQL once per run)";
    return std::nullopt;
  }
  std::ifstream in(std::string(state) + "/url");
  std::string line;
  if (!in || !std::getline(in, line) || line.empty()) {
    *why = "the PostgreSQL fixture wrote no URL";
    return std::nullopt;
  }
  if (line.starts_with("skip: ")) {
    *why = "PostgreSQL unavailable: " + line.substr(6);
    return std::nullopt;
  }
  return line;
}

TestDatabase::TestDatabase(Backend backend) : backend_(backend) {
  if (backend == Backend::sqlite) {
    dir_ = std::make_unique<hw::test::TempDir>();
    target_ = (dir_->path() / "data").string();
    return;
  }
  auto url = postgres_admin_url(&skip_reason_);
  if (!url) {
    available_ = false;
    // With CI=true a missing peer is a failure, never a skip, whatever the test does next.
    if (peers_required()) ADD_FAILURE() << skip_reason_;
    return;
  }
  admin_url_ = *url;
  static std::atomic<int> counter{0};
  // The name is ours (digits only), so it can be written into the statement: CREATE DATABASE
  // takes no parameters.
  db_name_ = "hwt_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  admin(admin_url_, "CREATE DATABASE " + db_name_);
  target_ = admin_exec_url(admin_url_, db_name_);
}

TestDatabase::~TestDatabase() {
  if (db_name_.empty()) return;
  try {
    admin(admin_url_, "DROP DATABASE IF EXISTS " + db_name_ + " WITH (FORCE)");
  } catch (const std::exception&) {
    // The fixture's cleanup removes the whole cluster anyway.
  }
}

std::unique_ptr<Storage> TestDatabase::open(int pool_size) const {
  return backend_ == Backend::sqlite ? open_sqlite(target_, pool_size) : open_postgres(target_, pool_size);
}

std::unique_ptr<sql::Driver> TestDatabase::driver(int pool_size) const {
  if (backend_ == Backend::sqlite) {
    std::filesystem::create_directories(target_);
    return sql::make_sqlite_driver((std::filesystem::path(target_) / "cloud.sqlite3").string(), pool_size);
  }
  return sql::make_postgres_driver(target_, pool_size);
}

void TestDatabase::cut_off() {
  if (db_name_.empty()) return;
  admin(admin_url_, "ALTER DATABASE " + db_name_ + " WITH ALLOW_CONNECTIONS false");
  admin(admin_url_, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = ? AND pid <> pg_backend_pid()",
        {db_name_});
}

void TestDatabase::restore() {
  if (db_name_.empty()) return;
  admin(admin_url_, "ALTER DATABASE " + db_name_ + " WITH ALLOW_CONNECTIONS true");
}

}  // namespace hw::cloud_server::test
