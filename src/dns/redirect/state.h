#pragma once
// dns_state.json: what the redirect changed, so that any later process can undo it. Written
// through "dns_state.json.tmp" and a rename, so a reader (the tray, restore-dns) always sees a
// whole version.
#include "dns/redirect/context.h"
#include "foundation/json_text.h"

namespace hw::dns::redirect {

using Json = hw::json::Json;

fs::path _dns_state_path(const RedirectContext& ctx = {});
// The record, or an empty object (missing file silently; anything else logged).
Json _load_dns_state(const RedirectContext& ctx = {});
// Never throws; a failure is logged and gives false.
bool _save_dns_state(const Json& record, const RedirectContext& ctx = {});
void _delete_dns_state(const RedirectContext& ctx = {});

// The record's text: 2-space indent, non-ASCII as \u escapes.
std::string _dns_state_text(const Json& record);

// Writes `content` to `tmp`, flushes it and renames it over `path`. Throws on failure.
void _replace_file(const fs::path& path, const fs::path& tmp, std::string_view content, unsigned mode = 0644);

}  // namespace hw::dns::redirect
