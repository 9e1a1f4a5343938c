#include "control/account_link.h"

#include <fmt/format.h>

#include "cloud/device.h"
#include "cloud/numbers.h"
#include "cloud/origin.h"
#include "control/reply.h"
#include "control/texts.h"
#include "foundation/config.h"
#include "foundation/log.h"

namespace hw::control {

namespace {
// The payload's value as text, "" when absent or empty.
std::string text_or_empty(const Json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !hw::json::truthy(*it)) return "";
  return hw::json::to_text(*it);
}
}  // namespace

Json link_account(const Json& payload, const CloudLinkCallback& on_cloud_link) {
  const std::string token = text_or_empty(payload, "token");
  std::string base_url = text_or_empty(payload, "base_url");
  if (base_url.empty()) base_url = config::constants().CLOUD_BASE_URL;
  auto id_it = payload.find("device_id");
  if (token.empty() || id_it == payload.end() || id_it->is_null())
    return reply_error(control_text::MISSING_TOKEN_OR_ID);
  // Neither the pairing nor the service's settings name a server: a record without an origin
  // could never sync, so none is written.
  if (base_url.empty()) return reply_error(control_text::NO_SERVER);
  if (!cloud::is_allowed_origin(base_url)) return reply_error(control_text::NON_TLS);

  const long long device_id = cloud::as_whole_number(*id_it);  // thrown before anything is written
  const std::string reporter = cloud::new_reporter_token();
  Json record = Json::object();
  record["token"] = token;
  record["base_url"] = base_url;
  record["device_id"] = device_id;
  record["name"] = text_or_empty(payload, "name");
  auto unlock = payload.find("accept_remote_unlock");
  record["accept_remote_unlock"] = unlock == payload.end() ? true : hw::json::truthy(*unlock);
  record["reporter_token"] = reporter;
  cloud::save_device(record);

  notify(fmt::format(control_text::LINKED, hw::json::to_text(*id_it)));
  if (on_cloud_link) on_cloud_link("agent_linked");
  Json data = Json::object();
  data["reporter_token"] = reporter;
  return reply_ok(std::move(data));
}

Json unlink_account(const CloudLinkCallback& on_cloud_link) {
  // Queued before the record goes, so the event still names the device that leaves.
  if (on_cloud_link) on_cloud_link("agent_unlinked");
  cloud::clear_device();
  notify(control_text::UNLINKED);
  return reply_ok();
}

}  // namespace hw::control
