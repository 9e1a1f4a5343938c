#include "cloud_server/storage/views.h"

#include "cloud_server/device_api.h"

namespace hw::cloud_server {
namespace {

template <typename T>
Json or_null(const std::optional<T>& v) {
  if (v) return Json(*v);
  return nullptr;
}

}  // namespace

Json owner_view(const Owner& o) {
  Json j = Json::object();
  j["id"] = o.id;
  j["email"] = o.email;
  j["created_at"] = o.created_at;
  return j;
}

Json pairing_view(const Pairing& p) {
  Json j = Json::object();
  j["user_code"] = format_user_code(p.user_code);
  j["name"] = p.name;
  j["platform"] = p.platform;
  j["agent_version"] = or_null(p.agent_version);
  j["address"] = p.address;
  j["requested_at"] = p.requested_at;
  j["expires_at"] = p.expires_at;
  j["state"] = p.state;
  return j;
}

Json usage_day_view(const UsageDay& d) {
  Json j = Json::object();
  j["date"] = d.date;
  j["time_zone"] = d.time_zone;
  j["used_seconds"] = d.used_seconds;
  j["limit_seconds"] = or_null(d.limit_seconds);
  j["profile"] = or_null(d.profile);
  j["clock_verified"] = d.clock_verified;
  return j;
}

Json device_view(const Device& d) {
  Json j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["agent_version"] = or_null(d.agent_version);
  j["linked_at"] = d.linked_at;
  j["last_seen_at"] = or_null(d.last_seen_at);
  j["last_address"] = or_null(d.last_address);
  j["revoked"] = d.revoked;
  j["time_zone"] = or_null(d.time_zone);
  j["status"] = d.status;
  j["today"] = d.today ? usage_day_view(*d.today) : Json(nullptr);
  return j;
}

Json app_day_view(const AppDay& a) {
  Json j = Json::object();
  j["app"] = a.app;
  j["exe_path"] = a.exe_path;
  j["seconds"] = a.seconds;
  return j;
}

Json domain_day_view(const DomainDay& d) {
  Json j = Json::object();
  j["domain"] = d.domain;
  j["queries"] = d.queries;
  j["blocked"] = d.blocked;
  return j;
}

Json event_view(const Event& e) {
  Json j = Json::object();
  j["id"] = e.id;
  j["client_event_id"] = e.client_event_id;
  j["kind"] = e.kind;
  j["occurred_at"] = e.occurred_at;
  j["detail"] = e.detail;
  j["received_at"] = e.received_at;
  return j;
}

Json command_view(const Command& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["action"] = c.action;
  j["nonce"] = c.nonce;
  j["expires_at"] = c.expires_at;
  j["payload"] = c.payload;
  j["state"] = c.state;
  j["result"] = or_null(c.result);
  j["note"] = or_null(c.note);
  j["created_at"] = c.created_at;
  j["not_before"] = or_null(c.not_before);
  j["delivered_at"] = or_null(c.delivered_at);
  j["delivery_count"] = c.delivery_count;
  j["acked_at"] = or_null(c.acked_at);
  j["restore_of"] = or_null(c.restore_of);
  j["signed_salt"] = or_null(c.signed_salt);
  j["stale"] = c.stale;
  return j;
}

Json command_for_device(const Command& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["action"] = c.action;
  j["nonce"] = c.nonce;
  j["expires_at"] = c.expires_at;
  j["payload"] = c.payload.is_null() ? Json::object() : c.payload;
  if (c.mac) j["mac"] = *c.mac;
  return j;
}

}  // namespace hw::cloud_server
