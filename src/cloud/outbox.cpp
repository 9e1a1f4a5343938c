#include "cloud/outbox.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <ctime>

#include "cloud/numbers.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "history/sqlite.h"

namespace hw::cloud {

namespace sql = hw::history::sql;

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " client_event_id TEXT PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " occurred_at TEXT NOT NULL,"
    " detail TEXT);"
    "CREATE TABLE IF NOT EXISTS app_days ("
    " date TEXT NOT NULL,"
    " app TEXT NOT NULL,"
    " exe_path TEXT NOT NULL DEFAULT '',"
    " seconds INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (date, app, exe_path));"
    "CREATE TABLE IF NOT EXISTS seen_nonces ("
    " nonce TEXT PRIMARY KEY,"
    " expires_at INTEGER NOT NULL);";

// Kinds the enforcement loop queues again on every pass while a limit holds: the cap drops these
// first. The link events are never dropped: they tell the cloud which machine owns the record.
constexpr const char* REPEATING_KINDS = "('night_block', 'limit_reached', 'pomodoro_suspend')";
constexpr const char* KEPT_KINDS = "('agent_linked', 'agent_unlinked')";

struct Conn {
  sql::Db db;
  explicit Conn(const fs::path& p) : db(p) { sqlite3_busy_timeout(db.handle(), OUTBOX_BUSY_TIMEOUT_MS); }
};

// Calendar arithmetic on the UTC time line; no C time functions, whose thread-safe forms
// differ between platforms.
std::string utc_date(SysTime t) {
  using namespace std::chrono;
  year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

long long count_events(sql::Db& db) {
  sql::Stmt st(db, "SELECT COUNT(*) FROM outbox");
  st.step();
  return st.int64(0);
}

}  // namespace

std::string utc_iso(SysTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{}T{:02d}:{:02d}:{:02d}+00:00", utc_date(t), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

fs::path default_outbox_path() { return paths::SCRIPT_DIR() / OUTBOX_DB; }

Outbox::Outbox(std::optional<fs::path> db_path, OutboxOptions options)
    : db_path_(db_path ? *db_path : default_outbox_path()),
      options_(options),
      clock_(options.clock ? *options.clock : system_clock()) {
  _init();
}

void Outbox::_init() {
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    Conn c(db_path_);
    c.db.exec(SCHEMA);
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::INIT_FAILED, e.what()));
  }
}

namespace {
// Drops the oldest events beyond the cap: repeating enforcement kinds first, then the others,
// never the link events (those may exceed the cap; there are never many).
void enforce_cap(sql::Db& db, long long cap) {
  for (int pass = 0; pass < 2; ++pass) {
    long long excess = count_events(db) - cap;
    if (excess <= 0) return;
    std::string where = pass == 0 ? fmt::format("kind IN {}", REPEATING_KINDS) : fmt::format("kind NOT IN {}", KEPT_KINDS);
    std::string q = fmt::format(
        "DELETE FROM outbox WHERE client_event_id IN (SELECT client_event_id FROM outbox WHERE {}"
        " ORDER BY occurred_at ASC, rowid ASC LIMIT ?1)",
        where);
    sql::Stmt st(db, q.c_str());
    st.bind(1, excess);
    st.step();
  }
}
}  // namespace

void Outbox::add_event(const std::string& kind, const Json& detail) {
  const auto& kinds = AGENT_EVENT_KINDS();
  if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
    notify(fmt::format(outbox_text::UNKNOWN_KIND, kind));
    return;
  }
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    const std::string occurred_at = utc_iso(clock_.now());
    const std::string id = kind + "-" + occurred_at;
    hw::json::DumpOptions o;
    o.ensure_ascii = false;
    const std::string detail_text = hw::json::dump(detail.is_null() ? Json::object() : detail, o);
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    sql::Stmt st(c.db,
                 "INSERT OR IGNORE INTO outbox (client_event_id, kind, occurred_at, detail) VALUES (?1, ?2, ?3, ?4)");
    st.bind(1, id).bind(2, kind).bind(3, occurred_at).bind(4, detail_text);
    st.step();
    enforce_cap(c.db, options_.max_queued_events);
    tx.commit();
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::QUEUE_FAILED, e.what()));
  }
}

