#pragma once
// The cloud server's one storage: owners, sessions, rate-limit counters, pairings, devices, what
// the machines report, and the commands queued for them. Everything a second instance of the
// server needs lives here and nowhere in memory, so two instances on one PostgreSQL database
// serve the same owners and machines. The same class runs on SQLite (a file in the data folder)
// and on PostgreSQL; only the driver underneath differs (storage/driver.h).
//
// Conventions:
// - Times are whole seconds since the Unix epoch, passed in by the caller (`now`), so that tests
//   and the HTTP layer decide what "now" is.
// - Every method throws StorageError when the database cannot answer (down, locked for too long,
//   the file unreadable, a broken connection). The HTTP layer turns that into a 503: it is never a
//   reason to answer 401 to a machine.
// - Owner-side reads and changes take the owner's id and only ever touch that owner's rows: a
//   device, pairing or command of another owner looks exactly like one that does not exist.
// - The object is safe to use from many threads at once (a pool of connections underneath).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/json_text.h"

namespace hw::cloud_server {

using Json = hw::json::Json;

namespace sql {
class Driver;
}

// The database could not answer. what() names the operation and carries the driver's message.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- records -------------------------------------------------------------------------------------

struct Owner {
  std::int64_t id = 0;
  std::string email;          // as stored: the caller passes it normalised (trimmed, lower case)
  std::string password_hash;  // the password record (algorithm, parameters, salt, hash)
  std::int64_t created_at = 0;
};

struct Session {
  std::string id_hash;     // SHA-256 (hex) of the cookie's value; the value itself is never stored
  std::int64_t owner_id = 0;
  std::string csrf_token;  // sent to the page, compared with X-CSRF-Token
  std::int64_t created_at = 0;
  std::int64_t last_seen_at = 0;
  std::int64_t expires_at = 0;  // last_seen_at + the idle expiry
};

// The outcome of counting one request against a fixed window.
struct RateDecision {
  bool allowed = true;
  std::int64_t count = 0;        // requests counted in the current window, this one included
  std::int64_t retry_after = 0;  // seconds until the window ends (0 when allowed)
};

inline constexpr const char* PAIRING_PENDING = "pending";
inline constexpr const char* PAIRING_APPROVED = "approved";
inline constexpr const char* PAIRING_DENIED = "denied";
inline constexpr const char* PAIRING_EXPIRED = "expired";

struct Pairing {
  std::int64_t id = 0;
  std::string device_code_hash;  // SHA-256 (hex) of the device code
  std::string user_code;         // 8 letters, upper case, no dash
  std::string name;
  std::string platform;
  std::optional<std::string> agent_version;
  std::string address;           // the client address that asked
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
  std::string state;             // PAIRING_*; a pending pairing past expires_at reads as expired
  std::optional<std::int64_t> owner_id;   // who approved or denied it
  std::optional<std::int64_t> device_id;  // set at approval
  std::optional<std::int64_t> decided_at;
  std::optional<std::int64_t> collected_at;  // when the machine took its token
};

struct NewPairing {
  std::string device_code_hash;
  std::string user_code;
  std::string name;
  std::string platform;
  std::optional<std::string> agent_version;
  std::string address;
  std::int64_t requested_at = 0;
  std::int64_t expires_at = 0;
};

// One daily usage total as the machine reports it (a total: a resend replaces, never adds).
struct UsageDay {
  std::string date;  // "YYYY-MM-DD", the machine's local date
  std::string time_zone;
  std::int64_t used_seconds = 0;
  std::optional<std::int64_t> limit_seconds;
  std::optional<std::string> profile;
  bool clock_verified = false;
};

struct AppDay {
  std::string date;
  std::string app;
  std::string exe_path;  // "" when the machine had none
  std::int64_t seconds = 0;
};

struct DomainDay {
  std::string date;
  std::string domain;
  std::int64_t queries = 0;
  std::int64_t blocked = 0;
};

struct Event {
  std::int64_t id = 0;           // the server's own id (0 before it is stored)
  std::string client_event_id;   // the machine's id, unique per device
  std::string kind;
  std::string occurred_at;       // as the machine sent it (ISO 8601 UTC text)
  Json detail;                   // as sent (an object, or null)
  std::int64_t received_at = 0;
};

struct Device {
  std::int64_t id = 0;  // from a sequence; stays below 2^53
  std::int64_t owner_id = 0;
  std::string name;
  std::string platform;
  std::optional<std::string> agent_version;
  std::int64_t linked_at = 0;
  std::optional<std::int64_t> last_seen_at;
  std::optional<std::string> last_address;
  bool revoked = false;
  Json status;  // the last `status` object the machine sent; null before its first sync
  // Filled by the owner-side reads (get_device, list_devices): the newest usage day and its zone.
  std::optional<UsageDay> today;
  std::optional<std::string> time_zone;
};

inline constexpr const char* COMMAND_HELD = "held";
inline constexpr const char* COMMAND_QUEUED = "queued";
inline constexpr const char* COMMAND_DELIVERED = "delivered";
inline constexpr const char* COMMAND_APPLIED = "applied";
inline constexpr const char* COMMAND_REJECTED = "rejected";
inline constexpr const char* COMMAND_FAILED = "failed";
inline constexpr const char* COMMAND_EXPIRED = "expired";
inline constexpr const char* COMMAND_CANCELLED = "cancelled";

struct Command {
  std::int64_t id = 0;
  std::int64_t device_id = 0;
  std::string action;  // "unlock" or "set_policy"
  std::string nonce;
  std::int64_t expires_at = 0;
  Json payload;                    // exactly as queued
  std::optional<std::string> mac;  // set_policy only; erased once the command is acknowledged
  std::string state;               // COMMAND_*
  std::optional<std::string> result;  // the machine's acknowledgement text
  std::optional<std::string> note;    // the server's own remark ("probably applied earlier", ...)
  std::int64_t created_at = 0;
  std::optional<std::int64_t> not_before;
  std::optional<std::int64_t> delivered_at;  // the first delivery
  std::int64_t delivery_count = 0;
  std::optional<std::int64_t> acked_at;
  std::optional<std::int64_t> restore_of;
  // set_policy: the machine's control salt (hex) the page signed with, when it said so.
  std::optional<std::string> signed_salt;
  // Filled by the owner-side reads: still waiting, but signed with a salt the machine no longer
  // reports (command_is_stale), so it would be refused.
  bool stale = false;
};

struct NewCommand {
  std::string action;
  std::string nonce;
  std::int64_t expires_at = 0;
  Json payload;
  std::optional<std::string> mac;
  std::optional<std::int64_t> not_before;  // present and in the future: the command starts held
  std::optional<std::int64_t> restore_of;
  std::optional<std::string> signed_salt;
};

// Whether a command waits (held, queued, or delivered and not yet acknowledged).
bool command_waiting(const Command& c);

// A waiting set_policy that names the salt it was signed with, on a machine whose last report
// carries another control salt or none (its password was changed, or cleared by an unlock): the
// machine derives another key and will refuse it. A machine that never reported, and a command
// that names no salt, tell nothing: not stale.
bool command_is_stale(const Command& c, const Json& device_status);

// One acknowledgement from a sync body: the command id as the server sent it and the result text.
struct Ack {
  std::int64_t command_id = 0;
  std::string result;
};

// What one sync brings, already checked item by item (device_api.h drops malformed items).
struct SyncBatch {
  std::optional<Json> status;  // replaces the device's last status when present
  std::string address;         // the client address (recorded as last_address)
  std::vector<UsageDay> usage_days;
  std::vector<AppDay> app_days;
  std::vector<DomainDay> domain_days;
  std::vector<Event> events;
  std::vector<Ack> acks;
};

struct SyncResult {
  std::vector<Command> commands;  // to deliver now, oldest first (mac included)
  std::int64_t events_added = 0;  // events that were new (the rest were resends)
  std::int64_t acks_applied = 0;  // acknowledgements that moved a command
  bool device_live = true;        // false: the device was revoked meanwhile (nothing was stored)
};

inline constexpr int MAX_COMMANDS_PER_SYNC = 20;

// Outcomes of owner-side changes that can fail for a reason the owner should see.
enum class Outcome {
  ok,
  not_found,  // no such row for this owner (another owner's row included)
  conflict,   // the row exists but is no longer in a state that allows the change
  invalid,    // the request names something that does not fit (restore_of: no set_policy of this device)
};

struct ApprovalResult {
  Outcome outcome = Outcome::not_found;
  std::optional<Pairing> pairing;
  std::optional<Device> device;
};

struct PairingCreate {
  enum class Outcome { created, code_taken, address_full } outcome = Outcome::created;
  std::optional<Pairing> pairing;  // with `created`
};

struct PairingResult {
  Outcome outcome = Outcome::not_found;
  std::optional<Pairing> pairing;
};

struct CommandResult {
  Outcome outcome = Outcome::not_found;  // conflict: a nonce already used for this device, or
                                         // (cancel) a command no longer cancellable
  std::optional<Command> command;
};

// What the machine's token poll finds.
enum class TokenPoll {
  issued,       // approved and collected now: the token hash was stored on the device
  pending,      // not decided yet
  denied,
  expired,      // collected before, or past its expiry
  unknown,      // no pairing with that device code
};

struct TokenPollResult {
  TokenPoll outcome = TokenPoll::unknown;
  std::optional<Device> device;  // with `issued`
};

struct RetentionPolicy {
  int day_rows_days = 400;  // usage, app and domain rows by their date
  int event_days = 90;      // events by the time they were received
};

struct PruneCounts {
  std::int64_t day_rows = 0;
  std::int64_t events = 0;
  std::int64_t sessions = 0;
  std::int64_t pairings = 0;
  std::int64_t rate_windows = 0;
  std::int64_t commands_expired = 0;
};

enum class Backend { sqlite, postgres };

// Held while a periodic job runs on this instance; releases on destruction. On PostgreSQL it holds
// a session advisory lock on a connection of its own; on SQLite (one host, one process) it always
// succeeds and holds nothing.
class JobLock {
 public:
  JobLock();
  JobLock(JobLock&&) noexcept;
  JobLock& operator=(JobLock&&) noexcept;
  ~JobLock();
  explicit operator bool() const { return held_; }

