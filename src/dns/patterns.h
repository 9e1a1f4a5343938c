#pragma once
// Blocklist entries: validation, stored form, compilation and the registrable domain of a name.
#include <string>
#include <string_view>
#include <utility>

#include "foundation/json_text.h"

namespace hw::dns {

// (accepted, reason); the reason is empty when the entry is accepted. Takes any JSON value.
std::pair<bool, std::string> validate_pattern(const hw::json::Json& pattern);
std::pair<bool, std::string> validate_pattern(std::string_view pattern);

// The stored form of an entry that validated.
std::string normalize_pattern(std::string_view pattern);

// The domain a queried name is counted under (possibly empty).
std::string registrable_domain(std::string_view name);

}  // namespace hw::dns
