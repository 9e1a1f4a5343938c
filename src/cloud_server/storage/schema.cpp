#include "cloud_server/storage/schema.h"

#include <fmt/format.h>

#include <string>

namespace hw::cloud_server::sql {
namespace {

// One text for both backends; {id} is the identity column, which is all that differs. Booleans
// are 0/1 integers and JSON is text, so the statements read the same on both.
constexpr const char* SCHEMA_V1[] = {
    "CREATE TABLE owners ("
    " id {id},"
    " email TEXT NOT NULL UNIQUE,"
    " password_hash TEXT NOT NULL,"
    " created_at BIGINT NOT NULL)",

    "CREATE TABLE sessions ("
    " id_hash TEXT PRIMARY KEY,"
    " owner_id BIGINT NOT NULL REFERENCES owners(id) ON DELETE CASCADE,"
    " csrf_token TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " last_seen_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL)",
    "CREATE INDEX sessions_owner ON sessions(owner_id)",
    "CREATE INDEX sessions_expiry ON sessions(expires_at)",

    "CREATE TABLE rate_limits ("
    " key TEXT PRIMARY KEY,"
    " window_start BIGINT NOT NULL,"
    " window_end BIGINT NOT NULL,"
    " count BIGINT NOT NULL)",

    "CREATE TABLE devices ("
    " id {id},"
    " owner_id BIGINT NOT NULL REFERENCES owners(id) ON DELETE CASCADE,"
    " name TEXT NOT NULL,"
    " platform TEXT NOT NULL,"
    " agent_version TEXT,"
    " linked_at BIGINT NOT NULL,"
    " last_seen_at BIGINT,"
    " last_address TEXT,"
    " revoked BIGINT NOT NULL DEFAULT 0,"
    " revoked_at BIGINT,"
    " token_hash TEXT UNIQUE,"
    " status TEXT)",
    "CREATE INDEX devices_owner ON devices(owner_id)",

    "CREATE TABLE pairings ("
    " id {id},"
    " device_code_hash TEXT NOT NULL UNIQUE,"
    " user_code TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " platform TEXT NOT NULL,"
    " agent_version TEXT,"
    " address TEXT NOT NULL,"
    " requested_at BIGINT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " state TEXT NOT NULL,"
    " owner_id BIGINT REFERENCES owners(id) ON DELETE SET NULL,"
    " device_id BIGINT REFERENCES devices(id) ON DELETE SET NULL,"
    " decided_at BIGINT,"
    " collected_at BIGINT)",
    // A user code names one pending pairing at a time.
    "CREATE UNIQUE INDEX pairings_pending_code ON pairings(user_code) WHERE state = 'pending'",
    "CREATE INDEX pairings_code ON pairings(user_code, id)",
    "CREATE INDEX pairings_address ON pairings(address, state)",

    "CREATE TABLE usage_days ("
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " date TEXT NOT NULL,"
    " time_zone TEXT NOT NULL,"
    " used_seconds BIGINT NOT NULL,"
    " limit_seconds BIGINT,"
    " profile TEXT,"
    " clock_verified BIGINT NOT NULL,"
    " received_at BIGINT NOT NULL,"
    " PRIMARY KEY (device_id, date))",
    "CREATE INDEX usage_days_date ON usage_days(date)",

    "CREATE TABLE app_days ("
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " date TEXT NOT NULL,"
    " app TEXT NOT NULL,"
    " exe_path TEXT NOT NULL,"
    " seconds BIGINT NOT NULL,"
    " PRIMARY KEY (device_id, date, app, exe_path))",
    "CREATE INDEX app_days_date ON app_days(date)",

    "CREATE TABLE domain_days ("
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " date TEXT NOT NULL,"
    " domain TEXT NOT NULL,"
    " queries BIGINT NOT NULL,"
    " blocked BIGINT NOT NULL,"
    " PRIMARY KEY (device_id, date, domain))",
    "CREATE INDEX domain_days_date ON domain_days(date)",

    "CREATE TABLE events ("
    " id {id},"
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " client_event_id TEXT NOT NULL,"
    " kind TEXT NOT NULL,"
    " occurred_at TEXT NOT NULL,"
    " detail TEXT,"
    " received_at BIGINT NOT NULL,"
    " UNIQUE (device_id, client_event_id))",
    "CREATE INDEX events_received ON events(received_at)",

