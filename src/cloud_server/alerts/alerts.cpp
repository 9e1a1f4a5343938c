#include "cloud_server/alerts/alerts.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cloud/caps.h"
#include "cloud_server/storage/driver.h"
#include "foundation/log.h"

namespace hw::cloud_server {

using sql::Connection;
using sql::Row;
using sql::Rows;

namespace {

// The server's log lines for alerts (never the message body: it names the owner's machine).
namespace text {
constexpr const char* ALERT_ADDED = "Alert {} for device {}: {}";
constexpr const char* DELIVERY_FAILED = "Alert {}: {} delivery failed (attempt {} of {}): {}";
constexpr const char* DELIVERY_GAVE_UP = "Alert {}: gave up {} delivery after {} attempts";
constexpr const char* ALERTS_FAILED = "Alerts: {} failed: {}";
constexpr const char* SUBJECT = "Hourwarden: {} on \"{}\"";
}  // namespace text

constexpr const char* STATE_PENDING = "pending";
constexpr const char* STATE_SENT = "sent";
constexpr const char* STATE_FAILED = "failed";
constexpr const char* STATE_OFF = "off";
constexpr const char* SILENCE_JOB = "alerts-silence";
constexpr int DELIVERIES_PER_ROUND = 20;
// Modes from strictest to laxest: "normal" shuts the machine down at a limit, anything else does not.
constexpr const char* STRICT_MODE = "normal";

std::string json_text(const Json& v) {
  hw::json::DumpOptions o;
  o.item_sep = ",";
  o.key_sep = ":";
  o.ensure_ascii = false;
  return hw::json::dump(v, o);
}

Json parse_or_null(const std::string& s) {
  try {
    return hw::json::parse(s);
  } catch (const std::exception&) {
    return nullptr;
  }
}

bool same_value(const Json& a, const Json& b) {
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(b.dump());
}

std::optional<double> number(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// Minutes of the profile's block window; 0 when it has none (or a malformed one: it blocks nothing).
int window_minutes(const Json& profile) {
  if (!profile.is_object() || !profile.contains("BLOCK_START") || !profile.contains("BLOCK_END")) return 0;
  return hw::cloud::blocked_minutes(profile.at("BLOCK_START"), profile.at("BLOCK_END")).value_or(0);
}

std::set<std::string> text_set(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& e : list)
    if (e.is_string()) out.insert(e.get<std::string>());
  return out;
}

Alert read_alert(const Row& r) {
  Alert a;
  a.id = r.int64(0);
  a.device_id = r.int64(1);
  a.kind = r.text(2);
  a.detail = parse_or_null(r.text(3));
  a.created_at = r.int64(4);
  return a;
}

// A header value with nothing that could end the header: control characters become spaces.
std::string header_safe(std::string_view s) {
  std::string out;
  for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += T[(v >> 18) & 63];
    out += T[(v >> 12) & 63];
    out += T[(v >> 6) & 63];
    out += T[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += T[(v >> 18) & 63];
    out += T[(v >> 12) & 63];
    out += i + 1 < in.size() ? T[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// RFC 2047 for a header that is not plain ASCII (a machine's name in any script).
std::string encoded_word(std::string_view s) {
  const std::string safe = header_safe(s);
  if (std::all_of(safe.begin(), safe.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) return safe;
  return "=?UTF-8?B?" + base64(safe) + "?=";
}

bool loopback_host(const std::string& url) {
  CURLU* u = curl_url();
  char* host = nullptr;
  bool loop = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string h = host;
    loop = h == "localhost" || h.rfind("127.", 0) == 0 || h == "[::1]";
  }
  curl_free(host);
  curl_url_cleanup(u);
  return loop;
}

struct Upload {
  std::string data;
  size_t at = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t take = std::min(size * n, up->data.size() - up->at);
  std::copy_n(up->data.data() + up->at, take, buf);
  up->at += take;
  return take;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

struct CurlOnce {
  CurlOnce() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

CURL* new_easy(const AlertSettings& s) {
  static CurlOnce once;
  CURL* c = curl_easy_init();
  if (!c) return nullptr;
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(s.delivery_timeout_seconds));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  return c;
}

std::string rfc5322_date() {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

// An address fit for an envelope: no brackets, spaces or control characters.
bool envelope_address(std::string_view a) {
  return !a.empty() && a.find('@') != std::string_view::npos && std::none_of(a.begin(), a.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == 0x7f;
  });
}

}  // namespace

// --- deciding --------------------------------------------------------------------------------------

Json loosening_changes(const Json& before_status, const Json& after_status, const std::vector<Json>& owner_payloads,
                       bool owner_paused) {
  Json changes = Json::array();
  if (!before_status.is_object() || !after_status.is_object()) return changes;
  const Json before = hw::json::member(before_status, "policy");
  const Json after = hw::json::member(after_status, "policy");
  if (before.is_object() && after.is_object()) {
    for (const char* name : {"weekday", "weekend"}) {
      const Json b = hw::json::member(before, name);
      const Json a = hw::json::member(after, name);
      if (!b.is_object()) continue;  // nothing set before: nothing to loosen
      const bool owners = std::any_of(owner_payloads.begin(), owner_payloads.end(), [&](const Json& p) {
        const Json sent = hw::json::member(p, name);
        return sent.is_object() && same_value(sent, a);
      });
      if (owners) continue;
      if (!a.is_object()) {
        changes.push_back(Json{{"what", "profile_removed"}, {"profile", name}});
        continue;
      }
      const auto lb = number(hw::json::member(b, "DAILY_LIMIT_HOURS"));
      const auto la = number(hw::json::member(a, "DAILY_LIMIT_HOURS"));
      if (lb && (!la || *la > *lb))
        changes.push_back(Json{{"what", "DAILY_LIMIT_HOURS"},
                               {"profile", name},
                               {"from", hw::json::member(b, "DAILY_LIMIT_HOURS")},
                               {"to", hw::json::member(a, "DAILY_LIMIT_HOURS")}});
      const int wb = window_minutes(b);
      const int wa = window_minutes(a);
      if (wa < wb)
        changes.push_back(Json{{"what", "block_window"},
                               {"profile", name},
                               {"from_minutes", wb},
                               {"to_minutes", wa},
                               {"from", Json{{"BLOCK_START", hw::json::member(b, "BLOCK_START")},
                                             {"BLOCK_END", hw::json::member(b, "BLOCK_END")}}},
                               {"to", Json{{"BLOCK_START", hw::json::member(a, "BLOCK_START")},
                                           {"BLOCK_END", hw::json::member(a, "BLOCK_END")}}}});
    }
    // A signed policy only ever adds to the blocklist, so anything gone was removed on the machine.
    const std::set<std::string> was = text_set(hw::json::member(before, "DNS_BLOCKLIST"));
    const std::set<std::string> now = text_set(hw::json::member(after, "DNS_BLOCKLIST"));
    Json removed = Json::array();
    size_t count = 0;
    for (const std::string& e : was) {
      if (now.count(e)) continue;
      if (removed.size() < MAX_LISTED_REMOVALS) removed.push_back(e);
      ++count;
    }
    if (count) changes.push_back(Json{{"what", "DNS_BLOCKLIST"}, {"removed", removed}, {"removed_count", count}});
    const Json mb = hw::json::member(before, "mode");
    const Json ma = hw::json::member(after, "mode");
    if (mb == Json(STRICT_MODE) && ma.is_string() && ma != Json(STRICT_MODE))
      changes.push_back(Json{{"what", "mode"}, {"from", mb}, {"to", ma}});
  }
  const Json pb = hw::json::member(before_status, "paused");
  const Json pa = hw::json::member(after_status, "paused");
  if (pa == Json(true) && pb != Json(true) && !owner_paused) changes.push_back(Json{{"what", "paused"}});
  // Machines that report whether enforcement runs at all: stopping it is the loosest change of all.
  const Json eb = hw::json::member(before_status, "enforcing");
  const Json ea = hw::json::member(after_status, "enforcing");
  if (eb == Json(true) && ea == Json(false)) changes.push_back(Json{{"what", "enforcement_stopped"}});
  return changes;
}

// --- storing ---------------------------------------------------------------------------------------

bool add_alert(Storage& storage, std::int64_t device_id, std::string_view kind, const Json& detail,
               const std::optional<std::string>& dedupe_key, std::int64_t now, bool email, bool webhook) {
  return sql::in_transaction(storage.driver(), [&](Connection& c) {
    return c.exec("INSERT INTO alerts (device_id, kind, detail, dedupe_key, created_at, email_state, webhook_state,"
                  " attempts, next_attempt_at, claimed_until) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, 0)"
                  " ON CONFLICT (device_id, dedupe_key) DO NOTHING",
                  {device_id, std::string(kind), json_text(detail.is_null() ? Json::object() : detail),
                   sql::opt(dedupe_key), now, std::string(email ? STATE_PENDING : STATE_OFF),
                   std::string(webhook ? STATE_PENDING : STATE_OFF), now}) > 0;
  });
}

std::vector<Alert> list_alerts(Storage& storage, std::int64_t owner_id, std::optional<std::int64_t> device_id,
                               int limit) {
  sql::Lease lease = storage.driver().acquire();
  const std::string q = fmt::format(
      "SELECT a.id, a.device_id, a.kind, a.detail, a.created_at FROM alerts a JOIN devices d ON d.id = a.device_id"
      " WHERE d.owner_id = ?{} ORDER BY a.id DESC LIMIT ?",
      device_id ? " AND a.device_id = ?" : "");
  sql::Params p{owner_id};
  if (device_id) p.emplace_back(*device_id);
  p.emplace_back(std::int64_t{std::max(limit, 0)});
  std::vector<Alert> out;
  for (const Row& r : lease->query(q, p)) out.push_back(read_alert(r));
  return out;
}

Json alert_view(const Alert& a) {
  return Json{{"id", a.id}, {"device_id", a.device_id}, {"kind", a.kind}, {"detail", a.detail},
              {"created_at", a.created_at}};
}

// --- composing and sending -------------------------------------------------------------------------

OutgoingAlert compose(const Alert& alert, const std::string& device_name, const std::string& owner_email) {
  OutgoingAlert out;
  out.to = owner_email;
  std::string what;
  std::string body;
  if (alert.kind == alert_kind::POLICY_LOOSENED) {
    what = "rules loosened on the machine";
    body = "The rules were loosened on the machine itself:\n";
    for (const Json& c : hw::json::member(alert.detail, "changes")) {
      const std::string w = hw::json::to_text(hw::json::member(c, "what"));
      const std::string profile = hw::json::to_text(hw::json::member(c, "profile"));
      if (w == "DAILY_LIMIT_HOURS")
        body += fmt::format("- daily limit ({}) from {} to {} hours\n", profile,
                            hw::json::to_text(hw::json::member(c, "from")), hw::json::to_text(hw::json::member(c, "to")));
      else if (w == "block_window")
        body += fmt::format("- block window ({}) from {} to {} minutes\n", profile,
                            hw::json::to_text(hw::json::member(c, "from_minutes")),
                            hw::json::to_text(hw::json::member(c, "to_minutes")));
      else if (w == "DNS_BLOCKLIST")
        body += fmt::format("- {} blocklist entries removed\n", hw::json::to_text(hw::json::member(c, "removed_count")));
      else if (w == "mode")
        body += fmt::format("- mode changed to {}\n", hw::json::to_text(hw::json::member(c, "to")));
      else if (w == "paused")
        body += "- enforcement paused\n";
      else if (w == "enforcement_stopped")
        body += "- enforcement stopped\n";
      else if (w == "profile_removed")
        body += fmt::format("- the {} profile was removed\n", profile);
    }
  } else if (alert.kind == alert_kind::CLOCK_UNVERIFIED) {
    what = "clock unverified";
    body = "The machine reports that it cannot verify its clock, so its day and its limits may be off.\n";
  } else if (alert.kind == alert_kind::SILENT) {
    what = "silent";
    body = "The machine has not reported for a while: it may be off, offline, or its service stopped.\n";
  } else if (alert.kind == alert_kind::UNLINKED) {
    what = "unlinked";
    body = hw::json::member(alert.detail, "by") == Json("owner")
               ? "The machine was removed from your account.\n"
               : "The machine unlinked itself from your account.\n";
  } else if (alert.kind == alert_kind::RESTORE_STALE) {
    what = "extra time will stay";
    body = fmt::format(
        "The machine's control password was {} after you gave extra time. The return to the usual rules (command {}) "
        "was signed with the old password, so the machine will refuse it: the extra time will stay until you sign "
        "the return again on the owner page (Commands).\n",
        hw::json::member(alert.detail, "password") == Json("cleared") ? "cleared" : "changed",
        hw::json::to_text(hw::json::member(alert.detail, "command_id")));
  } else {
    what = alert.kind;
  }
  out.subject = fmt::format(text::SUBJECT, what, device_name);
  out.text = body;
  return out;
}

std::string send_mail(const AlertSettings& s, const OutgoingAlert& alert) {
  if (!envelope_address(alert.to)) return "the owner's address cannot be used";
  if (!envelope_address(s.smtp_from)) return "the sender address cannot be used";
  CURL* c = new_easy(s);
  if (!c) return "cannot start libcurl";
  Upload up;
  up.data = fmt::format(
      "Date: {}\r\nFrom: <{}>\r\nTo: <{}>\r\nSubject: {}\r\nMIME-Version: 1.0\r\n"
      "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n"
      "Auto-Submitted: auto-generated\r\n\r\n",
      rfc5322_date(), s.smtp_from, alert.to, encoded_word(alert.subject));
  for (char ch : alert.text) {
    if (ch == '\n') up.data += "\r\n";
    else up.data += ch;
  }
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + alert.to + ">").c_str());
  curl_easy_setopt(c, CURLOPT_URL, s.smtp_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // STARTTLS where the server offers it; away from this host, never in the clear.
  curl_easy_setopt(c, CURLOPT_USE_SSL, loopback_host(s.smtp_url) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + s.smtp_from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? "" : curl_easy_strerror(rc);
}

std::string send_webhook(const AlertSettings& s, const OutgoingAlert& alert) {
  CURL* c = new_easy(s);
  if (!c) return "cannot start libcurl";
  curl_slist* h = nullptr;
  h = curl_slist_append(h, "Content-Type: text/plain; charset=utf-8");
  h = curl_slist_append(h, ("Title: " + encoded_word(alert.subject)).c_str());
  h = curl_slist_append(h, "Tags: warning");
  curl_easy_setopt(c, CURLOPT_URL, s.webhook_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, alert.text.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(alert.text.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return curl_easy_strerror(rc);
  if (status < 200 || status > 299) return fmt::format("the receiver answered {}", status);
  return "";
}

// --- the service -----------------------------------------------------------------------------------

AlertService::AlertService(Storage& storage, AlertSettings settings, std::function<std::int64_t()> now,
                           std::function<void(std::string_view)> log)
    : storage_(storage), settings_(std::move(settings)), now_(std::move(now)), log_(std::move(log)) {}

AlertService::~AlertService() { stop(); }

void AlertService::log(const std::string& line) const {
  if (log_) log_(line);
  else hw::notify(line);
}

void AlertService::start() {
  if (worker_.joinable()) return;
  worker_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      lock.unlock();
      run_once();
      lock.lock();
      cv_.wait_for(lock, settings_.tick, [this] { return stopping_ || wake_; });
      wake_ = false;
    }
  });
}

void AlertService::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void AlertService::run_once() {
  const std::int64_t now = now_();
  try {
    JobLock lock = storage_.try_job_lock(SILENCE_JOB);
    if (lock && storage_.claim_job_run(SILENCE_JOB, now, SILENCE_CHECK_INTERVAL)) check_silence(now);
  } catch (const std::exception& e) {
    log(fmt::format(text::ALERTS_FAILED, "the silence check", e.what()));
  }
  try {
    deliver_due(now);
  } catch (const std::exception& e) {
    log(fmt::format(text::ALERTS_FAILED, "delivery", e.what()));
  }
}

int AlertService::check_silence(std::int64_t now) {
  Rows rows;
  {
    sql::Lease lease = storage_.driver().acquire();
    rows = lease->query("SELECT id, last_seen_at FROM devices WHERE revoked = 0 AND last_seen_at IS NOT NULL"
                        " AND last_seen_at <= ?",
                        {now - settings_.silent_after});
  }
  int added = 0;
  for (const Row& r : rows) {
    const std::int64_t last = r.int64(1);
    // One alert per silence: the key is the last report, so the machine's next report rearms it.
    if (add_alert(storage_, r.int64(0), alert_kind::SILENT, Json{{"last_seen_at", last}, {"silent_seconds", now - last}},
                  fmt::format("silent:{}", last), now, email_on(), webhook_on())) {
      log(fmt::format(text::ALERT_ADDED, "silent", r.int64(0), now - last));
      ++added;
    }
  }
  if (added) {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  if (added) cv_.notify_all();
  return added;
}

void AlertService::after_sync(const Device& before, const SyncBatch& batch, std::int64_t now) {
  bool added = false;
  try {
    for (const Event& e : batch.events) {
      if (e.kind != UNLINK_EVENT) continue;
      added |= add_alert(storage_, before.id, alert_kind::UNLINKED, Json{{"by", "machine"}, {"occurred_at", e.occurred_at}},
                         "event:" + e.client_event_id, now, email_on(), webhook_on());
    }
    if (batch.status && batch.status->is_object()) {
      const Json& status = *batch.status;
      // The clock: an alert once it has stayed unverified for clock_after seconds.
      const Json ntp = hw::json::member(status, "ntp_state");
      if (ntp.is_null() || ntp == Json("synced")) {
        sql::in_transaction(storage_.driver(), [&](Connection& c) {
          c.exec("DELETE FROM clock_watch WHERE device_id = ?", {before.id});
        });
      } else {
        const std::int64_t since = sql::in_transaction(storage_.driver(), [&](Connection& c) {
          c.exec("INSERT INTO clock_watch (device_id, unsynced_since) VALUES (?, ?) ON CONFLICT (device_id) DO NOTHING",
                 {before.id, now});
          return c.query("SELECT unsynced_since FROM clock_watch WHERE device_id = ?", {before.id}).at(0).int64(0);
        });
        if (now - since >= settings_.clock_after)
          added |= add_alert(storage_, before.id, alert_kind::CLOCK_UNVERIFIED,
                             Json{{"ntp_state", ntp}, {"since", since}}, fmt::format("clock:{}", since), now, email_on(),
                             webhook_on());
      }
      // A restore of extra time still waiting, signed with a salt the machine no longer reports:
      // it would be refused, and the extra time would stay. Said once per command.
      {
        Rows waiting;
        {
          sql::Lease lease = storage_.driver().acquire();
          waiting = lease->query(
              "SELECT id, restore_of, not_before, signed_salt, state FROM commands WHERE device_id = ?"
              " AND action = 'set_policy' AND restore_of IS NOT NULL AND signed_salt IS NOT NULL"
              " AND state IN ('held', 'queued', 'delivered')",
              {before.id});
        }
        for (const Row& r : waiting) {
          Command c;
          c.id = r.int64(0);
          c.action = "set_policy";
          c.restore_of = r.opt_int64(1);
          c.signed_salt = r.opt_text(3);
          c.state = r.text(4);
          if (!command_is_stale(c, status)) continue;
          const Json salt = hw::json::member(status, "control_salt");
          const bool cleared = !salt.is_string() || salt.get_ref<const std::string&>().empty();
          Json detail{{"command_id", c.id}, {"restore_of", *c.restore_of}, {"password", cleared ? "cleared" : "changed"}};
          detail["not_before"] = r.is_null(2) ? Json(nullptr) : Json(r.int64(2));
          if (add_alert(storage_, before.id, alert_kind::RESTORE_STALE, detail, fmt::format("restore_stale:{}", c.id), now,
                        email_on(), webhook_on())) {
            log(fmt::format(text::ALERT_ADDED, alert_kind::RESTORE_STALE, before.id, c.id));
            added = true;
          }
        }
      }
      if (before.status.is_object()) {
        // What the owner did: commands the machine acknowledged since its previous report.
        std::vector<Json> payloads;
        bool owner_paused = false;
        {
          sql::Lease lease = storage_.driver().acquire();
          const Rows rows = lease->query(
              "SELECT action, payload FROM commands WHERE device_id = ? AND state = 'applied' AND acked_at >= ?",
              {before.id, before.last_seen_at.value_or(before.linked_at)});
          for (const Row& r : rows) {
            const Json payload = parse_or_null(r.text(1));
            if (r.text(0) == "set_policy") payloads.push_back(payload);
            if (r.text(0) == "unlock" && hw::json::member(payload, "pause") == Json(true)) owner_paused = true;
          }
        }
        const Json changes = loosening_changes(before.status, status, payloads, owner_paused);
        if (!changes.empty()) {
          added |= add_alert(storage_, before.id, alert_kind::POLICY_LOOSENED, Json{{"changes", changes}},
                             std::nullopt, now, email_on(), webhook_on());
          log(fmt::format(text::ALERT_ADDED, alert_kind::POLICY_LOOSENED, before.id, changes.size()));
        }
      }
    }
  } catch (const std::exception& e) {
    log(fmt::format(text::ALERTS_FAILED, "noticing", e.what()));
  }
  if (added) {
    {
      std::lock_guard lock(mu_);
      wake_ = true;
    }
    cv_.notify_all();
  }
}

void AlertService::after_revoke(const Device& device, std::int64_t now) {
  try {
    if (add_alert(storage_, device.id, alert_kind::UNLINKED, Json{{"by", "owner"}}, std::string("revoked"), now,
                  email_on(), webhook_on())) {
      {
        std::lock_guard lock(mu_);
        wake_ = true;
      }
      cv_.notify_all();
    }
  } catch (const std::exception& e) {
    log(fmt::format(text::ALERTS_FAILED, "noticing", e.what()));
  }
}

int AlertService::deliver_due(std::int64_t now) {
  Rows due;
  {
    sql::Lease lease = storage_.driver().acquire();
    due = lease->query("SELECT id FROM alerts WHERE (email_state = 'pending' OR webhook_state = 'pending')"
                       " AND next_attempt_at <= ? AND claimed_until <= ? ORDER BY id LIMIT ?",
                       {now, now, std::int64_t{DELIVERIES_PER_ROUND}});
  }
  int finished = 0;
  for (const Row& d : due) {
    const std::int64_t id = d.int64(0);
    // The claim: a conditional move that exactly one instance wins.
    const Rows claimed = sql::in_transaction(storage_.driver(), [&](Connection& c) {
      return c.query(
          "UPDATE alerts SET claimed_until = ?, attempts = attempts + 1 WHERE id = ? AND claimed_until <= ?"
          " AND (email_state = 'pending' OR webhook_state = 'pending') RETURNING attempts, email_state, webhook_state",
          {now + DELIVERY_CLAIM_SECONDS, id, now});
    });
    if (claimed.empty()) continue;
    const std::int64_t attempt = claimed[0].int64(0);
    std::string email_state = claimed[0].text(1);
    std::string webhook_state = claimed[0].text(2);
    Rows info;
    {
      sql::Lease lease = storage_.driver().acquire();
      info = lease->query("SELECT a.id, a.device_id, a.kind, a.detail, a.created_at, d.name, o.email FROM alerts a"
                          " JOIN devices d ON d.id = a.device_id JOIN owners o ON o.id = d.owner_id WHERE a.id = ?",
                          {id});
    }
    if (info.empty()) continue;
    const OutgoingAlert out = compose(read_alert(info[0]), info[0].text(5), info[0].text(6));
    auto attempt_channel = [&](std::string& state, const char* name, bool on, auto send) {
      if (state != STATE_PENDING) return;
      if (!on) {
        state = STATE_OFF;
        return;
      }
      const std::string why = send(settings_, out);
      if (why.empty()) {
        state = STATE_SENT;
        return;
      }
      log(fmt::format(text::DELIVERY_FAILED, id, name, attempt, MAX_DELIVERY_ATTEMPTS, why));
      if (attempt >= MAX_DELIVERY_ATTEMPTS) {
        state = STATE_FAILED;
        log(fmt::format(text::DELIVERY_GAVE_UP, id, name, attempt));
      }
    };
    attempt_channel(email_state, "e-mail", email_on(), send_mail);
    attempt_channel(webhook_state, "webhook", webhook_on(), send_webhook);
    const bool pending = email_state == STATE_PENDING || webhook_state == STATE_PENDING;
    std::int64_t delay = FIRST_RETRY_DELAY;
    for (std::int64_t i = 1; i < attempt && delay < MAX_RETRY_DELAY; ++i) delay *= 2;
    delay = std::min(delay, MAX_RETRY_DELAY);
    sql::in_transaction(storage_.driver(), [&](Connection& c) {
      c.exec("UPDATE alerts SET email_state = ?, webhook_state = ?, claimed_until = 0, next_attempt_at = ? WHERE id = ?",
             {email_state, webhook_state, pending ? now + delay : now, id});
    });
    if (!pending) ++finished;
  }
  return finished;
}

}  // namespace hw::cloud_server
