#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace hw::json {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = -1;                  // < 0: one line
  std::string item_sep = ", ";      // between members/items on one line (with indent: ",")
  std::string key_sep = ": ";
  bool ensure_ascii = true;         // \uXXXX for non-ASCII
  bool sort_keys = false;
};

// The one JSON writer: every layout the program writes goes through it. It keeps its own stack
// instead of recursing, and throws std::length_error for a value nested deeper than MAX_DEPTH.
std::string dump(const Json& v, const DumpOptions& o = {});

// Layout of hand-editable files: indent levels, ": ", members in order, non-ASCII as is.
std::string dump_file(const Json& v, int indent);

// Compact canonical form used for signing: sorted keys, "," and ":", ASCII only.
std::string dump_canonical(const Json& v);

// The quoted form used in messages: 'text' in single quotes, numbers as digits,
// True/False/None for booleans and null.
std::string literal(const Json& v);
std::string literal(std::string_view text);

// Parses text as JSON; throws nlohmann::json::exception on malformed input and on input nested
// deeper than MAX_DEPTH (foundation/json_depth.h), refused before any of it is built. The one
// parser of everything read from outside: control lines, cloud replies, reports and every file.
Json parse(std::string_view text);

// Python-like truth value of a JSON value.
bool truthy(const Json& v);

// obj[key] when obj is an object holding key; null otherwise (never throws, never inserts).
Json member(const Json& obj, std::string_view key);

// Renders a JSON value as text the way str() would: text as is, others as dumped.
std::string to_text(const Json& v);

}  // namespace hw::json
