#pragma once
// The blocklist as a report shows it: bounded, trimmed, lower-cased.
#include "foundation/json_text.h"

namespace hw::service {

hw::json::Json reported_blocklist(const hw::json::Json& config);

}  // namespace hw::service
