#pragma once
// The daily usage history: one row per calendar day in "usage_history.db" of the install
// directory. Display and export data only: enforcement decides from the usage file and never
// reads this back. No operation passes a failure to its caller except export_csv's file errors.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/clock.h"

namespace hw::history {

namespace fs = std::filesystem;

inline constexpr const char* DB_NAME = "usage_history.db";

// <install dir>/usage_history.db
fs::path get_db_path();

struct UsageRow {
  std::optional<std::string> date;
  std::optional<long long> seconds;
  std::optional<long long> limit_seconds;
  std::optional<std::string> profile;
  std::optional<std::string> updated_at;
  friend bool operator==(const UsageRow&, const UsageRow&) = default;
};

// What the enforcement loop needs from the daily history: one upsert a minute.
class UsageRecorder {
 public:
  virtual ~UsageRecorder() = default;
  virtual void record(const std::string& date_iso, long long seconds, std::optional<long long> limit_seconds,
                      std::optional<std::string> profile) = 0;
};

class UsageDB : public UsageRecorder {
 public:
  // Keeps the path (default get_db_path()) and creates the table when missing. `clock` stamps
  // updated_at (default: the system clock).
  explicit UsageDB(std::optional<fs::path> db_path = std::nullopt, Clock* clock = nullptr);

  const fs::path& db_path() const { return db_path_; }

  // Inserts the day, or overwrites its values when the day exists. Never fails.
  void record(const std::string& date_iso, long long seconds, std::optional<long long> limit_seconds,
              std::optional<std::string> profile) override;
  // Newest date first; a positive limit keeps only that many rows. Empty on failure.
  std::vector<UsageRow> fetch_all(std::optional<long long> limit = std::nullopt) const;
  // The row of that day, or none (also on failure).
  std::optional<UsageRow> fetch_day(const std::string& date_iso) const;
  // Writes the whole history as CSV (UTF-8 with byte order mark, CR LF) and returns the number
  // of day rows. An unreadable database gives the header alone; a file that cannot be written
  // throws std::runtime_error.
  long long export_csv(const fs::path& path) const;

 private:
  fs::path db_path_;
  Clock* clock_;
};

// "used_minutes" of the export: seconds / 60 to one decimal place, always with one digit.
std::string _minutes_text(long long seconds);
// One CSV field, quoted only when it holds a comma, a double quote or a line break.
std::string _csv_field(const std::string& v);

}  // namespace hw::history
