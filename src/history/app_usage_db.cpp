#include "history/app_usage_db.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "history/sqlite.h"

namespace hw::history {

namespace {

constexpr const char* kCreateApps =
    "CREATE TABLE IF NOT EXISTS app_usage ("
    " date TEXT NOT NULL,"
    " app TEXT NOT NULL,"
    " exe_path TEXT NOT NULL DEFAULT '',"
    " seconds INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (date, app, exe_path))";
constexpr const char* kCreateWindows =
    "CREATE TABLE IF NOT EXISTS window_usage ("
    " date TEXT NOT NULL,"
    " app TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " seconds INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (date, app, title))";
constexpr const char* kBumpApp =
    "INSERT INTO app_usage (date, app, exe_path, seconds) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT(date, app, exe_path) DO UPDATE SET seconds = seconds + excluded.seconds";
constexpr const char* kBumpWindow =
    "INSERT INTO window_usage (date, app, title, seconds) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT(date, app, title) DO UPDATE SET seconds = seconds + excluded.seconds";
constexpr const char* kFetchApps =
    "SELECT app, exe_path, seconds FROM app_usage WHERE date = ?1 ORDER BY seconds DESC";
constexpr const char* kFetchWindows =
    "SELECT title, seconds FROM window_usage WHERE date = ?1 AND app = ?2 ORDER BY seconds DESC";

constexpr const char* kWhatInit = "init app usage DB";
constexpr const char* kWhatBumpApp = "bump_app";
constexpr const char* kWhatBumpWindow = "bump_window";
constexpr const char* kWhatFetchApps = "fetch_apps";
constexpr const char* kWhatFetchWindows = "fetch_windows";

// Whole seconds, fractions dropped toward zero. A sample that is not a number adds nothing rather
// than an undefined value.
long long whole_seconds(double s) {
  if (!std::isfinite(s)) throw std::invalid_argument(fmt::format("seconds is not a finite number: {}", s));
  constexpr double kMax = static_cast<double>(std::numeric_limits<long long>::max() / 2);
  if (std::fabs(s) > kMax) throw std::out_of_range(fmt::format("seconds out of range: {}", s));
  return static_cast<long long>(std::trunc(s));
}

void upsert(sql::Db& db, const char* sql, const std::string& date_iso, const std::string& app,
            const std::string& key, long long seconds) {
  sql::Transaction tx(db);
  sql::Stmt st(db, sql);
  st.bind(1, date_iso).bind(2, app).bind(3, key).bind(4, seconds);
  st.step();
  tx.commit();
}

}  // namespace

fs::path get_app_db_path() { return paths::get_user_data_dir() / APP_DB_NAME; }

AppUsageDB::AppUsageDB(std::optional<fs::path> db_path) {
  try {
    db_path_ = db_path ? *db_path : get_app_db_path();
    sql::Db db(db_path_);
    db.exec(kCreateApps);
    db.exec(kCreateWindows);
  } catch (const std::exception& e) {
    _log_failure(kWhatInit, e);
  }
}

AppUsageDB::~AppUsageDB() = default;

sql::Db& AppUsageDB::_writer() {
  if (!writer_) {
    auto db = std::make_unique<sql::Db>(db_path_, false);
    db->use_write_ahead_log();
    writer_ = std::move(db);
  }
  return *writer_;
}

void AppUsageDB::_drop_writer() { writer_.reset(); }

void AppUsageDB::_log_failure(const char* what, const std::exception& e) {
  std::string msg = fmt::format("Failed to {}: {}", what, e.what());
  if (last_logged_ == msg) return;
  last_logged_ = msg;
  notify(msg);
}

void AppUsageDB::bump_app(const std::string& date_iso, const std::string& app,
                          const std::optional<std::string>& exe_path, double seconds) {
  try {
    const long long whole = whole_seconds(seconds);
    upsert(_writer(), kBumpApp, date_iso, app, exe_path.value_or(""), whole);
  } catch (const std::exception& e) {
    _drop_writer();
    _log_failure(kWhatBumpApp, e);
  }
}

void AppUsageDB::bump_window(const std::string& date_iso, const std::string& app, const std::string& title,
                             double seconds) {
  try {
    const long long whole = whole_seconds(seconds);
    upsert(_writer(), kBumpWindow, date_iso, app, title, whole);
  } catch (const std::exception& e) {
    _drop_writer();
    _log_failure(kWhatBumpWindow, e);
  }
}

void AppUsageDB::bump_sample(const std::string& date_iso, const std::string& app,
                             const std::optional<std::string>& exe_path, const std::string& title, double seconds) {
  std::optional<std::string> window_failure;
  try {
    const long long whole = whole_seconds(seconds);
    sql::Db& db = _writer();
    sql::Transaction tx(db);
    {
      sql::Stmt st(db, kBumpApp);
      st.bind(1, date_iso).bind(2, app).bind(3, exe_path.value_or("")).bind(4, whole);
      st.step();
    }
    if (!title.empty()) {
      // A failed statement undoes only itself, so the application's row still goes in.
      try {
        sql::Stmt st(db, kBumpWindow);
        st.bind(1, date_iso).bind(2, app).bind(3, title).bind(4, whole);
        st.step();
      } catch (const std::exception& e) {
        window_failure = e.what();
      }
    }
    tx.commit();
  } catch (const std::exception& e) {
    _drop_writer();
    _log_failure(kWhatBumpApp, e);
    return;
  }
  if (window_failure) _log_failure(kWhatBumpWindow, std::runtime_error(*window_failure));
}

std::vector<AppRow> AppUsageDB::fetch_apps(const std::string& date_iso) {
  try {
    sql::Db db(db_path_, false);
    sql::Stmt st(db, kFetchApps);
    st.bind(1, date_iso);
    std::vector<AppRow> rows;
    while (st.step()) rows.push_back(AppRow{st.text(0), st.text(1), st.int64(2)});
    return rows;
  } catch (const std::exception& e) {
    _log_failure(kWhatFetchApps, e);
    return {};
  }
}

std::vector<WindowRow> AppUsageDB::fetch_windows(const std::string& date_iso, const std::string& app) {
  try {
    sql::Db db(db_path_, false);
    sql::Stmt st(db, kFetchWindows);
    st.bind(1, date_iso).bind(2, app);
    std::vector<WindowRow> rows;
    while (st.step()) rows.push_back(WindowRow{st.text(0), st.int64(1)});
    return rows;
  } catch (const std::exception& e) {
    _log_failure(kWhatFetchWindows, e);
    return {};
  }
}

}  // namespace hw::history
