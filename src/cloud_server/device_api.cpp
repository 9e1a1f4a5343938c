#include "cloud_server/device_api.h"

#include <fmt/format.h>

#include <cctype>

#include "cloud/caps.h"
#include "cloud_server/storage/secrets.h"
#include "cloud_server/storage/views.h"
#include "foundation/log.h"

namespace hw::cloud_server {
namespace {

// The server's log lines for the device API.
namespace text {
constexpr const char* DROPPED_ITEMS = "Sync from device {}: dropped {} malformed {} item(s) (first: {})";
constexpr const char* DROPPED_MEMBER = "Sync from device {}: ignored member {} ({})";
constexpr const char* STORAGE_FAILED = "Storage failed during {}: {}";
constexpr const char* HANDLER_FAILED = "Unexpected failure during {}: {}";
// The user code stays out of the log: while it is pending it is what lets an owner claim the machine.
constexpr const char* PAIRING_STARTED = "Pairing started for {} ({}) from {}";
constexpr const char* PAIRING_COLLECTED = "Device {} collected its token";
}  // namespace text

constexpr size_t DEVICE_CODE_BYTES = 32;  // 256 bits
constexpr size_t TOKEN_BYTES = 32;        // 256 bits
constexpr size_t UNLOCK_NONCE_BYTES = 16;  // 128 bits
constexpr int PAIRING_CODE_ATTEMPTS = 10;
constexpr std::int64_t PAIRING_LIMIT_RETRY_AFTER = 60;
constexpr std::int64_t MAX_SAFE_INTEGER = (std::int64_t{1} << 53) - 1;

// Bounds on one sync body's items: what the machine sends at most, with room to spare.
constexpr size_t MAX_USAGE_ITEMS = 400;
constexpr size_t MAX_APP_ITEMS = 1000;
constexpr size_t MAX_DOMAIN_ITEMS = 1000;
constexpr size_t MAX_EVENT_ITEMS = 500;
constexpr size_t MAX_ACK_ITEMS = 200;
constexpr size_t MAX_STATUS_BYTES = 256 * 1024;
constexpr size_t MAX_SHORT_TEXT = 64;    // platform, versions, zones, kinds, profiles
constexpr size_t MAX_NAME_TEXT = 255;    // a domain name
constexpr size_t MAX_APP_TEXT = 512;     // an application name
constexpr size_t MAX_PATH_TEXT = 4096;   // an executable's path
constexpr size_t MAX_EVENT_ID = 200;
constexpr size_t MAX_RESULT_TEXT = 1000;
constexpr size_t MAX_DETAIL_BYTES = 16 * 1024;

void log_line(const DeviceApiSettings& settings, const std::string& line) {
  if (settings.log) {
    settings.log(line);
  } else {
    hw::notify(line);
  }
}

std::string compact(const Json& v) {
  hw::json::DumpOptions o;
  o.item_sep = ",";
  o.key_sep = ":";
  o.ensure_ascii = false;
  return hw::json::dump(v, o);
}

// The first `max_chars` characters of UTF-8 text (never a broken character).
std::string cut_chars(const std::string& s, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return s.substr(0, i);
      ++chars;
    }
  }
  return s;
}

// A whole number from 0 to 2^53 - 1 (JSON's safe integers); none for anything else.
std::optional<std::int64_t> safe_count(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(MAX_SAFE_INTEGER)) return static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= MAX_SAFE_INTEGER) return n;
  }
  return std::nullopt;
}