  struct Holder;  // the backend's own release
 private:
  friend class Storage;
  bool held_ = false;
  std::unique_ptr<Holder> holder_;
};

class Storage {
 public:
  // Takes over a driver (storage/driver.h) and brings its schema up to date. Throws StorageError.
  explicit Storage(std::unique_ptr<sql::Driver> driver);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  Backend backend() const;
  // The SQL layer underneath, for parts of the server that keep tables of their own (alerts).
  sql::Driver& driver();

  // SELECT 1: whether the database answers now (never throws).
  bool healthy() noexcept;

  // --- owners ------------------------------------------------------------------------------------
  // None when the e-mail is taken.
  std::optional<Owner> create_owner(const std::string& email, const std::string& password_hash, std::int64_t now);
  std::optional<Owner> find_owner_by_email(const std::string& email);
  std::optional<Owner> find_owner(std::int64_t owner_id);
  std::int64_t count_owners();
  void set_owner_password(std::int64_t owner_id, const std::string& password_hash);

  // --- sessions ----------------------------------------------------------------------------------
  void create_session(const Session& session);
  // The live session with this id hash, its last use moved to now and its expiry to now +
  // idle_seconds; none when unknown or expired.
  std::optional<Session> touch_session(const std::string& id_hash, std::int64_t now, std::int64_t idle_seconds);
  void delete_session(const std::string& id_hash);
  void delete_owner_sessions(std::int64_t owner_id);

