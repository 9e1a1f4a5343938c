#pragma once
// Per-application foreground time of one user, in "app_usage.db" of the user's own data directory
// (never the install directory: the tray runs unprivileged, and window titles are private to the
// user). Written by the tray's foreground sampler, read by the History tab and by the sampler's
// report of today's application totals. Display data only: enforcement never reads it.
//
// No operation passes a failure on: each logs "Failed to {what}: {error}" and returns quietly,
// and a message identical to the last one this object logged is not logged again, so a store that
// fails on every five-second sample writes one line, not one per sample. Used from the tray's GUI
// thread only.
//
// Writes go through one connection kept open, in write-ahead-log mode: a sample every five seconds
// all day then costs an append, not a sync to disk and a checkpoint (which closing the last
// connection would run). A power cut can lose the last few samples, never the file.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hw::history {

namespace fs = std::filesystem;

namespace sql {
class Db;
}

inline constexpr const char* APP_DB_NAME = "app_usage.db";

// <user data dir>/app_usage.db. Throws when the user data directory cannot be made.
fs::path get_app_db_path();

struct AppRow {
  std::string app;
  std::string exe_path;
  long long seconds = 0;
  friend bool operator==(const AppRow&, const AppRow&) = default;
};

struct WindowRow {
  std::string title;
  long long seconds = 0;
  friend bool operator==(const WindowRow&, const WindowRow&) = default;
};

class AppUsageDB {
 public:
  // Uses get_app_db_path() when no path is given, then creates both tables when missing.
  explicit AppUsageDB(std::optional<fs::path> db_path = std::nullopt);
  ~AppUsageDB();
  AppUsageDB(const AppUsageDB&) = delete;
  AppUsageDB& operator=(const AppUsageDB&) = delete;

  const fs::path& db_path() const { return db_path_; }

  // Adds `seconds` (as a whole number, fractions dropped) to the application's row of that day;
  // a missing path is the empty text, so later additions without a path land on the same row.
  void bump_app(const std::string& date_iso, const std::string& app, const std::optional<std::string>& exe_path,
                double seconds);
  // The same for one window title of one application.
  void bump_window(const std::string& date_iso, const std::string& app, const std::string& title, double seconds);
  // One recorded sample: bump_app and, when `title` is not empty, bump_window, written in one
  // transaction on one connection (one sync to disk instead of two). A failure of the title's
  // write is logged as bump_window's and leaves the application's seconds stored.
  void bump_sample(const std::string& date_iso, const std::string& app, const std::optional<std::string>& exe_path,
                   const std::string& title, double seconds);
  // The rows of one day, most seconds first (equal seconds in no particular order).
  std::vector<AppRow> fetch_apps(const std::string& date_iso);
  std::vector<WindowRow> fetch_windows(const std::string& date_iso, const std::string& app);

 private:
  void _log_failure(const char* what, const std::exception& e);
  // The kept connection, opened on first use and again after a failure (a file replaced or made
  // unreadable meanwhile is then met afresh).
  sql::Db& _writer();
  void _drop_writer();

  fs::path db_path_;
  std::unique_ptr<sql::Db> writer_;
  std::optional<std::string> last_logged_;
};

}  // namespace hw::history
