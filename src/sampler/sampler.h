#pragma once
// Per-application foreground time of the logged-in user: one sample per tick of the tray's
// five-second timer, added to the user's application usage store, and once a minute today's
// application totals handed to the service (which queues them for the cloud when the machine is
// linked). Runs on the tray's GUI thread.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/clock.h"
#include "foundation/json_text.h"

namespace hw::history {
class AppUsageDB;
}

namespace hw::sampler {

class Probes;

inline constexpr int TICK_SECONDS = 5;
// The most one tick may add: a tick after a suspend or a stalled event loop is not a full gap.
inline constexpr int MAX_TICK_SECONDS = 3 * TICK_SECONDS;
inline constexpr double IDLE_SKIP_SECONDS = 60;
inline constexpr int REPORT_EVERY_SECONDS = 60;
inline constexpr std::size_t _TITLE_MAX = 200;
inline constexpr const char* REPORTER_TOKEN_FILE = "reporter_token";
inline constexpr const char* REPORT_ACTION = "report_app_usage";

// The countable form of a window title: whitespace collapsed, leading decoration (spinners,
// unread counts such as "(3) " or "[12] ") dropped, cut to _TITLE_MAX characters. Takes and gives
// UTF-8.
std::string normalize_title(const std::string& title);

// "reporter_token" in the per-user data directory. Throws when that directory cannot be made.
std::filesystem::path reporter_token_path();
// Writes the token as the file's whole content, readable by the user alone. A failure to write is
// passed on (std::filesystem::filesystem_error).
void save_reporter_token(const std::string& token);
// Removes the file; a missing file is fine, any other failure is logged. Never fails.
void clear_reporter_token();
// The file's content trimmed, or none when it is missing, unreadable or blank.
std::optional<std::string> read_reporter_token();

// The monotonic clock the sampler measures ticks with.
class TickClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~TickClock() = default;
  virtual time_point now() = 0;
};
TickClock& steady_tick_clock();

struct SamplerOptions {
  Probes* probes = nullptr;        // null: platform_probes()
  TickClock* tick_clock = nullptr;  // null: the steady clock
  Clock* wall_clock = nullptr;      // null: the system clock (today's local date)
  // Sends the report; null: send_command to the service. The reply is not looked at.
  std::function<void(const hw::json::Json& payload)> send_report;
  // Reads the token; null: read_reporter_token().
  std::function<std::optional<std::string>()> read_token;
};

class Sampler {
 public:
  // `db` is not owned; it outlives the sampler. `track_titles` is asked at every recorded tick.
  Sampler(history::AppUsageDB& db, std::function<bool()> track_titles, SamplerOptions opts = {});

  // One sample. Never fails.
  void tick();
  // One report of that day's application rows. Never fails, logs nothing.
  void _report_to_service(const std::string& date_iso);

 private:
  history::AppUsageDB& db_;
  std::function<bool()> track_titles_;
  SamplerOptions opts_;
  TickClock::time_point last_tick_;
  std::optional<TickClock::time_point> last_report_;
};

}  // namespace hw::sampler