    "CREATE TABLE commands ("
    " id {id},"
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " action TEXT NOT NULL,"
    " nonce TEXT NOT NULL,"
    " expires_at BIGINT NOT NULL,"
    " payload TEXT NOT NULL,"
    " mac TEXT,"
    " state TEXT NOT NULL,"
    " result TEXT,"
    " note TEXT,"
    " created_at BIGINT NOT NULL,"
    " not_before BIGINT,"
    " delivered_at BIGINT,"
    " delivery_count BIGINT NOT NULL DEFAULT 0,"
    " acked_at BIGINT,"
    " restore_of BIGINT REFERENCES commands(id) ON DELETE SET NULL,"
    " UNIQUE (device_id, nonce))",
    "CREATE INDEX commands_device_state ON commands(device_id, state)",

    "CREATE TABLE jobs ("
    " name TEXT PRIMARY KEY,"
    " last_run BIGINT NOT NULL)",
};

// Version 2: alerts to the owner and what they need remembered between reports.
constexpr const char* SCHEMA_V2[] = {
    "CREATE TABLE alerts ("
    " id {id},"
    " device_id BIGINT NOT NULL REFERENCES devices(id) ON DELETE CASCADE,"
    " kind TEXT NOT NULL,"
    " detail TEXT NOT NULL,"
    " dedupe_key TEXT,"
    " created_at BIGINT NOT NULL,"
    " email_state TEXT NOT NULL,"
    " webhook_state TEXT NOT NULL,"
    " attempts BIGINT NOT NULL DEFAULT 0,"
    " next_attempt_at BIGINT NOT NULL,"
    " claimed_until BIGINT NOT NULL DEFAULT 0,"
    " UNIQUE (device_id, dedupe_key))",
    "CREATE INDEX alerts_due ON alerts(next_attempt_at)",
    "CREATE INDEX alerts_device ON alerts(device_id, id)",
    // Since when a machine has reported an unverified clock (gone once it reports "synced").
    "CREATE TABLE clock_watch ("
    " device_id BIGINT PRIMARY KEY REFERENCES devices(id) ON DELETE CASCADE,"
    " unsynced_since BIGINT NOT NULL)",
};

// Version 3: the salt a signed command was made with, so that the server can tell a command the
// machine would no longer verify (its password changed after the signing).
constexpr const char* SCHEMA_V3[] = {
    "ALTER TABLE commands ADD COLUMN signed_salt TEXT",
};

std::string for_backend(std::string_view ddl, Backend backend) {
  const std::string id = backend == Backend::postgres ? "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"
                                                      : "INTEGER PRIMARY KEY AUTOINCREMENT";
  std::string out(ddl);
  for (size_t at = out.find("{id}"); at != std::string::npos; at = out.find("{id}", at + id.size()))
    out.replace(at, 4, id);
  return out;
}

// Any fixed number: the lock that keeps two starting instances from migrating at once.
constexpr std::int64_t MIGRATION_LOCK_KEY = 0x68775f6d6967;

}  // namespace

void migrate(Driver& driver) {
  in_transaction(driver, [&](Connection& c) {
    if (driver.backend() == Backend::postgres) c.query("SELECT pg_advisory_xact_lock(?)", {MIGRATION_LOCK_KEY});
    c.exec("CREATE TABLE IF NOT EXISTS schema_version (version BIGINT NOT NULL)");
    const Rows rows = c.query("SELECT MAX(version) FROM schema_version");
    const std::int64_t have = rows.empty() ? 0 : rows[0].opt_int64(0).value_or(0);
    if (have > SCHEMA_VERSION)
      throw StorageError(fmt::format("the database's schema version {} is newer than this server's {}", have,
                                     SCHEMA_VERSION));
    if (have < 1) {
      for (const char* ddl : SCHEMA_V1) c.exec(for_backend(ddl, driver.backend()));
      c.exec("INSERT INTO schema_version (version) VALUES (?)", {std::int64_t{1}});
    }
    if (have < 2) {
      for (const char* ddl : SCHEMA_V2) c.exec(for_backend(ddl, driver.backend()));
      c.exec("INSERT INTO schema_version (version) VALUES (?)", {std::int64_t{2}});
    }
    if (have < 3) {
      for (const char* ddl : SCHEMA_V3) c.exec(for_backend(ddl, driver.backend()));
      c.exec("INSERT INTO schema_version (version) VALUES (?)", {std::int64_t{3}});
    }
  });
}

}  // namespace hw::cloud_server::sql
