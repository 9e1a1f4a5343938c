#pragma once
// Per-day query counts by registrable domain, in "dns_stats.db" of the install directory.
// Written only by the service (the enforcement loop folds in what it drains from the DNS proxy);
// the file is private to root because the counts amount to every account's browsing record.
// No operation passes a failure on; a failure message identical to the last one is not logged again.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/clock.h"

namespace hw::history {

namespace fs = std::filesystem;

inline constexpr const char* DNS_STATS_DB_NAME = "dns_stats.db";
inline constexpr int RETENTION_DAYS = 14;

// <install dir>/dns_stats.db
fs::path get_dns_stats_db_path();

// A drained tally: (registrable domain, blocked) -> number of queries.
using DomainCounts = std::map<std::pair<std::string, bool>, long long>;

struct DomainRow {
  std::string domain;
  long long queries = 0;
  long long blocked = 0;
  friend bool operator==(const DomainRow&, const DomainRow&) = default;
};

// What the enforcement loop needs from the domain-counts store.
class DomainCountStore {
 public:
  virtual ~DomainCountStore() = default;
  virtual void bump(const std::string& date_iso, const DomainCounts& counts) = 0;
  virtual void prune(std::optional<int> keep_days = std::nullopt) = 0;
};

class DnsStatsDB : public DomainCountStore {
 public:
  // Uses get_dns_stats_db_path() when no path is given; creates the table when missing.
  // `clock` gives today's date for prune (default: the system clock).
  explicit DnsStatsDB(std::optional<fs::path> db_path = std::nullopt, Clock* clock = nullptr);

  const fs::path& db_path() const { return db_path_; }

  void bump(const std::string& date_iso, const DomainCounts& counts) override;
  // Most queries first, ties by domain; at most `limit` rows.
  std::vector<DomainRow> top(const std::string& date_iso, long long limit = 20);
  // Deletes rows dated before today minus keep_days (default RETENTION_DAYS).
  void prune(std::optional<int> keep_days = std::nullopt) override;
  void clear();

 private:
  void _log_failure(const std::string& what, const std::exception& e);

  fs::path db_path_;
  Clock* clock_;
  std::mutex log_mutex_;
  std::optional<std::string> last_logged_;
};

// The ISO date `days` calendar days before the local date of `t`.
std::string _date_days_before(SysTime t, int days);

}  // namespace hw::history
