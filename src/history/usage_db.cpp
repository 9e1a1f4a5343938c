#include "history/usage_db.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <type_traits>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "history/sqlite.h"

namespace hw::history {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS usage_history ("
    " date TEXT PRIMARY KEY,"
    " seconds INTEGER NOT NULL DEFAULT 0,"
    " limit_seconds INTEGER,"
    " profile TEXT,"
    " updated_at TEXT)";
constexpr const char* kUpsert =
    "INSERT INTO usage_history (date, seconds, limit_seconds, profile, updated_at) VALUES (?1, ?2, ?3, ?4, ?5)"
    " ON CONFLICT(date) DO UPDATE SET seconds = excluded.seconds, limit_seconds = excluded.limit_seconds,"
    " profile = excluded.profile, updated_at = excluded.updated_at";
constexpr const char* kSelectAll =
    "SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history ORDER BY date DESC";
constexpr const char* kSelectAllLimited =
    "SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history ORDER BY date DESC LIMIT ?1";
constexpr const char* kSelectDay =
    "SELECT date, seconds, limit_seconds, profile, updated_at FROM usage_history WHERE date = ?1";

constexpr const char* kMsgInit = "Failed to init usage DB: {}";
constexpr const char* kMsgRecord = "Failed to record usage: {}";
constexpr const char* kMsgFetch = "Failed to fetch usage: {}";
constexpr const char* kMsgFetchDay = "Failed to fetch day: {}";
constexpr const char* kCsvHeader = "date,used_seconds,used_minutes,limit_seconds,profile,updated_at";

UsageRow read_row(const sql::Stmt& st) {
  return UsageRow{st.opt_text(0), st.opt_int64(1), st.opt_int64(2), st.opt_text(3), st.opt_text(4)};
}

// Local time to the second with a "T" and no zone, as updated_at is stored.
std::string iso_local(SysTime t) {
  std::tm tm = local_tm(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<UsageRow> query_all(const fs::path& path, std::optional<long long> limit) {
  sql::Db db(path, false);
  bool limited = limit && *limit > 0;
  sql::Stmt st(db, limited ? kSelectAllLimited : kSelectAll);
  if (limited) st.bind(1, *limit);
  std::vector<UsageRow> rows;
  while (st.step()) rows.push_back(read_row(st));
  return rows;
}

}  // namespace

fs::path get_db_path() { return paths::get_base_dir() / DB_NAME; }

UsageDB::UsageDB(std::optional<fs::path> db_path, Clock* clock)
    : db_path_(db_path ? *db_path : get_db_path()), clock_(clock ? clock : &system_clock()) {
  try {
    sql::Db db(db_path_);
    db.exec(kCreate);
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgInit, e.what()));
  }
}

void UsageDB::record(const std::string& date_iso, long long seconds, std::optional<long long> limit_seconds,
                     std::optional<std::string> profile) {
  try {
    sql::Db db(db_path_, false);
    sql::Transaction tx(db);
    sql::Stmt st(db, kUpsert);
    st.bind(1, date_iso).bind(2, seconds).bind(3, limit_seconds).bind(4, profile).bind(5, iso_local(clock_->now()));
    st.step();
    tx.commit();
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgRecord, e.what()));
  }
}

std::vector<UsageRow> UsageDB::fetch_all(std::optional<long long> limit) const {
  try {
    return query_all(db_path_, limit);
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgFetch, e.what()));
    return {};
  }
}

std::optional<UsageRow> UsageDB::fetch_day(const std::string& date_iso) const {
  try {
    sql::Db db(db_path_, false);
    sql::Stmt st(db, kSelectDay);
    st.bind(1, date_iso);
    if (st.step()) return read_row(st);
    return std::nullopt;
  } catch (const std::exception& e) {
    notify(fmt::format(kMsgFetchDay, e.what()));
    return std::nullopt;
  }
}

std::string _minutes_text(long long seconds) {
  // Correctly rounded from the binary value, the way every "%.1f" formatter does it.
  return fmt::format("{:.1f}", static_cast<double>(seconds) / 60.0);
}

std::string _csv_field(const std::string& v) {
  if (v.find_first_of(",\"\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

long long UsageDB::export_csv(const fs::path& path) const {
  std::vector<UsageRow> rows = fetch_all();
  std::sort(rows.begin(), rows.end(),
            [](const UsageRow& a, const UsageRow& b) { return a.date.value_or("") < b.date.value_or(""); });

  std::string out = "\xEF\xBB\xBF";
  out += kCsvHeader;
  out += "\r\n";
  auto opt = [](const auto& v) -> std::string {
    if (!v) return "";
    if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>) return _csv_field(*v);
    else return std::to_string(*v);
  };
  for (const auto& r : rows) {
    std::string minutes = r.seconds ? _minutes_text(*r.seconds) : "";
    out += fmt::format("{},{},{},{},{},{}\r\n", opt(r.date), opt(r.seconds), minutes, opt(r.limit_seconds),
                       opt(r.profile), opt(r.updated_at));
  }

  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  f.close();
  if (!f) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
  return static_cast<long long>(rows.size());
}

}  // namespace hw::history
