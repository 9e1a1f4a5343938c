#pragma once
// The policy snapshot the status report carries: config.json as written, so the cloud sees a
// hand edit exactly as made (block times still "HH:MM"), reduced to the rules it compares.
#include "foundation/json_text.h"

namespace hw::service {

// `weekday` and `weekend` unchanged (each only when the file has it), `mode` as text ("normal"
// when absent) and the reported blocklist, in that order.
hw::json::Json raw_policy(const hw::json::Json& raw);

}  // namespace hw::service
