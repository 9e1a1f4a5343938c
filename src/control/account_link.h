#pragma once
// Linking this machine to a cloud account and unlinking it: two password-gated control actions.
#include <functional>
#include <string>

#include "foundation/json_text.h"

namespace hw::control {

using Json = hw::json::Json;
// Receives the cloud event kind ("agent_linked", "agent_unlinked"); may be empty.
using CloudLinkCallback = std::function<void(const std::string&)>;

// Stores device.json from the payload and issues a new reporter token. Refusals are replies;
// a device_id that is no whole number or a record that cannot be written is thrown, with nothing
// logged as linked and no event queued.
Json link_account(const Json& payload, const CloudLinkCallback& on_cloud_link);

Json unlink_account(const CloudLinkCallback& on_cloud_link);

}  // namespace hw::control
