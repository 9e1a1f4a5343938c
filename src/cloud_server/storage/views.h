#pragma once
// Stored records as the API shows them (docs/cloud-api.md's objects). One place, so the owner
// API and the device API never disagree on a member's name or type. A command's `mac` goes only
// to the machine (command_for_device), never to the page (command_view).
#include "cloud_server/storage/storage.h"

namespace hw::cloud_server {

// {id, email, created_at}
Json owner_view(const Owner& owner);
// {user_code ("XXXX-XXXX"), name, platform, agent_version, address, requested_at, expires_at, state}
Json pairing_view(const Pairing& pairing);
// {date, time_zone, used_seconds, limit_seconds, profile, clock_verified}
Json usage_day_view(const UsageDay& day);
// {id, name, platform, agent_version, linked_at, last_seen_at, last_address, revoked, time_zone,
//  status, today}
Json device_view(const Device& device);
// {app, exe_path, seconds}
Json app_day_view(const AppDay& day);
// {domain, queries, blocked}
Json domain_day_view(const DomainDay& day);
// {id, client_event_id, kind, occurred_at, detail, received_at}
Json event_view(const Event& event);
// {id, action, nonce, expires_at, payload, state, result, note, created_at, not_before,
//  delivered_at, delivery_count, acked_at, restore_of}: never the mac
Json command_view(const Command& command);
// {id, action, nonce, expires_at, payload[, mac]}: what a sync reply carries
Json command_for_device(const Command& command);

}  // namespace hw::cloud_server