std::vector<OutboxEvent> Outbox::take_events(int limit) {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<OutboxEvent> out;
  try {
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    sql::Stmt st(c.db,
                 "SELECT client_event_id, kind, occurred_at, detail FROM outbox"
                 " ORDER BY occurred_at ASC, rowid ASC LIMIT ?1");
    st.bind(1, static_cast<long long>(std::max(limit, 0)));
    while (st.step()) {
      OutboxEvent ev{st.text(0), st.text(1), st.text(2), Json::object()};
      auto detail = st.opt_text(3);
      if (detail && !detail->empty()) {
        // A detail that no longer parses must not hold back every later event: it goes as {}.
        try {
          Json d = hw::json::parse(*detail);
          if (d.is_object()) ev.detail = std::move(d);
        } catch (const std::exception&) {
        }
      }
      out.push_back(std::move(ev));
    }
    tx.commit();
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::READ_FAILED, e.what()));
    out.clear();
  }
  return out;
}

void Outbox::drop_events(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    sql::Stmt st(c.db, "DELETE FROM outbox WHERE client_event_id = ?1");
    for (const auto& id : ids) {
      st.bind(1, id);
      st.step();
      st.reset();
    }
    tx.commit();
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::CLEAR_FAILED, e.what()));
  }
}

namespace {
std::string text_or_empty(const Json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !hw::json::truthy(*it)) return "";
  return hw::json::to_text(*it);
}
}  // namespace

long long Outbox::replace_app_day(const std::string& date_iso, const Json& rows) {
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    if (!rows.is_array()) throw std::invalid_argument("rows is not a list");
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    {
      sql::Stmt del(c.db, "DELETE FROM app_days WHERE date = ?1");
      del.bind(1, date_iso);
      del.step();
    }
    sql::Stmt ins(c.db, "INSERT OR REPLACE INTO app_days (date, app, exe_path, seconds) VALUES (?1, ?2, ?3, ?4)");
    for (const auto& row : rows) {
      if (!row.is_object()) throw std::invalid_argument("a row is not a record: " + hw::json::literal(row));
      auto s = row.find("seconds");
      long long seconds = (s == row.end() || !hw::json::truthy(*s)) ? 0 : as_whole_number(*s);
      ins.bind(1, date_iso).bind(2, text_or_empty(row, "app")).bind(3, text_or_empty(row, "exe_path")).bind(4, seconds);
      ins.step();
      ins.reset();
    }
    tx.commit();
    return static_cast<long long>(rows.size());
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::STORE_APPS_FAILED, e.what()));
    return 0;
  }
}

std::vector<AppDayRow> Outbox::take_app_days(int limit) {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<AppDayRow> out;
  try {
    Conn c(db_path_);
    sql::Stmt st(c.db,
                 "SELECT date, app, exe_path, seconds FROM app_days ORDER BY date DESC, seconds DESC LIMIT ?1");
    st.bind(1, static_cast<long long>(std::max(limit, 0)));
    while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2), st.int64(3)});
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::READ_APPS_FAILED, e.what()));
    out.clear();
  }
  return out;
}

void Outbox::prune_app_days(int keep_days) {
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    const std::string cutoff = utc_date(clock_.now() - std::chrono::hours(24) * keep_days);
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    sql::Stmt st(c.db, "DELETE FROM app_days WHERE date < ?1");
    st.bind(1, cutoff);
    st.step();
    tx.commit();
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::PRUNE_APPS_FAILED, e.what()));
  }
}

bool Outbox::remember_nonce(const std::string& nonce, long long expires_at) {
  std::lock_guard<std::mutex> lk(mutex_);
  try {
    const long long now = std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    Conn c(db_path_);
    sql::Transaction tx(c.db);
    {
      sql::Stmt del(c.db, "DELETE FROM seen_nonces WHERE expires_at < ?1");
      del.bind(1, now);
      del.step();
    }
    sql::Stmt ins(c.db, "INSERT OR IGNORE INTO seen_nonces (nonce, expires_at) VALUES (?1, ?2)");
    ins.bind(1, nonce).bind(2, expires_at);
    ins.step();
    bool inserted = sqlite3_changes(c.db.handle()) == 1;
    tx.commit();
    return inserted;
  } catch (const std::exception& e) {
    notify(fmt::format(outbox_text::NONCE_FAILED, e.what()));
    return false;
  }
}

}  // namespace hw::cloud