bool is_date(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  const int month = std::stoi(s.substr(5, 2));
  const int day = std::stoi(s.substr(8, 2));
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool short_text(const Json& v, size_t max_bytes) { return v.is_string() && v.get_ref<const std::string&>().size() <= max_bytes; }

// An item's member check: throws the reason, which the caller logs once per member.
struct Bad {
  std::string why;
};

const Json& need(const Json& item, const char* key) {
  if (!item.is_object()) throw Bad{"not an object"};
  auto it = item.find(key);
  if (it == item.end()) throw Bad{fmt::format("no {}", key)};
  return *it;
}

std::string need_text(const Json& item, const char* key, size_t max_bytes, bool allow_empty = true) {
  const Json& v = need(item, key);
  if (!short_text(v, max_bytes)) throw Bad{fmt::format("{} is not text of at most {} bytes", key, max_bytes)};
  if (!allow_empty && v.get_ref<const std::string&>().empty()) throw Bad{fmt::format("{} is empty", key)};
  return v.get<std::string>();
}

std::int64_t need_count(const Json& item, const char* key) {
  const auto n = safe_count(need(item, key));
  if (!n) throw Bad{fmt::format("{} is not a whole number from 0", key)};
  return *n;
}

std::string need_date(const Json& item) {
  const Json& v = need(item, "date");
  if (!is_date(v)) throw Bad{"date is not YYYY-MM-DD"};
  return v.get<std::string>();
}

UsageDay parse_usage(const Json& item) {
  UsageDay d;
  d.date = need_date(item);
  d.used_seconds = need_count(item, "used_seconds");
  const Json zone = hw::json::member(item, "time_zone");
  if (!zone.is_null() && !short_text(zone, MAX_SHORT_TEXT)) throw Bad{"time_zone is not short text"};
  d.time_zone = zone.is_string() ? zone.get<std::string>() : "";
  const Json limit = hw::json::member(item, "limit_seconds");
  if (!limit.is_null()) {
    d.limit_seconds = safe_count(limit);
    if (!d.limit_seconds) throw Bad{"limit_seconds is not a whole number from 0"};
  }
  const Json profile = hw::json::member(item, "profile");
  if (!profile.is_null()) {
    if (!short_text(profile, MAX_SHORT_TEXT)) throw Bad{"profile is not short text"};
    d.profile = profile.get<std::string>();
  }
  const Json verified = hw::json::member(item, "clock_verified");
  if (!verified.is_null() && !verified.is_boolean()) throw Bad{"clock_verified is not a boolean"};
  d.clock_verified = verified.is_boolean() && verified.get<bool>();
  return d;
}

AppDay parse_app(const Json& item) {
  AppDay a;
  a.date = need_date(item);
  a.app = need_text(item, "app", MAX_APP_TEXT, false);
  const Json exe = hw::json::member(item, "exe_path");
  if (!exe.is_null() && !short_text(exe, MAX_PATH_TEXT)) throw Bad{"exe_path is not text"};
  a.exe_path = exe.is_string() ? exe.get<std::string>() : "";
  a.seconds = need_count(item, "seconds");
  return a;
}

DomainDay parse_domain(const Json& item) {
  DomainDay d;
  d.date = need_date(item);
  d.domain = need_text(item, "domain", MAX_NAME_TEXT, false);
  d.queries = need_count(item, "queries");
  d.blocked = need_count(item, "blocked");
  return d;
}

Event parse_event(const Json& item) {
  Event e;
  e.client_event_id = need_text(item, "client_event_id", MAX_EVENT_ID, false);
  e.kind = need_text(item, "kind", MAX_SHORT_TEXT, false);
  e.occurred_at = need_text(item, "occurred_at", MAX_SHORT_TEXT);
  const Json detail = hw::json::member(item, "detail");
  if (!detail.is_null()) {
    if (!detail.is_object()) throw Bad{"detail is not an object"};
    if (compact(detail).size() > MAX_DETAIL_BYTES) throw Bad{"detail is too big"};
    e.detail = detail;
  }
  return e;
}

Ack parse_ack(const Json& item) {
  Ack a;
  const Json& id = need(item, "id");
  std::optional<std::int64_t> n = safe_count(id);
  if (!n && id.is_string()) {
    // The machine echoes the id as it got it; a numeric text still names the command.
    const auto& s = id.get_ref<const std::string&>();
    if (!s.empty() && s.size() <= 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
      n = std::stoll(s);
  }
  if (!n) throw Bad{"id is not a command id"};
  a.command_id = *n;
  const Json& result = need(item, "result");
  if (!result.is_string()) throw Bad{"result is not text"};
  a.result = cut_chars(result.get<std::string>(), MAX_RESULT_TEXT);
  return a;
}

// Parses one list member item by item: a malformed item is dropped and counted, the rest kept.
template <typename T, typename Parse>
std::vector<T> parse_list(const Json& body, const char* key, size_t max_items, Parse parse, std::int64_t device_id,
                          const DeviceApiSettings& settings) {
  std::vector<T> out;
  const Json list = hw::json::member(body, key);
  if (list.is_null()) return out;
  if (!list.is_array()) {
    log_line(settings, fmt::format(text::DROPPED_MEMBER, device_id, key, "not a list"));
    return out;
  }
  size_t dropped = 0;
  std::string first;
  for (const Json& item : list) {
    if (out.size() >= max_items) {
      ++dropped;
      if (first.empty()) first = fmt::format("more than {} items", max_items);
      continue;
    }
    try {
      out.push_back(parse(item));
    } catch (const Bad& bad) {
      if (first.empty()) first = bad.why;
      ++dropped;
    }
  }
  if (dropped) log_line(settings, fmt::format(text::DROPPED_ITEMS, device_id, dropped, key, first));
  return out;
}

Reply storage_failed(const DeviceApiSettings& settings, const char* what, const std::exception& e) {
  log_line(settings, fmt::format(text::STORAGE_FAILED, what, e.what()));
  return error_reply(503, api_code::UNAVAILABLE, "storage unavailable");
}

Reply internal_failed(const DeviceApiSettings& settings, const char* what, const std::exception& e) {
  log_line(settings, fmt::format(text::HANDLER_FAILED, what, e.what()));
  return error_reply(500, api_code::INTERNAL_ERROR, "internal error");
}

std::string draw_user_code() {
  // Rejection sampling keeps every letter equally likely (240 is the largest multiple of 20 in a byte).
  std::string code;
  while (code.size() < USER_CODE_LENGTH) {
    const std::string hex = random_hex(16);
    for (size_t i = 0; i + 1 < hex.size() && code.size() < USER_CODE_LENGTH; i += 2) {
      const int byte = std::stoi(hex.substr(i, 2), nullptr, 16);
      if (byte < 240) code += USER_CODE_ALPHABET[byte % USER_CODE_ALPHABET.size()];
    }
  }
  return code;
}

bool is_hex64(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Reply error_reply(int status, std::string_view code, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = Json::object();
  r.body["error"] = Json::object();
  r.body["error"]["code"] = std::string(code);
  r.body["error"]["message"] = std::string(message);
  return r;
}

// --- pairing -----------------------------------------------------------------------------------

Reply pairings_start(Storage& storage, const Json& body, const std::string& address, std::int64_t now,
                     const DeviceApiSettings& settings) {
  if (!body.is_object()) return error_reply(400, api_code::BAD_REQUEST, "the body is not a JSON object");
  const Json name = hw::json::member(body, "name");
  const Json platform = hw::json::member(body, "platform");
  const Json version = hw::json::member(body, "agent_version");
  if (!name.is_string()) return error_reply(400, api_code::BAD_REQUEST, "name must be text");
  if (!short_text(platform, MAX_SHORT_TEXT)) return error_reply(400, api_code::BAD_REQUEST, "platform must be short text");
  if (!version.is_null() && !short_text(version, MAX_SHORT_TEXT))
    return error_reply(400, api_code::BAD_REQUEST, "agent_version must be short text or null");
  try {
    NewPairing p;
    p.name = cut_chars(name.get<std::string>(), MAX_DEVICE_NAME);
    p.platform = platform.get<std::string>();
    if (version.is_string()) p.agent_version = version.get<std::string>();
    p.address = address;
    p.requested_at = now;
    p.expires_at = now + settings.pairing_ttl;
    for (int attempt = 0; attempt < PAIRING_CODE_ATTEMPTS; ++attempt) {
      const std::string device_code = random_hex(DEVICE_CODE_BYTES);
      p.device_code_hash = sha256_hex(device_code);
      p.user_code = draw_user_code();
      const PairingCreate made = storage.create_pairing(p, settings.max_pending_per_address);
      if (made.outcome == PairingCreate::Outcome::address_full) {
        Reply r = error_reply(429, api_code::RATE_LIMITED, "too many pending pairings from this address");
        r.retry_after = PAIRING_LIMIT_RETRY_AFTER;
        return r;
      }
      if (made.outcome == PairingCreate::Outcome::code_taken) continue;  // draw another code
      const std::string shown = format_user_code(p.user_code);
      log_line(settings, fmt::format(text::PAIRING_STARTED, hw::json::literal(std::string_view(p.name)), hw::json::literal(std::string_view(p.platform)), address));
      Reply r;
      r.body["device_code"] = device_code;
      r.body["user_code"] = shown;
      r.body["verification_uri"] = settings.public_url + "/pair";
      r.body["verification_uri_complete"] = settings.public_url + "/pair?code=" + shown;
      r.body["expires_in"] = settings.pairing_ttl;
      r.body["interval"] = PAIRING_POLL_INTERVAL;
      return r;
    }
    return error_reply(503, api_code::UNAVAILABLE, "no free user code; try again");
  } catch (const StorageError& e) {
    return storage_failed(settings, "pairing start", e);
  } catch (const std::exception& e) {
    return internal_failed(settings, "pairing start", e);
  }
}

Reply pairings_token(Storage& storage, const Json& body, std::int64_t now, const DeviceApiSettings& settings) {
  if (!body.is_object()) return error_reply(400, api_code::BAD_REQUEST, "the body is not a JSON object");
  const Json code = hw::json::member(body, "device_code");
  if (!code.is_string()) return error_reply(400, api_code::BAD_REQUEST, "device_code must be text");
  try {
    const std::string token = random_hex(TOKEN_BYTES);
    const TokenPollResult r = storage.collect_token(sha256_hex(code.get<std::string>()), sha256_hex(token), now);
    switch (r.outcome) {
      case TokenPoll::issued: {
        log_line(settings, fmt::format(text::PAIRING_COLLECTED, r.device->id));
        Reply ok;
        ok.body["token"] = token;
        ok.body["device"] = Json::object();
        ok.body["device"]["id"] = r.device->id;
        ok.body["device"]["name"] = r.device->name;
        return ok;
      }
      case TokenPoll::pending:
        return error_reply(400, api_code::AUTHORIZATION_PENDING, "waiting for the owner's approval");
      case TokenPoll::denied:
        return error_reply(400, api_code::ACCESS_DENIED, "the owner denied this pairing");
      case TokenPoll::expired:
        return error_reply(400, api_code::EXPIRED_TOKEN, "this pairing has expired or was collected");
      case TokenPoll::unknown:
        break;
    }
    return error_reply(400, api_code::INVALID_GRANT, "unknown device code");
  } catch (const StorageError& e) {
    return storage_failed(settings, "pairing poll", e);
  } catch (const std::exception& e) {
    return internal_failed(settings, "pairing poll", e);
  }
}

// --- sync --------------------------------------------------------------------------------------

Reply sync(Storage& storage, std::string_view bearer_token, const Json& body, const std::string& address,
           std::int64_t now, const DeviceApiSettings& settings) {
  // Only a token that is not ours, or one revoked, is a 401: the machine unlinks for good on it.
  const Reply unauthorized = error_reply(401, api_code::INVALID_TOKEN, "unknown or revoked device token");
  if (!is_hex64(bearer_token)) return unauthorized;
  try {
    const std::optional<Device> device = storage.find_device_by_token(sha256_hex(bearer_token));
    if (!device || device->revoked) return unauthorized;
    if (!body.is_object()) return error_reply(400, api_code::BAD_REQUEST, "the body is not a JSON object");

    SyncBatch batch;
    batch.address = address;
    const Json status = hw::json::member(body, "status");
    if (status.is_object()) {
      if (compact(status).size() <= MAX_STATUS_BYTES) {
        batch.status = status;
      } else {
        log_line(settings, fmt::format(text::DROPPED_MEMBER, device->id, "status", "too big"));
      }
    } else if (!status.is_null()) {
      log_line(settings, fmt::format(text::DROPPED_MEMBER, device->id, "status", "not an object"));
    }
    batch.usage_days = parse_list<UsageDay>(body, "usage_days", MAX_USAGE_ITEMS, parse_usage, device->id, settings);
    batch.app_days = parse_list<AppDay>(body, "app_days", MAX_APP_ITEMS, parse_app, device->id, settings);
    batch.domain_days =
        parse_list<DomainDay>(body, "domain_days", MAX_DOMAIN_ITEMS, parse_domain, device->id, settings);
    batch.events = parse_list<Event>(body, "events", MAX_EVENT_ITEMS, parse_event, device->id, settings);
    batch.acks = parse_list<Ack>(body, "acks", MAX_ACK_ITEMS, parse_ack, device->id, settings);

    const SyncResult result = storage.sync_device(device->id, batch, now);
    if (!result.device_live) return unauthorized;  // revoked between the lookup and the write
    if (settings.after_sync) settings.after_sync(*device, batch, now);
    Reply r;
    r.body["commands"] = Json::array();
    for (const Command& c : result.commands) r.body["commands"].push_back(command_for_device(c));
    r.body["server_time"] = now;
    return r;
  } catch (const StorageError& e) {
    return storage_failed(settings, "sync", e);
  } catch (const std::exception& e) {
    return internal_failed(settings, "sync", e);
  }
}

// --- owner-side rules --------------------------------------------------------------------------

std::optional<std::string> normalize_user_code(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.size() == USER_CODE_LENGTH + 1) {
    if (text[4] != '-') return std::nullopt;
    std::string joined(text.substr(0, 4));
    joined += text.substr(5);
    return normalize_user_code(joined);
  }
  if (text.size() != USER_CODE_LENGTH) return std::nullopt;
  std::string out;
  for (char c : text) {
    const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (USER_CODE_ALPHABET.find(up) == std::string_view::npos) return std::nullopt;
    out += up;
  }
  return out;
}

std::string format_user_code(std::string_view code) {
  if (code.size() != USER_CODE_LENGTH) return std::string(code);
  return fmt::format("{}-{}", code.substr(0, 4), code.substr(4));
}

namespace {

CommandCheck refuse(std::string why) {
  CommandCheck c;
  c.error = std::move(why);
  return c;
}

bool nonce_shape(const Json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= 16 && s.size() <= 128 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
         });
}

bool salt_shape(const std::string& s) {
  return s.size() >= 2 && s.size() <= MAX_SIGNED_SALT_CHARS && s.size() % 2 == 0 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<std::int64_t> whole(const Json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(MAX_SAFE_INTEGER))
      return std::nullopt;
    return v.get<std::int64_t>();
  }
  return std::nullopt;
}

