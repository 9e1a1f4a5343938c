#pragma once
// Reading a JSON value "as a whole number" the way peers send them: an integer, a float (cut
// towards zero) or the decimal text of an integer. Anything else is refused.
#include <optional>

#include "foundation/json_text.h"

namespace hw::cloud {

// The value as a whole number, or none when it cannot be read as one (booleans, null, objects,
// text that is not an optionally signed decimal integer, numbers out of range).
std::optional<long long> whole_number(const hw::json::Json& v);

// The same; throws std::invalid_argument naming the value when it cannot be read.
long long as_whole_number(const hw::json::Json& v);

}  // namespace hw::cloud
