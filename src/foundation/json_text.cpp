#include "foundation/json_text.h"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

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

void put(std::string& out, const Json& v, const DumpOptions& o, int depth) {
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
    if (o.sort_keys)
      std::stable_sort(items.begin(), items.end(), [](auto& a, auto& b) { return *a.first < *b.first; });
    out += '{';
    bool first = true;
    for (auto& [k, val] : items) {
      if (!first) out += o.indent >= 0 ? std::string(",") : o.item_sep;
      first = false;
      if (o.indent >= 0) {
        out += '\n';
        out.append(static_cast<size_t>(o.indent) * (depth + 1), ' ');
      }
      put_string(out, *k, o.ensure_ascii);
      out += o.key_sep;
      put(out, *val, o, depth + 1);
    }
    if (o.indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(o.indent) * depth, ' ');
    }
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += o.indent >= 0 ? std::string(",") : o.item_sep;
      first = false;
      if (o.indent >= 0) {
        out += '\n';
        out.append(static_cast<size_t>(o.indent) * (depth + 1), ' ');
      }
      put(out, e, o, depth + 1);
    }
    if (o.indent >= 0) {
      out += '\n';
      out.append(static_cast<size_t>(o.indent) * depth, ' ');
    }
    out += ']';
  } else if (v.is_string()) {
    put_string(out, v.get_ref<const std::string&>(), o.ensure_ascii);
  } else if (v.is_number()) {
    put_number(out, v);
  } else if (v.is_boolean()) {
    out += v.get<bool>() ? "true" : "false";
  } else {
    out += "null";
  }
}

}  // namespace

std::string dump(const Json& v, const DumpOptions& o) {
  std::string out;
  put(out, v, o, 0);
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

Json parse(std::string_view text) { return Json::parse(text.begin(), text.end()); }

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
