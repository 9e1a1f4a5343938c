#include "sampler/sampler.h"

#include <fmt/format.h>

#include <QString>
#include <QVector>

#include <algorithm>
#include <cmath>
#include <system_error>

#include "control/client.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "history/app_usage_db.h"
#include "sampler/probes.h"

namespace hw::sampler {

namespace fs = std::filesystem;
using Json = hw::json::Json;

namespace {

constexpr const char* REMOVE_TOKEN_FAILED = "Failed to remove the reporter token: {}";

class SteadyTickClock : public TickClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
};

bool is_space(char32_t c) { return QChar::isSpace(c); }

std::string to_utf8(const std::u32string& s) {
  return QString::fromUcs4(s.data(), static_cast<qsizetype>(s.size())).toStdString();
}

std::u32string cut(std::u32string s) {
  if (s.size() > _TITLE_MAX) s.resize(_TITLE_MAX);
  return s;
}

}  // namespace

std::string normalize_title(const std::string& title) {
  // Code points rather than UTF-16 units, so that neither the letter test nor the cut can split
  // a character outside the basic plane.
  const QVector<uint> ucs = QString::fromStdString(title).toUcs4();

  // 1. Collapse whitespace.
  std::u32string collapsed;
  bool pending_space = false;
  for (uint c : ucs) {
    if (is_space(c)) {
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(U' ');
    pending_space = false;
    collapsed.push_back(static_cast<char32_t>(c));
  }

  // 2. Drop what comes before the first letter or number; a title of symbols only stays as it is.
  auto first = std::find_if(collapsed.begin(), collapsed.end(),
                            [](char32_t c) { return QChar::isLetterOrNumber(c); });
  if (first == collapsed.end()) return to_utf8(cut(collapsed));
  std::u32string s(first, collapsed.end());

  // 3. An unread count such as "3) " or "12] ".
  std::size_t i = 0;
  while (i < s.size() && QChar::isDigit(s[i])) ++i;
  if (i > 0 && i < s.size() && (s[i] == U')' || s[i] == U']')) {
    ++i;
    while (i < s.size() && is_space(s[i])) ++i;
    s.erase(0, i);
  }

  // 4.
  return to_utf8(cut(std::move(s)));
}

fs::path reporter_token_path() { return paths::get_user_data_dir() / REPORTER_TOKEN_FILE; }

void save_reporter_token(const std::string& token) {
  // Created with mode 0600 from the start: the token lets its holder report in the user's name,
  // so it is never readable by other accounts, not even for a moment.
  write_file_atomic(reporter_token_path(), token, false, 0600);
}

void clear_reporter_token() {
  try {
    std::error_code ec;
    fs::remove(reporter_token_path(), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) notify(fmt::format(REMOVE_TOKEN_FAILED, ec.message()));
  } catch (const std::exception& e) {
    notify(fmt::format(REMOVE_TOKEN_FAILED, e.what()));
  }
}

std::optional<std::string> read_reporter_token() {
  try {
    std::string token(text::trim_unicode(read_file(reporter_token_path())));
    if (token.empty()) return std::nullopt;
    return token;
  } catch (...) {
    return std::nullopt;
  }
}

TickClock& steady_tick_clock() {
  static SteadyTickClock clock;
  return clock;
}

Sampler::Sampler(history::AppUsageDB& db, std::function<bool()> track_titles, SamplerOptions opts)
    : db_(db), track_titles_(std::move(track_titles)), opts_(std::move(opts)) {
  if (!opts_.tick_clock) opts_.tick_clock = &steady_tick_clock();
  if (!opts_.wall_clock) opts_.wall_clock = &system_clock();
  last_tick_ = opts_.tick_clock->now();
}

void Sampler::tick() {
  try {
    // 1-3. Whole seconds since the last tick, at most MAX_TICK_SECONDS; the fraction is dropped,
    // not carried.
    const TickClock::time_point now = opts_.tick_clock->now();
    const double elapsed = std::chrono::duration<double>(now - last_tick_).count();
    last_tick_ = now;
    const int seconds = static_cast<int>(std::floor(std::clamp(elapsed, 0.0, double(MAX_TICK_SECONDS))));
    if (seconds == 0) return;

    Probes& probes = opts_.probes ? *opts_.probes : platform_probes();
    // 4. An idle user's seconds are lost, not credited to whatever window stayed in front.
    if (probes.idle_seconds() > IDLE_SKIP_SECONDS) return;
    // 5.
    const Foreground fg = probes.foreground();
    if (fg.app.empty()) return;

    // 6-7.
    const std::string date = local_date(opts_.wall_clock->now());
    bool titles = false;
    try {
      titles = !fg.title.empty() && track_titles_ && track_titles_();
    } catch (...) {
      titles = false;
    }
    // Both rows in one write: the normalised title is empty when titles are off or nothing of
    // it is countable.
    const std::string title = titles ? normalize_title(fg.title) : std::string();
    db_.bump_sample(date, fg.app, fg.exe_path, title, seconds);

    // 8.
    if (!last_report_ || now - *last_report_ >= std::chrono::seconds(REPORT_EVERY_SECONDS)) {
      last_report_ = now;
      _report_to_service(date);
    }
  } catch (...) {
    // A failed sample is a missed sample; the next tick tries again.
  }
}

void Sampler::_report_to_service(const std::string& date_iso) {
  // Silent on every failure: a stopped service must not add a log line a minute.
  try {
    const std::optional<std::string> token = opts_.read_token ? opts_.read_token() : read_reporter_token();
    if (!token) return;
    const std::vector<history::AppRow> rows = db_.fetch_apps(date_iso);
    if (rows.empty()) return;
    Json list = Json::array();
    for (const history::AppRow& r : rows) {
      Json row = Json::object();
      row["app"] = r.app;
      row["exe_path"] = r.exe_path;
      row["seconds"] = r.seconds;
      list.push_back(std::move(row));
    }
    Json payload = Json::object();
    payload["reporter_token"] = *token;
    payload["date"] = date_iso;
    payload["rows"] = std::move(list);
    if (opts_.send_report)
      opts_.send_report(payload);
    else
      control::send_command(REPORT_ACTION, std::nullopt, payload);
  } catch (...) {
  }
}

}  // namespace hw::sampler