  // --- rate limits -------------------------------------------------------------------------------
  // Counts one request under `key` in the fixed window of window_seconds that holds now; allowed
  // while the count is at most `limit`. Counted in the database, so all instances share it.
  RateDecision hit(const std::string& key, std::int64_t window_seconds, std::int64_t limit, std::int64_t now);

  // --- pairings ----------------------------------------------------------------------------------
  // Creates the pairing unless its address already has max_pending live pending pairings
  // (address_full; counted and inserted as one step, so concurrent requests cannot pass the cap)
  // or its user code is taken by another live pending pairing (code_taken: draw another code).
  PairingCreate create_pairing(const NewPairing& pairing, std::int64_t max_pending);
  // Live pending pairings asked from this address.
  std::int64_t count_pending_pairings(const std::string& address, std::int64_t now);
  std::optional<Pairing> find_pairing_by_device_code(const std::string& device_code_hash, std::int64_t now);
  // The live pending pairing with this normalised user code, else the newest with it; none when
  // no pairing ever had it. Past its expiry a pending one reads as expired.
  std::optional<Pairing> find_pairing_by_user_code(const std::string& user_code, std::int64_t now);
  // Moves a live pending pairing to approved and creates its device for the owner (named
  // `device_name` when given, else the name the machine sent). Exactly one of two concurrent
  // decisions wins; the other gets conflict.
  ApprovalResult approve_pairing(std::int64_t pairing_id, std::int64_t owner_id,
                                 const std::optional<std::string>& device_name, std::int64_t now);
  PairingResult deny_pairing(std::int64_t pairing_id, std::int64_t owner_id, std::int64_t now);
  // The machine's poll: on the first collection of an approved, unexpired pairing stores
  // token_hash on its device and answers issued; later polls answer expired.
  TokenPollResult collect_token(const std::string& device_code_hash, const std::string& token_hash, std::int64_t now);