CommandCheck check_unlock(const Json& body, std::int64_t now) {
  const Json payload = hw::json::member(body, "payload");
  if (!payload.is_object()) return refuse("payload must be an object");
  const Json pause = hw::json::member(payload, "pause");
  const Json clear = hw::json::member(payload, "clear_password");
  if (!pause.is_boolean() || !clear.is_boolean()) return refuse("payload needs the booleans pause and clear_password");
  if (payload.size() != 2) return refuse("payload holds only pause and clear_password");
  if (!pause.get<bool>() && !clear.get<bool>()) return refuse("an unlock must pause or clear the password");
  std::int64_t expires_in = UNLOCK_DEFAULT_EXPIRES_IN;
  const Json in = hw::json::member(body, "expires_in");
  if (!in.is_null()) {
    const auto n = whole(in);
    if (!n || *n < 1 || *n > UNLOCK_MAX_EXPIRES_IN)
      return refuse(fmt::format("expires_in must be from 1 to {} seconds", UNLOCK_MAX_EXPIRES_IN));
    expires_in = *n;
  }
  CommandCheck c;
  NewCommand cmd;
  cmd.action = "unlock";
  cmd.nonce = random_hex(UNLOCK_NONCE_BYTES);
  cmd.expires_at = now + expires_in;
  cmd.payload = Json::object();
  cmd.payload["pause"] = pause.get<bool>();
  cmd.payload["clear_password"] = clear.get<bool>();
  c.command = std::move(cmd);
  return c;
}

