#include "foundation/json_text.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>
#include <vector>

#include "foundation/json_depth.h"
#include "foundation/text.h"

namespace hw::json {

namespace {

void put_codepoint_escape(std::string& out, unsigned cp) { out += fmt::format("\\u{:04x}", cp); }

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i. Invalid bytes come
// back as U+FFFD so the writer never emits broken text.
unsigned next_cp(std::string_view s, size_t& i) {
  const text::Utf8Char ch = text::utf8_at(s, i);
  i += ch.len;
  return ch.cp;
}

void put_string(std::string& out, std::string_view s, bool ascii) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      put_codepoint_escape(out, c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t start = i;
    unsigned cp = next_cp(s, i);
    if (!ascii) {
      if (cp == 0xFFFD && !(i - start == 3)) out += "\xEF\xBF\xBD";
      else out.append(s.substr(start, i - start));
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put_codepoint_escape(out, 0xD800 + (cp >> 10));
      put_codepoint_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      put_codepoint_escape(out, cp);
    }
  }
  out += '"';
}

void put_number(std::string& out, const Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    // Whole floats keep their ".0" like the reference JSON writers do.
    std::string t = Json(d).dump();
    if (t.find_first_of(".eE") == std::string::npos && t.find_first_of("0123456789") != std::string::npos) t += ".0";
    out += t;
  } else {
    out += v.dump();
  }
}

void put_scalar(std::string& out, const Json& v, const DumpOptions& o) {
  if (v.is_string()) {
    put_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
  } else if (v.is_number()) {
    put_number(out, v);
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += "null";
  }
}

// One open array or object: its members (or items) and how many are written.
struct Level {
  bool object = false;
  std::vector<std::pair<const std::string*, const Json*>> members;  // objects, in written order
  const Json* array = nullptr;
  size_t size = 0;
  size_t next = 0;
};

void put_newline(std::string& out, const DumpOptions& o, size_t depth) {
  out += '\n';
  out.append(static_cast<size_t>(o.indent) * depth, ' ');
}

// Writes v with an explicit stack of open levels, so a deep value costs heap, not call stack.
void put(std::string& out, const Json& root, const DumpOptions& o) {
  std::vector<Level> open;
  auto begin = [&](const Json& v) {
    if (!v.is_object() && !v.is_array()) return put_scalar(out, v, o);
    if (open.size() >= static_cast<size_t>(MAX_DEPTH))
      throw std::length_error(fmt::format("JSON value nested deeper than {} levels", MAX_DEPTH));
    if (v.empty()) {
      out += v.is_object() ? "{}" : "[]";
      return;
    }
    Level level;
    level.object = v.is_object();
    level.size = v.size();
    if (level.object) {
      level.members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) level.members.emplace_back(&it.key(), &it.value());
      if (o.sort_keys)
        std::stable_sort(level.members.begin(), level.members.end(),
                         [](auto& a, auto& b) { return *a.first < *b.first; });
    } else {
      level.array = &v;
    }
    out += level.object ? '{' : '[';
    open.push_back(std::move(level));
  };

  begin(root);
  while (!open.empty()) {
    Level& level = open.back();
    const size_t depth = open.size() - 1;
    if (level.next == level.size) {
      if (o.indent >= 0) put_newline(out, o, depth);
      out += level.object ? '}' : ']';
      open.pop_back();
      continue;
    }
    if (level.next > 0) out += o.indent >= 0 ? std::string(",") : o.item_sep;
    if (o.indent >= 0) put_newline(out, o, depth + 1);
    const Json* child;
    if (level.object) {
      put_string(out, *level.members[level.next].first, o.ensure_ascii);
      out += o.key_sep;
      child = level.members[level.next].second;
    } else {
      child = &(*level.array)[level.next];
    }
    ++level.next;
    begin(*child);  // may grow `open`: `level` is not used past this point
  }
}

}  // namespace

std::string dump(const Json& v, const DumpOptions& o) {
  std::string out;
  put(out, v, o);
  return out;
}

std::string dump_file(const Json& v, int indent) {
  DumpOptions o;
  o.indent = indent;
  o.ensure_ascii = false;
  return dump(v, o);
}

std::string dump_canonical(const Json& v) {
  DumpOptions o;
  o.item_sep = ",";
  o.key_sep = ":";
  o.sort_keys = true;
  return dump(v, o);
}

std::string literal(std::string_view text) {
  // Single quotes unless the text holds one and no double quote.
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char q = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, q);
  for (char c : text) {
    if (c == q || c == '\\') out += '\\';
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  out += q;
  return out;
}

std::string literal(const Json& v) {
  if (v.is_string()) return literal(std::string_view(v.get_ref<const std::string&>()));
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  if (v.is_number()) {
    std::string s;
    put_number(s, v);
    return s;
  }
  DumpOptions o;
  return dump(v, o);
}

std::optional<size_t> first_too_deep(std::string_view text, int limit) {
  // Counts brackets the way the parser nests them. For every prefix of a document the parser
  // accepts so far, the count here equals the parser's depth, so nothing deeper than `limit` can
  // reach it; brackets in a string (escapes included) are text.
  long long depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

Json parse(std::string_view text) {
  // Refused before the parser builds anything: a deep tree costs a level of recursion per level
  // wherever it is copied or compared, and the text alone is enough to tell.
  if (auto at = first_too_deep(text, MAX_DEPTH))
    throw nlohmann::json::parse_error::create(
        101, *at + 1, fmt::format("syntax error: nested deeper than {} levels", MAX_DEPTH), nullptr);
  return Json::parse(text.begin(), text.end());
}

bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

std::string to_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  return literal(v);
}

Json member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return Json();
  auto it = obj.find(key);
  return it == obj.end() ? Json() : *it;
}

}  // namespace hw::json