  // --- devices -----------------------------------------------------------------------------------
  // The device that holds this token hash (revoked ones included: the caller answers 401 for them).
  std::optional<Device> find_device_by_token(const std::string& token_hash);
  std::vector<Device> list_devices(std::int64_t owner_id);
  std::optional<Device> get_device(std::int64_t owner_id, std::int64_t device_id);
  // Revokes the device (its token stops working for good) and cancels its undelivered commands.
  bool revoke_device(std::int64_t owner_id, std::int64_t device_id, std::int64_t now);
  bool rename_device(std::int64_t owner_id, std::int64_t device_id, const std::string& name);

  // --- the machine's sync --------------------------------------------------------------------------
  // One sync in one transaction: records status, address and last_seen_at; upserts the totals;
  // adds the events not seen before; applies the acks; expires what is past its expiry; releases
  // held commands whose time has come (or cancels a held restore whose base changed on the
  // machine); then chooses at most max_commands to deliver and marks them delivered.
  SyncResult sync_device(std::int64_t device_id, const SyncBatch& batch, std::int64_t now,
                         int max_commands = MAX_COMMANDS_PER_SYNC);

  // --- owner-side reads ----------------------------------------------------------------------------
  // Days from..to inclusive ("YYYY-MM-DD"), oldest first.
  std::vector<UsageDay> usage_days(std::int64_t owner_id, std::int64_t device_id, const std::string& from,
                                   const std::string& to);
  // Most seconds first.
  std::vector<AppDay> app_days(std::int64_t owner_id, std::int64_t device_id, const std::string& date);
  // Most queries first, at most `limit`.
  std::vector<DomainDay> domain_days(std::int64_t owner_id, std::int64_t device_id, const std::string& date,
                                     int limit);
  // Newest first, ids below `before_id` when given, at most `limit`.
  std::vector<Event> events(std::int64_t owner_id, std::int64_t device_id, std::optional<std::int64_t> before_id,
                            int limit);

  // --- commands (owner side) -----------------------------------------------------------------------
  // conflict: the nonce was used before for this device; not_found: not the owner's device, or
  // revoked. A not_before in the future makes the command held.
  CommandResult queue_command(std::int64_t owner_id, std::int64_t device_id, const NewCommand& command,
                              std::int64_t now);
  // Newest first. The reads fill Command::stale from the device's last status.
  std::vector<Command> list_commands(std::int64_t owner_id, std::int64_t device_id, int limit);
  std::optional<Command> get_command(std::int64_t owner_id, std::int64_t device_id, std::int64_t command_id);
  // Only held, queued or delivered commands; conflict otherwise.
  CommandResult cancel_command(std::int64_t owner_id, std::int64_t device_id, std::int64_t command_id,
                               std::int64_t now);

  // --- periodic jobs -------------------------------------------------------------------------------
  // Held by at most one instance at a time (pg_try_advisory_lock on PostgreSQL).
  JobLock try_job_lock(const std::string& name);
  std::optional<std::int64_t> job_last_run(const std::string& name);
  // Records a run at `now` unless one was recorded less than min_interval seconds before; true
  // when this caller's run was recorded (a conditional write: one instance wins).
  bool claim_job_run(const std::string& name, std::int64_t now, std::int64_t min_interval);

  // --- retention -----------------------------------------------------------------------------------
  // Deletes day rows dated more than policy.day_rows_days before now's UTC date, events received
  // more than event_days ago, expired sessions, pairings a day past their expiry, rate windows
  // that ended, and marks unacknowledged commands past their expiry expired.
  PruneCounts prune(std::int64_t now, const RetentionPolicy& policy = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The storage a server is started with: a "postgres://" or "postgresql://" URL opens PostgreSQL
// (a pool of pool_size connections); anything else is a data folder that holds "cloud.sqlite3"
// (created with the folder when missing). Throws StorageError.
std::unique_ptr<Storage> open_storage(const std::string& target, int pool_size = 4);
std::unique_ptr<Storage> open_sqlite(const std::filesystem::path& data_dir, int pool_size = 4);
std::unique_ptr<Storage> open_postgres(const std::string& url, int pool_size = 4);

// "YYYY-MM-DD" of the UTC day that holds `unix_seconds`.
std::string utc_date(std::int64_t unix_seconds);

}  // namespace hw::cloud_server
