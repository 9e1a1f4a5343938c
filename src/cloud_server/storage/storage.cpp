#include "cloud_server/storage/storage.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>

#include "cloud_server/storage/driver.h"
#include "cloud_server/storage/schema.h"

namespace hw::cloud_server {

using sql::Connection;
using sql::Params;
using sql::Row;
using sql::Rows;
using sql::Value;

namespace {

constexpr std::int64_t DAY_SECONDS = 86400;
// Pairings stay readable for a day after their expiry (the owner's page can still say
// "expired"), then go.
constexpr std::int64_t PAIRING_KEEP_AFTER_EXPIRY = DAY_SECONDS;

// JSON as stored: compact, non-ASCII as is.
std::string json_text(const Json& v) {
  hw::json::DumpOptions o;
  o.item_sep = ",";
  o.key_sep = ":";
  o.ensure_ascii = false;
  return hw::json::dump(v, o);
}

Json json_or_null(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  try {
    return hw::json::parse(*text);
  } catch (const std::exception&) {
    return nullptr;
  }
}

Value b(bool v) { return std::int64_t{v ? 1 : 0}; }

// --- columns and their readers -----------------------------------------------------------------

constexpr const char* OWNER_COLS = "id, email, password_hash, created_at";
Owner read_owner(const Row& r) { return Owner{r.int64(0), r.text(1), r.text(2), r.int64(3)}; }

constexpr const char* SESSION_COLS = "id_hash, owner_id, csrf_token, created_at, last_seen_at, expires_at";
Session read_session(const Row& r) {
  return Session{r.text(0), r.int64(1), r.text(2), r.int64(3), r.int64(4), r.int64(5)};
}

constexpr const char* PAIRING_COLS =
    "id, device_code_hash, user_code, name, platform, agent_version, address, requested_at, expires_at, state,"
    " owner_id, device_id, decided_at, collected_at";
Pairing read_pairing(const Row& r, std::int64_t now) {
  Pairing p;
  p.id = r.int64(0);
  p.device_code_hash = r.text(1);
  p.user_code = r.text(2);
  p.name = r.text(3);
  p.platform = r.text(4);
  p.agent_version = r.opt_text(5);
  p.address = r.text(6);
  p.requested_at = r.int64(7);
  p.expires_at = r.int64(8);
  p.state = r.text(9);
  p.owner_id = r.opt_int64(10);
  p.device_id = r.opt_int64(11);
  p.decided_at = r.opt_int64(12);
  p.collected_at = r.opt_int64(13);
  if (p.state == PAIRING_PENDING && p.expires_at <= now) p.state = PAIRING_EXPIRED;
  return p;
}

constexpr const char* DEVICE_COLS =
    "id, owner_id, name, platform, agent_version, linked_at, last_seen_at, last_address, revoked, status";
Device read_device(const Row& r) {
  Device d;
  d.id = r.int64(0);
  d.owner_id = r.int64(1);
  d.name = r.text(2);
  d.platform = r.text(3);
  d.agent_version = r.opt_text(4);
  d.linked_at = r.int64(5);
  d.last_seen_at = r.opt_int64(6);
  d.last_address = r.opt_text(7);
  d.revoked = r.int64(8) != 0;
  d.status = json_or_null(r.opt_text(9));
  return d;
}

constexpr const char* USAGE_COLS = "date, time_zone, used_seconds, limit_seconds, profile, clock_verified";
UsageDay read_usage(const Row& r) {
  return UsageDay{r.text(0), r.text(1), r.int64(2), r.opt_int64(3), r.opt_text(4), r.int64(5) != 0};
}

constexpr const char* EVENT_COLS = "id, client_event_id, kind, occurred_at, detail, received_at";
Event read_event(const Row& r) {
  return Event{r.int64(0), r.text(1), r.text(2), r.text(3), json_or_null(r.opt_text(4)), r.int64(5)};
}

constexpr const char* COMMAND_COLS =
    "id, device_id, action, nonce, expires_at, payload, mac, state, result, note, created_at, not_before,"
    " delivered_at, delivery_count, acked_at, restore_of, signed_salt";
Command read_command(const Row& r) {
  Command c;
  c.id = r.int64(0);
  c.device_id = r.int64(1);
  c.action = r.text(2);
  c.nonce = r.text(3);
  c.expires_at = r.int64(4);
  c.payload = json_or_null(r.opt_text(5));
  c.mac = r.opt_text(6);
  c.state = r.text(7);
  c.result = r.opt_text(8);
  c.note = r.opt_text(9);
  c.created_at = r.int64(10);
  c.not_before = r.opt_int64(11);
  c.delivered_at = r.opt_int64(12);
  c.delivery_count = r.int64(13);
  c.acked_at = r.opt_int64(14);
  c.restore_of = r.opt_int64(15);
  c.signed_salt = r.opt_text(16);
  return c;
}

std::string sel(const char* cols, const char* rest) { return fmt::format("SELECT {} FROM {}", cols, rest); }

// Profiles compared as values: the order of members does not matter.
bool same_profile(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::int64_t fnv1a63(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h & 0x7fffffffffffffffULL);
}

}  // namespace

bool command_waiting(const Command& c) {
  return c.state == COMMAND_HELD || c.state == COMMAND_QUEUED || c.state == COMMAND_DELIVERED;
}

bool command_is_stale(const Command& c, const Json& device_status) {
  if (c.action != "set_policy" || !c.signed_salt || !command_waiting(c) || !device_status.is_object()) return false;
  const Json salt = hw::json::member(device_status, "control_salt");
  // No salt, or an empty one: the machine has no password now, and nothing signed verifies.
  if (!salt.is_string() || salt.get_ref<const std::string&>().empty()) return true;
  return salt.get_ref<const std::string&>() != *c.signed_salt;
}

std::string utc_date(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// --- JobLock -----------------------------------------------------------------------------------

struct JobLock::Holder {
  std::unique_ptr<Connection> conn;
  std::int64_t key = 0;
  ~Holder() {
    if (!conn) return;
    try {
      conn->query("SELECT pg_advisory_unlock(?)", {key});
    } catch (const std::exception&) {
      // Closing the connection below ends the session, which releases the lock anyway.
    }
  }
};

JobLock::JobLock() = default;
JobLock::JobLock(JobLock&&) noexcept = default;
JobLock& JobLock::operator=(JobLock&&) noexcept = default;
JobLock::~JobLock() = default;

// --- Storage -----------------------------------------------------------------------------------

struct Storage::Impl {
  std::unique_ptr<sql::Driver> driver;

  // Reads outside a transaction: autocommit on a pooled connection.
  Rows read(std::string_view q, const Params& p = {}) {
    sql::Lease lease = driver->acquire();
    return lease->query(q, p);
  }

  template <typename Fn>
  auto tx(Fn&& fn) {
    return sql::in_transaction(*driver, std::forward<Fn>(fn));
  }

  std::optional<UsageDay> newest_day(Connection& c, std::int64_t device_id) {
    Rows rows = c.query(
        fmt::format("SELECT {} FROM usage_days WHERE device_id = ? ORDER BY date DESC LIMIT 1", USAGE_COLS),
        {device_id});
    if (rows.empty()) return std::nullopt;
    return read_usage(rows[0]);
  }

  Device with_today(Connection& c, Device d) {
    d.today = newest_day(c, d.id);
    if (d.today) d.time_zone = d.today->time_zone;
    return d;
  }

  // The device's last reported status, for the stale marks of its commands (null when none).
  Json device_status(Connection& c, std::int64_t device_id) {
    Rows rows = c.query("SELECT status FROM devices WHERE id = ?", {device_id});
    return rows.empty() ? Json(nullptr) : json_or_null(rows[0].opt_text(0));
  }

  Command marked(Command cmd, const Json& status) {
    cmd.stale = command_is_stale(cmd, status);
    return cmd;
  }

  bool owns_device(Connection& c, std::int64_t owner_id, std::int64_t device_id) {
    return !c.query("SELECT 1 FROM devices WHERE id = ? AND owner_id = ?", {device_id, owner_id}).empty();
  }
};

Storage::Storage(std::unique_ptr<sql::Driver> driver) : impl_(std::make_unique<Impl>()) {
  impl_->driver = std::move(driver);
  sql::migrate(*impl_->driver);
}

Storage::~Storage() = default;

Backend Storage::backend() const { return impl_->driver->backend(); }

sql::Driver& Storage::driver() { return *impl_->driver; }

bool Storage::healthy() noexcept {
  try {
    Rows rows = impl_->read("SELECT 1");
    return rows.size() == 1 && rows[0].int64(0) == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// --- owners ------------------------------------------------------------------------------------

std::optional<Owner> Storage::create_owner(const std::string& email, const std::string& password_hash,
                                           std::int64_t now) {
  return impl_->tx([&](Connection& c) -> std::optional<Owner> {
    Rows rows = c.query(fmt::format("INSERT INTO owners (email, password_hash, created_at) VALUES (?, ?, ?)"
                                    " ON CONFLICT DO NOTHING RETURNING {}",
                                    OWNER_COLS),
                        {email, password_hash, now});
    if (rows.empty()) return std::nullopt;
    return read_owner(rows[0]);
  });
}

std::optional<Owner> Storage::find_owner_by_email(const std::string& email) {
  Rows rows = impl_->read(sel(OWNER_COLS, "owners WHERE email = ?"), {email});
  if (rows.empty()) return std::nullopt;
  return read_owner(rows[0]);
}

std::optional<Owner> Storage::find_owner(std::int64_t owner_id) {
  Rows rows = impl_->read(sel(OWNER_COLS, "owners WHERE id = ?"), {owner_id});
  if (rows.empty()) return std::nullopt;
  return read_owner(rows[0]);
}

std::int64_t Storage::count_owners() { return impl_->read("SELECT COUNT(*) FROM owners")[0].int64(0); }

void Storage::set_owner_password(std::int64_t owner_id, const std::string& password_hash) {
  impl_->tx([&](Connection& c) {
    c.exec("UPDATE owners SET password_hash = ? WHERE id = ?", {password_hash, owner_id});
  });
}

// --- sessions ----------------------------------------------------------------------------------

void Storage::create_session(const Session& x) {
  impl_->tx([&](Connection& c) {
    c.exec("INSERT INTO sessions (id_hash, owner_id, csrf_token, created_at, last_seen_at, expires_at)"
           " VALUES (?, ?, ?, ?, ?, ?)",
           {x.id_hash, x.owner_id, x.csrf_token, x.created_at, x.last_seen_at, x.expires_at});
  });
}

std::optional<Session> Storage::touch_session(const std::string& id_hash, std::int64_t now,
                                              std::int64_t idle_seconds) {
  return impl_->tx([&](Connection& c) -> std::optional<Session> {
    Rows rows = c.query(fmt::format("UPDATE sessions SET last_seen_at = ?, expires_at = ?"
                                    " WHERE id_hash = ? AND expires_at > ? RETURNING {}",
                                    SESSION_COLS),
                        {now, now + idle_seconds, id_hash, now});
    if (rows.empty()) return std::nullopt;
    return read_session(rows[0]);
  });
}

void Storage::delete_session(const std::string& id_hash) {
  impl_->tx([&](Connection& c) { c.exec("DELETE FROM sessions WHERE id_hash = ?", {id_hash}); });
}

void Storage::delete_owner_sessions(std::int64_t owner_id) {
  impl_->tx([&](Connection& c) { c.exec("DELETE FROM sessions WHERE owner_id = ?", {owner_id}); });
}

// --- rate limits -------------------------------------------------------------------------------

RateDecision Storage::hit(const std::string& key, std::int64_t window_seconds, std::int64_t limit,
                          std::int64_t now) {
  if (window_seconds < 1) window_seconds = 1;
  const std::int64_t start = now - (now % window_seconds);
  const std::int64_t end = start + window_seconds;
  return impl_->tx([&](Connection& c) {
    // One statement counts and reads back, so two instances counting at once never lose a hit.
    Rows rows = c.query(
        "INSERT INTO rate_limits (key, window_start, window_end, count) VALUES (?, ?, ?, 1)"
        " ON CONFLICT (key) DO UPDATE SET"
        " count = CASE WHEN rate_limits.window_start = excluded.window_start THEN rate_limits.count + 1 ELSE 1 END,"
        " window_start = excluded.window_start, window_end = excluded.window_end"
        " RETURNING count, window_end",
        {key, start, end});
    RateDecision d;
    d.count = rows.at(0).int64(0);
    d.allowed = d.count <= limit;
    d.retry_after = d.allowed ? 0 : std::max<std::int64_t>(1, rows[0].int64(1) - now);
    return d;
  });
}

// --- pairings ----------------------------------------------------------------------------------

PairingCreate Storage::create_pairing(const NewPairing& p, std::int64_t max_pending) {
  return impl_->tx([&](Connection& c) {
    PairingCreate out;
    // Requests from one address queue here, so the count below stays true until the insert.
    // (SQLite's write transaction already serialises them.)
    if (backend() == Backend::postgres) c.query("SELECT pg_advisory_xact_lock(?)", {fnv1a63("pairing " + p.address)});
    const std::int64_t pending =
        c.query("SELECT COUNT(*) FROM pairings WHERE address = ? AND state = 'pending' AND expires_at > ?",
                {p.address, p.requested_at})[0]
            .int64(0);
    if (pending >= max_pending) {
      out.outcome = PairingCreate::Outcome::address_full;
      return out;
    }
    // A pending pairing past its expiry no longer holds its user code.
    c.exec("UPDATE pairings SET state = 'expired' WHERE user_code = ? AND state = 'pending' AND expires_at <= ?",
           {p.user_code, p.requested_at});
    Rows rows = c.query(fmt::format("INSERT INTO pairings (device_code_hash, user_code, name, platform,"
                                    " agent_version, address, requested_at, expires_at, state)"
                                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending') ON CONFLICT DO NOTHING RETURNING {}",
                                    PAIRING_COLS),
                        {p.device_code_hash, p.user_code, p.name, p.platform, sql::opt(p.agent_version), p.address,
                         p.requested_at, p.expires_at});
    if (rows.empty()) {
      out.outcome = PairingCreate::Outcome::code_taken;
      return out;
    }
    out.pairing = read_pairing(rows[0], p.requested_at);
    return out;
  });
}

std::int64_t Storage::count_pending_pairings(const std::string& address, std::int64_t now) {
  return impl_
      ->read("SELECT COUNT(*) FROM pairings WHERE address = ? AND state = 'pending' AND expires_at > ?",
             {address, now})[0]
      .int64(0);
}

std::optional<Pairing> Storage::find_pairing_by_device_code(const std::string& device_code_hash,
                                                            std::int64_t now) {
  Rows rows = impl_->read(sel(PAIRING_COLS, "pairings WHERE device_code_hash = ?"), {device_code_hash});
  if (rows.empty()) return std::nullopt;
  return read_pairing(rows[0], now);
}

std::optional<Pairing> Storage::find_pairing_by_user_code(const std::string& user_code, std::int64_t now) {
  Rows rows = impl_->read(
      sel(PAIRING_COLS, "pairings WHERE user_code = ? ORDER BY (CASE WHEN state = 'pending' AND expires_at > ?"
                        " THEN 0 ELSE 1 END), id DESC LIMIT 1"),
      {user_code, now});
  if (rows.empty()) return std::nullopt;
  return read_pairing(rows[0], now);
}

ApprovalResult Storage::approve_pairing(std::int64_t pairing_id, std::int64_t owner_id,
                                        const std::optional<std::string>& device_name, std::int64_t now) {
  return impl_->tx([&](Connection& c) {
    ApprovalResult out;
    // The conditional move decides between two owners (or two instances) approving at once.
    Rows rows = c.query(fmt::format("UPDATE pairings SET state = 'approved', owner_id = ?, decided_at = ?"
                                    " WHERE id = ? AND state = 'pending' AND expires_at > ? RETURNING {}",
                                    PAIRING_COLS),
                        {owner_id, now, pairing_id, now});
    if (rows.empty()) {
      Rows any = c.query(sel(PAIRING_COLS, "pairings WHERE id = ?"), {pairing_id});
      if (any.empty()) return out;
      out.outcome = Outcome::conflict;
      out.pairing = read_pairing(any[0], now);
      return out;
    }
    Pairing p = read_pairing(rows[0], now);
    Rows dev = c.query(fmt::format("INSERT INTO devices (owner_id, name, platform, agent_version, linked_at, revoked)"
                                   " VALUES (?, ?, ?, ?, ?, 0) RETURNING {}",
                                   DEVICE_COLS),
                       {owner_id, device_name.value_or(p.name), p.platform, sql::opt(p.agent_version), now});
    Device d = read_device(dev.at(0));
    c.exec("UPDATE pairings SET device_id = ? WHERE id = ?", {d.id, p.id});
    p.device_id = d.id;
    out.outcome = Outcome::ok;
    out.pairing = std::move(p);
    out.device = std::move(d);
    return out;
  });
}

PairingResult Storage::deny_pairing(std::int64_t pairing_id, std::int64_t owner_id, std::int64_t now) {
  return impl_->tx([&](Connection& c) {
    PairingResult out;
    Rows rows = c.query(fmt::format("UPDATE pairings SET state = 'denied', owner_id = ?, decided_at = ?"
                                    " WHERE id = ? AND state = 'pending' AND expires_at > ? RETURNING {}",
                                    PAIRING_COLS),
                        {owner_id, now, pairing_id, now});
    if (!rows.empty()) {
      out.outcome = Outcome::ok;
      out.pairing = read_pairing(rows[0], now);
      return out;
    }
    Rows any = c.query(sel(PAIRING_COLS, "pairings WHERE id = ?"), {pairing_id});
    if (any.empty()) return out;
    out.outcome = Outcome::conflict;
    out.pairing = read_pairing(any[0], now);
    return out;
  });
}

TokenPollResult Storage::collect_token(const std::string& device_code_hash, const std::string& token_hash,
                                       std::int64_t now) {
  return impl_->tx([&](Connection& c) {
    TokenPollResult out;
    // Collected once: the conditional move lets exactly one poll take the token.
    Rows taken = c.query("UPDATE pairings SET collected_at = ? WHERE device_code_hash = ? AND state = 'approved'"
                         " AND collected_at IS NULL AND expires_at > ? RETURNING device_id",
                         {now, device_code_hash, now});
    if (!taken.empty() && !taken[0].is_null(0)) {
      Rows dev = c.query(fmt::format("UPDATE devices SET token_hash = ? WHERE id = ? AND revoked = 0 RETURNING {}",
                                     DEVICE_COLS),
                         {token_hash, taken[0].int64(0)});
      if (!dev.empty()) {
        out.outcome = TokenPoll::issued;
        out.device = read_device(dev[0]);
        return out;
      }
      out.outcome = TokenPoll::expired;  // the owner removed the machine before it collected
      return out;
    }
    Rows rows = c.query(sel(PAIRING_COLS, "pairings WHERE device_code_hash = ?"), {device_code_hash});
    if (rows.empty()) {
      out.outcome = TokenPoll::unknown;
      return out;
    }
    const Pairing p = read_pairing(rows[0], now);
    if (p.collected_at || p.expires_at <= now) {
      out.outcome = TokenPoll::expired;
    } else if (p.state == PAIRING_DENIED) {
      out.outcome = TokenPoll::denied;
    } else if (p.state == PAIRING_PENDING) {
      out.outcome = TokenPoll::pending;
    } else {
      out.outcome = TokenPoll::expired;
    }
    return out;
  });
}

// --- devices -----------------------------------------------------------------------------------

std::optional<Device> Storage::find_device_by_token(const std::string& token_hash) {
  Rows rows = impl_->read(sel(DEVICE_COLS, "devices WHERE token_hash = ?"), {token_hash});
  if (rows.empty()) return std::nullopt;
  return read_device(rows[0]);
}

std::vector<Device> Storage::list_devices(std::int64_t owner_id) {
  sql::Lease lease = impl_->driver->acquire();
  Rows rows = lease->query(sel(DEVICE_COLS, "devices WHERE owner_id = ? ORDER BY id"), {owner_id});
  std::vector<Device> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(impl_->with_today(*lease, read_device(r)));
  return out;
}

std::optional<Device> Storage::get_device(std::int64_t owner_id, std::int64_t device_id) {
  sql::Lease lease = impl_->driver->acquire();
  Rows rows = lease->query(sel(DEVICE_COLS, "devices WHERE id = ? AND owner_id = ?"), {device_id, owner_id});
  if (rows.empty()) return std::nullopt;
  return impl_->with_today(*lease, read_device(rows[0]));
}

bool Storage::revoke_device(std::int64_t owner_id, std::int64_t device_id, std::int64_t now) {
  return impl_->tx([&](Connection& c) {
    const auto n = c.exec("UPDATE devices SET revoked = 1, revoked_at = ? WHERE id = ? AND owner_id = ? AND revoked = 0",
                          {now, device_id, owner_id});
    if (n == 0) return impl_->owns_device(c, owner_id, device_id);  // already removed: still done
    c.exec("UPDATE commands SET state = 'cancelled', note = 'device removed', mac = NULL"
           " WHERE device_id = ? AND state IN ('held', 'queued', 'delivered')",
           {device_id});
    return true;
  });
}

bool Storage::rename_device(std::int64_t owner_id, std::int64_t device_id, const std::string& name) {
  return impl_->tx([&](Connection& c) {
    return c.exec("UPDATE devices SET name = ? WHERE id = ? AND owner_id = ?", {name, device_id, owner_id}) > 0;
  });
}

// --- the machine's sync ------------------------------------------------------------------------

namespace {

// What an acknowledgement does to its command.
struct AckMove {
  const char* state;
  std::optional<std::string> note;
};

AckMove ack_move(const std::string& result, std::int64_t delivery_count) {
  if (result == "ok") return {COMMAND_APPLIED, std::nullopt};
  // The machine answers "replayed nonce" when it sees a command again that it applied before (our
  // resend after a lost reply) and also when its nonce store failed: after a resend, the likely
  // truth is that it was applied; the machine's next reported policy settles it.
  if (result == "rejected: replayed nonce" && delivery_count > 1)
    return {COMMAND_APPLIED, std::string("probably applied earlier")};
  if (result.starts_with("rejected")) return {COMMAND_REJECTED, std::nullopt};
  return {COMMAND_FAILED, std::nullopt};
}

// Rows written a chunk per statement, so that a sync costs a few round trips instead of one per
// row. Items with the same key keep the last one (one statement may not touch a row twice); the
// result is the number of rows the statements returned (with RETURNING) or changed.
constexpr size_t ROWS_PER_STATEMENT = 100;

template <typename T, typename KeyFn, typename BindFn>
std::int64_t insert_rows(Connection& c, const std::vector<T>& items, KeyFn key, std::string_view head,
                         std::string_view tuple, std::string_view tail, BindFn bind) {
  std::map<std::string, size_t> last;
  for (size_t i = 0; i < items.size(); ++i) last[key(items[i])] = i;
  std::vector<size_t> order;
  order.reserve(last.size());
  for (const auto& [_, i] : last) order.push_back(i);
  std::sort(order.begin(), order.end());
  const bool returning = tail.find("RETURNING") != std::string_view::npos;
  std::int64_t n = 0;
  for (size_t from = 0; from < order.size(); from += ROWS_PER_STATEMENT) {
    const size_t count = std::min(ROWS_PER_STATEMENT, order.size() - from);
    std::string statement(head);
    statement += " VALUES ";
    Params params;
    for (size_t k = 0; k < count; ++k) {
      if (k) statement += ", ";
      statement += tuple;
      bind(params, items[order[from + k]]);
    }
    statement += ' ';
    statement += tail;
    n += returning ? static_cast<std::int64_t>(c.query(statement, params).size()) : c.exec(statement, params);
  }
  return n;
}

}  // namespace

SyncResult Storage::sync_device(std::int64_t device_id, const SyncBatch& batch, std::int64_t now,
                                int max_commands) {
  return impl_->tx([&](Connection& c) {
    SyncResult out;
    const std::int64_t seen =
        batch.status
            ? c.exec("UPDATE devices SET last_seen_at = ?, last_address = ?, status = ? WHERE id = ? AND revoked = 0",
                     {now, batch.address, json_text(*batch.status), device_id})
            : c.exec("UPDATE devices SET last_seen_at = ?, last_address = ? WHERE id = ? AND revoked = 0",
                     {now, batch.address, device_id});
    if (seen == 0) {
      out.device_live = false;
      return out;
    }

    // Totals: a resend replaces the row with the same figures, never adds to it. An unchanged
    // row is not rewritten (most of a resend is unchanged).
    insert_rows(c, batch.usage_days, [](const UsageDay& d) { return d.date; },
                "INSERT INTO usage_days (device_id, date, time_zone, used_seconds, limit_seconds, profile,"
                " clock_verified, received_at)",
                "(?, ?, ?, ?, ?, ?, ?, ?)",
                "ON CONFLICT (device_id, date) DO UPDATE SET time_zone = excluded.time_zone,"
                " used_seconds = excluded.used_seconds, limit_seconds = excluded.limit_seconds,"
                " profile = excluded.profile, clock_verified = excluded.clock_verified, received_at = excluded.received_at",
                [&](Params& p, const UsageDay& d) {
                  p.insert(p.end(), {device_id, d.date, d.time_zone, d.used_seconds, sql::opt(d.limit_seconds),
                                     sql::opt(d.profile), b(d.clock_verified), now});
                });
    insert_rows(c, batch.app_days, [](const AppDay& a) { return a.date + '\0' + a.app + '\0' + a.exe_path; },
                "INSERT INTO app_days (device_id, date, app, exe_path, seconds)", "(?, ?, ?, ?, ?)",
                "ON CONFLICT (device_id, date, app, exe_path) DO UPDATE SET seconds = excluded.seconds"
                " WHERE app_days.seconds <> excluded.seconds",
                [&](Params& p, const AppDay& a) { p.insert(p.end(), {device_id, a.date, a.app, a.exe_path, a.seconds}); });
    insert_rows(c, batch.domain_days, [](const DomainDay& d) { return d.date + '\0' + d.domain; },
                "INSERT INTO domain_days (device_id, date, domain, queries, blocked)", "(?, ?, ?, ?, ?)",
                "ON CONFLICT (device_id, date, domain) DO UPDATE SET queries = excluded.queries,"
                " blocked = excluded.blocked"
                " WHERE domain_days.queries <> excluded.queries OR domain_days.blocked <> excluded.blocked",
                [&](Params& p, const DomainDay& d) {
                  p.insert(p.end(), {device_id, d.date, d.domain, d.queries, d.blocked});
                });
    // Events seen before are skipped; RETURNING names only the rows really added.
    out.events_added = insert_rows(
        c, batch.events, [](const Event& e) { return e.client_event_id; },
        "INSERT INTO events (device_id, client_event_id, kind, occurred_at, detail, received_at)", "(?, ?, ?, ?, ?, ?)",
        "ON CONFLICT (device_id, client_event_id) DO NOTHING RETURNING id",
        [&](Params& p, const Event& e) {
          p.insert(p.end(), {device_id, e.client_event_id, e.kind, e.occurred_at,
                             e.detail.is_null() ? Value(nullptr) : Value(json_text(e.detail)), now});
        });

    // Acknowledgements before choosing, so that an applied command is not sent again. Only a
    // command that was delivered and not yet acknowledged moves (a late ack for a command the
    // owner cancelled after delivery still records what the machine did). The MAC goes with the
    // ack: it is no longer needed, and with the published salt it would let anyone test guesses
    // of the control password offline.
    for (const Ack& a : batch.acks) {
      Rows cur = c.query("SELECT delivery_count FROM commands WHERE id = ? AND device_id = ?"
                         " AND delivered_at IS NOT NULL AND acked_at IS NULL",
                         {a.command_id, device_id});
      if (cur.empty()) continue;
      const AckMove move = ack_move(a.result, cur[0].int64(0));
      out.acks_applied += c.exec(
          "UPDATE commands SET state = ?, result = ?, note = COALESCE(?, note), acked_at = ?, mac = NULL"
          " WHERE id = ? AND device_id = ? AND acked_at IS NULL",
          {std::string(move.state), a.result, sql::opt(move.note), now, a.command_id, device_id});
    }

    // Never delivered after its expiry.
    c.exec("UPDATE commands SET state = 'expired', mac = NULL"
           " WHERE device_id = ? AND state IN ('held', 'queued', 'delivered') AND expires_at <= ?",
           {device_id, now});

    // A held restore of a policy is dropped when the machine no longer runs the policy it would
    // undo: someone changed the rules there after it was applied.
    if (batch.status && batch.status->is_object()) {
      const Json policy = hw::json::member(*batch.status, "policy");
      if (policy.is_object()) {
        Rows held = c.query("SELECT h.id, b.payload FROM commands h JOIN commands b ON b.id = h.restore_of"
                            " WHERE h.device_id = ? AND h.state = 'held' AND b.state = 'applied'",
                            {device_id});
        for (const Row& r : held) {
          const Json base = json_or_null(r.opt_text(1));
          bool same = true;
          for (const char* name : {"weekday", "weekend"})
            same = same && same_profile(hw::json::member(policy, name), hw::json::member(base, name));
          if (!same)
            c.exec("UPDATE commands SET state = 'cancelled', note = 'policy changed on the machine', mac = NULL"
                   " WHERE id = ? AND state = 'held'",
                   {r.int64(0)});
        }
      }
    }
    c.exec("UPDATE commands SET state = 'queued' WHERE device_id = ? AND state = 'held' AND not_before <= ?",
           {device_id, now});

    // Choose: at least once, oldest first. Each move is conditional, so a command cancelled at
    // this moment by its owner is not delivered.
    Rows ids = c.query("SELECT id FROM commands WHERE device_id = ? AND state IN ('queued', 'delivered')"
                       " AND expires_at > ? AND (not_before IS NULL OR not_before <= ?) ORDER BY id LIMIT ?",
                       {device_id, now, now, std::int64_t{max_commands}});
    for (const Row& r : ids) {
      Rows moved = c.query(fmt::format("UPDATE commands SET state = 'delivered', delivered_at = COALESCE(delivered_at, ?),"
                                       " delivery_count = delivery_count + 1"
                                       " WHERE id = ? AND state IN ('queued', 'delivered') RETURNING {}",
                                       COMMAND_COLS),
                           {now, r.int64(0)});
      if (!moved.empty()) out.commands.push_back(read_command(moved[0]));
    }
    return out;
  });
}

// --- owner-side reads --------------------------------------------------------------------------

std::vector<UsageDay> Storage::usage_days(std::int64_t owner_id, std::int64_t device_id, const std::string& from,
                                          const std::string& to) {
  Rows rows = impl_->read(
      fmt::format("SELECT u.date, u.time_zone, u.used_seconds, u.limit_seconds, u.profile, u.clock_verified"
                  " FROM usage_days u JOIN devices d ON d.id = u.device_id"
                  " WHERE u.device_id = ? AND d.owner_id = ? AND u.date >= ? AND u.date <= ? ORDER BY u.date"),
      {device_id, owner_id, from, to});
  std::vector<UsageDay> out;
  for (const Row& r : rows) out.push_back(read_usage(r));
  return out;
}

std::vector<AppDay> Storage::app_days(std::int64_t owner_id, std::int64_t device_id, const std::string& date) {
  Rows rows = impl_->read("SELECT a.date, a.app, a.exe_path, a.seconds FROM app_days a JOIN devices d ON d.id = a.device_id"
                          " WHERE a.device_id = ? AND d.owner_id = ? AND a.date = ?"
                          " ORDER BY a.seconds DESC, a.app, a.exe_path",
                          {device_id, owner_id, date});
  std::vector<AppDay> out;
  for (const Row& r : rows) out.push_back(AppDay{r.text(0), r.text(1), r.text(2), r.int64(3)});
  return out;
}

std::vector<DomainDay> Storage::domain_days(std::int64_t owner_id, std::int64_t device_id, const std::string& date,
                                            int limit) {
  Rows rows = impl_->read(
      "SELECT x.date, x.domain, x.queries, x.blocked FROM domain_days x JOIN devices d ON d.id = x.device_id"
      " WHERE x.device_id = ? AND d.owner_id = ? AND x.date = ? ORDER BY x.queries DESC, x.domain LIMIT ?",
      {device_id, owner_id, date, std::int64_t{std::max(limit, 0)}});
  std::vector<DomainDay> out;
  for (const Row& r : rows) out.push_back(DomainDay{r.text(0), r.text(1), r.int64(2), r.int64(3)});
  return out;
}

std::vector<Event> Storage::events(std::int64_t owner_id, std::int64_t device_id,
                                   std::optional<std::int64_t> before_id, int limit) {
  Rows rows = impl_->read(
      "SELECT e.id, e.client_event_id, e.kind, e.occurred_at, e.detail, e.received_at"
      " FROM events e JOIN devices d ON d.id = e.device_id"
      " WHERE e.device_id = ? AND d.owner_id = ? AND e.id < ? ORDER BY e.id DESC LIMIT ?",
      {device_id, owner_id, before_id.value_or(INT64_MAX), std::int64_t{std::max(limit, 0)}});
  std::vector<Event> out;
  for (const Row& r : rows) out.push_back(read_event(r));
  return out;
}

// --- commands (owner side) ---------------------------------------------------------------------

CommandResult Storage::queue_command(std::int64_t owner_id, std::int64_t device_id, const NewCommand& x,
                                     std::int64_t now) {
  return impl_->tx([&](Connection& c) {
    CommandResult out;
    if (c.query("SELECT 1 FROM devices WHERE id = ? AND owner_id = ? AND revoked = 0", {device_id, owner_id})
            .empty())
      return out;
    if (x.restore_of &&
        c.query("SELECT 1 FROM commands WHERE id = ? AND device_id = ? AND action = 'set_policy'",
                {*x.restore_of, device_id})
            .empty()) {
      out.outcome = Outcome::invalid;
      return out;
    }
    const bool held = x.not_before && *x.not_before > now;
    Rows rows = c.query(fmt::format("INSERT INTO commands (device_id, action, nonce, expires_at, payload, mac, state,"
                                    " created_at, not_before, delivery_count, restore_of, signed_salt)"
                                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?)"
                                    " ON CONFLICT (device_id, nonce) DO NOTHING RETURNING {}",
                                    COMMAND_COLS),
                        {device_id, x.action, x.nonce, x.expires_at, json_text(x.payload), sql::opt(x.mac),
                         std::string(held ? COMMAND_HELD : COMMAND_QUEUED), now, sql::opt(x.not_before),
                         sql::opt(x.restore_of), sql::opt(x.signed_salt)});
    if (rows.empty()) {
      out.outcome = Outcome::conflict;
      return out;
    }
    out.outcome = Outcome::ok;
    out.command = impl_->marked(read_command(rows[0]), impl_->device_status(c, device_id));
    return out;
  });
}

std::vector<Command> Storage::list_commands(std::int64_t owner_id, std::int64_t device_id, int limit) {
  sql::Lease lease = impl_->driver->acquire();
  std::vector<Command> out;
  if (!impl_->owns_device(*lease, owner_id, device_id)) return out;
  // Two autocommit reads, not a write transaction (SQLite's would hold the write lock): a report
  // landing between them is seen by the next listing.
  const Json status = impl_->device_status(*lease, device_id);
  Rows rows = lease->query(fmt::format("SELECT {} FROM commands WHERE device_id = ? ORDER BY id DESC LIMIT ?", COMMAND_COLS),
                           {device_id, std::int64_t{std::max(limit, 0)}});
  for (const Row& r : rows) out.push_back(impl_->marked(read_command(r), status));
  return out;
}

std::optional<Command> Storage::get_command(std::int64_t owner_id, std::int64_t device_id, std::int64_t command_id) {
  sql::Lease lease = impl_->driver->acquire();
  Rows rows = lease->query(fmt::format("SELECT {} FROM commands WHERE id = ? AND device_id = ? AND device_id IN"
                                       " (SELECT id FROM devices WHERE owner_id = ?)",
                                       COMMAND_COLS),
                           {command_id, device_id, owner_id});
  if (rows.empty()) return std::nullopt;
  return impl_->marked(read_command(rows[0]), impl_->device_status(*lease, device_id));
}

CommandResult Storage::cancel_command(std::int64_t owner_id, std::int64_t device_id, std::int64_t command_id,
                                      std::int64_t now) {
  (void)now;
  return impl_->tx([&](Connection& c) {
    CommandResult out;
    Rows rows = c.query(fmt::format("UPDATE commands SET state = 'cancelled', mac = NULL"
                                    " WHERE id = ? AND device_id = ? AND state IN ('held', 'queued', 'delivered')"
                                    " AND device_id IN (SELECT id FROM devices WHERE owner_id = ?) RETURNING {}",
                                    COMMAND_COLS),
                        {command_id, device_id, owner_id});
    if (!rows.empty()) {
      out.outcome = Outcome::ok;
      out.command = read_command(rows[0]);
      return out;
    }
    Rows any = c.query(fmt::format("SELECT {} FROM commands WHERE id = ? AND device_id = ? AND device_id IN"
                                   " (SELECT id FROM devices WHERE owner_id = ?)",
                                   COMMAND_COLS),
                       {command_id, device_id, owner_id});
    if (any.empty()) return out;
    out.outcome = Outcome::conflict;
    out.command = read_command(any[0]);
    return out;
  });
}

// --- periodic jobs -----------------------------------------------------------------------------

JobLock Storage::try_job_lock(const std::string& name) {
  JobLock lock;
  if (backend() != Backend::postgres) {
    lock.held_ = true;
    return lock;
  }
  auto holder = std::make_unique<JobLock::Holder>();
  holder->key = fnv1a63("hourwarden-cloud job " + name);
  holder->conn = impl_->driver->connect_dedicated();
  Rows rows = holder->conn->query("SELECT pg_try_advisory_lock(?)", {holder->key});
  if (rows.empty() || rows[0].text(0) != "t") {
    holder->conn.reset();
    return lock;
  }
  lock.held_ = true;
  lock.holder_ = std::move(holder);
  return lock;
}

std::optional<std::int64_t> Storage::job_last_run(const std::string& name) {
  Rows rows = impl_->read("SELECT last_run FROM jobs WHERE name = ?", {name});
  if (rows.empty()) return std::nullopt;
  return rows[0].int64(0);
}

bool Storage::claim_job_run(const std::string& name, std::int64_t now, std::int64_t min_interval) {
  return impl_->tx([&](Connection& c) {
    return !c.query("INSERT INTO jobs (name, last_run) VALUES (?, ?) ON CONFLICT (name) DO UPDATE"
                    " SET last_run = excluded.last_run WHERE jobs.last_run <= ? RETURNING last_run",
                    {name, now, now - min_interval})
                .empty();
  });
}

// --- retention ---------------------------------------------------------------------------------

PruneCounts Storage::prune(std::int64_t now, const RetentionPolicy& policy) {
  const std::string cutoff = utc_date(now - std::int64_t{policy.day_rows_days} * DAY_SECONDS);
  const std::int64_t events_before = now - std::int64_t{policy.event_days} * DAY_SECONDS;
  return impl_->tx([&](Connection& c) {
    PruneCounts n;
    n.day_rows += c.exec("DELETE FROM usage_days WHERE date < ?", {cutoff});
    n.day_rows += c.exec("DELETE FROM app_days WHERE date < ?", {cutoff});
    n.day_rows += c.exec("DELETE FROM domain_days WHERE date < ?", {cutoff});
    n.events = c.exec("DELETE FROM events WHERE received_at < ?", {events_before});
    n.sessions = c.exec("DELETE FROM sessions WHERE expires_at <= ?", {now});
    n.pairings = c.exec("DELETE FROM pairings WHERE expires_at < ?", {now - PAIRING_KEEP_AFTER_EXPIRY});
    n.rate_windows = c.exec("DELETE FROM rate_limits WHERE window_end <= ?", {now});
    n.commands_expired = c.exec("UPDATE commands SET state = 'expired', mac = NULL"
                                " WHERE state IN ('held', 'queued', 'delivered') AND expires_at <= ?",
                                {now});
    return n;
  });
}

// --- opening -----------------------------------------------------------------------------------

std::unique_ptr<Storage> open_sqlite(const std::filesystem::path& data_dir, int pool_size) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) throw StorageError(fmt::format("cannot create {}: {}", data_dir.string(), ec.message()));
  return std::make_unique<Storage>(sql::make_sqlite_driver((data_dir / "cloud.sqlite3").string(), pool_size));
}

std::unique_ptr<Storage> open_postgres(const std::string& url, int pool_size) {
  return std::make_unique<Storage>(sql::make_postgres_driver(url, pool_size));
}

std::unique_ptr<Storage> open_storage(const std::string& target, int pool_size) {
  if (target.starts_with("postgres://") || target.starts_with("postgresql://")) return open_postgres(target, pool_size);
  return open_sqlite(target, pool_size);
}

}  // namespace hw::cloud_server
