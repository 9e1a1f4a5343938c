#include "history/dns_stats_db.h"

#include <fmt/format.h>

#include "foundation/log.h"
#include "foundation/paths.h"
#include "history/sqlite.h"

namespace hw::history {

namespace {

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS domain_usage ("
    " date TEXT NOT NULL,"
    " domain TEXT NOT NULL,"
    " queries INTEGER NOT NULL DEFAULT 0,"
    " blocked INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (date, domain))";
constexpr const char* kUpsert =
    "INSERT INTO domain_usage (date, domain, queries, blocked) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT(date, domain) DO UPDATE SET queries = queries + excluded.queries,"
    " blocked = blocked + excluded.blocked";
constexpr const char* kTop =
    "SELECT domain, queries, blocked FROM domain_usage WHERE date = ?1"
    " ORDER BY queries DESC, domain ASC LIMIT ?2";
constexpr const char* kPrune = "DELETE FROM domain_usage WHERE date < ?1";
constexpr const char* kClear = "DELETE FROM domain_usage";

constexpr const char* kWhatInit = "init dns stats DB";
constexpr const char* kWhatBump = "bump dns stats";
constexpr const char* kWhatTop = "read dns stats";
constexpr const char* kWhatPrune = "prune dns stats";
constexpr const char* kWhatClear = "clear dns stats";

}  // namespace

fs::path get_dns_stats_db_path() { return paths::get_base_dir() / DNS_STATS_DB_NAME; }

std::string _date_days_before(SysTime t, int days) {
  std::tm tm = local_tm(t);
  long d = days_from_civil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)) - days;
  // civil_from_days (Howard Hinnant's algorithm), the inverse of days_from_civil.
  d += 719468;
  long era = (d >= 0 ? d : d - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(d - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = static_cast<long>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned dd = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04d}-{:02d}-{:02d}", y, m, dd);
}

DnsStatsDB::DnsStatsDB(std::optional<fs::path> db_path, Clock* clock)
    : db_path_(db_path ? *db_path : get_dns_stats_db_path()), clock_(clock ? clock : &system_clock()) {
  try {
    sql::Db db(db_path_);
    db.exec(kCreate);
  } catch (const std::exception& e) {
    _log_failure(kWhatInit, e);
  }
}

void DnsStatsDB::_log_failure(const std::string& what, const std::exception& e) {
  std::string msg = fmt::format("Failed to {}: {}", what, e.what());
  {
    std::lock_guard<std::mutex> lock(log_mutex_);
    if (last_logged_ == msg) return;
    last_logged_ = msg;
  }
  notify(msg);
}

void DnsStatsDB::bump(const std::string& date_iso, const DomainCounts& counts) {
  if (counts.empty()) return;
  // Fold (domain, blocked) pairs into one total per domain; an empty name carries nothing useful.
  std::map<std::string, std::pair<long long, long long>> merged;
  for (const auto& [key, n] : counts) {
    const auto& [domain, blocked] = key;
    if (domain.empty()) continue;
    auto& tot = merged[domain];
    tot.first += n;
    if (blocked) tot.second += n;
  }
  if (merged.empty()) return;
  try {
    sql::Db db(db_path_, false);
    sql::Transaction tx(db);
    sql::Stmt st(db, kUpsert);
    for (const auto& [domain, tot] : merged) {
      st.bind(1, date_iso).bind(2, domain).bind(3, tot.first).bind(4, tot.second);
      st.step();
      st.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    _log_failure(kWhatBump, e);
  }
}

std::vector<DomainRow> DnsStatsDB::top(const std::string& date_iso, long long limit) {
  try {
    sql::Db db(db_path_, false);
    sql::Stmt st(db, kTop);
    st.bind(1, date_iso).bind(2, limit);
    std::vector<DomainRow> rows;
    while (st.step()) rows.push_back(DomainRow{st.text(0), st.int64(1), st.int64(2)});
    return rows;
  } catch (const std::exception& e) {
    _log_failure(kWhatTop, e);
    return {};
  }
}

void DnsStatsDB::prune(std::optional<int> keep_days) {
  try {
    std::string cutoff = _date_days_before(clock_->now(), keep_days.value_or(RETENTION_DAYS));
    sql::Db db(db_path_, false);
    sql::Transaction tx(db);
    sql::Stmt st(db, kPrune);
    st.bind(1, cutoff);
    st.step();
    tx.commit();
  } catch (const std::exception& e) {
    _log_failure(kWhatPrune, e);
  }
}

void DnsStatsDB::clear() {
  try {
    sql::Db db(db_path_, false);
    sql::Transaction tx(db);
    db.exec(kClear);
    tx.commit();
  } catch (const std::exception& e) {
    _log_failure(kWhatClear, e);
  }
}

}  // namespace hw::history