CommandCheck check_set_policy(const Json& body, const Json& device_status, const std::string& public_url,
                              std::int64_t now) {
  const Json nonce = hw::json::member(body, "nonce");
  if (!nonce_shape(nonce)) return refuse("nonce must be 16 to 128 characters of A-Z, a-z, 0-9, _ and -");
  const auto expires_at = whole(hw::json::member(body, "expires_at"));
  if (!expires_at || *expires_at <= now || *expires_at > now + SET_POLICY_MAX_AHEAD)
    return refuse("expires_at must be in the future and at most 31 days ahead");
  const Json mac = hw::json::member(body, "mac");
  if (!mac.is_string() || !is_hex64(mac.get_ref<const std::string&>()))
    return refuse("mac must be 64 lowercase hexadecimal characters");
  const Json payload = hw::json::member(body, "payload");
  if (!payload.is_object()) return refuse("payload must be an object");
  if (compact(payload).size() > MAX_POLICY_PAYLOAD_BYTES) return refuse("payload is larger than 64 KiB");
  if (!hw::cloud::within_caps(payload)) return refuse("the policy exceeds the remote caps");
  const Json additions = hw::cloud::remote_additions(payload);
  if (!additions.is_null()) {
    Json existing = hw::json::member(hw::json::member(device_status, "policy"), "DNS_BLOCKLIST");
    if (!existing.is_array()) existing = Json::array();
    if (!hw::cloud::additions_within_caps(additions, existing, hw::cloud::protected_hosts(public_url)))
      return refuse("the blocklist additions exceed the remote caps");
  }
  NewCommand cmd;
  cmd.action = "set_policy";
  cmd.nonce = nonce.get<std::string>();
  cmd.expires_at = *expires_at;
  cmd.payload = payload;
  cmd.mac = mac.get<std::string>();
  const Json not_before = hw::json::member(body, "not_before");
  if (!not_before.is_null()) {
    const auto n = whole(not_before);
    if (!n || *n < 0 || *n >= *expires_at) return refuse("not_before must be a time before expires_at");
    cmd.not_before = *n;
  }
  // The salt the page signed with (public: the machine publishes it in its status), so that the
  // server can tell when the machine's password changed under a waiting command.
  const Json signed_salt = hw::json::member(body, "signed_salt");
  if (!signed_salt.is_null()) {
    if (!signed_salt.is_string() || !salt_shape(signed_salt.get_ref<const std::string&>()))
      return refuse(fmt::format("signed_salt must be 2 to {} hexadecimal characters, an even number",
                                MAX_SIGNED_SALT_CHARS));
    cmd.signed_salt = signed_salt.get<std::string>();
  }
  const Json restore_of = hw::json::member(body, "restore_of");
  if (!restore_of.is_null()) {
    const auto n = whole(restore_of);
    if (!n || *n < 1) return refuse("restore_of must be a command id");
    cmd.restore_of = *n;
  }
  CommandCheck c;
  c.command = std::move(cmd);
  return c;
}

}  // namespace

CommandCheck check_owner_command(const Json& body, const Json& device_status, const std::string& public_url,
                                 std::int64_t now) {
  if (!body.is_object()) return refuse("the body is not a JSON object");
  const Json action = hw::json::member(body, "action");
  if (action == Json("unlock")) return check_unlock(body, now);
  if (action == Json("set_policy")) return check_set_policy(body, device_status, public_url, now);
  return refuse("action must be unlock or set_policy");
}

}  // namespace hw::cloud_server
