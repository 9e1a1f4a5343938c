#pragma once
// How deep a JSON document may nest. Every document the program reads or writes stays under ten
// levels; the bound keeps the work done per level (copies, comparisons, the writer) from growing
// with input made to be deep. hw::json::parse refuses deeper text before building any of it, and
// the writer refuses deeper values.
#include <cstddef>
#include <optional>
#include <string_view>

namespace hw::json {

inline constexpr int MAX_DEPTH = 64;

// The byte offset at which text first opens an array or object deeper than `limit` (brackets
// inside strings do not count); nothing when it never does.
std::optional<size_t> first_too_deep(std::string_view text, int limit = MAX_DEPTH);

}  // namespace hw::json
