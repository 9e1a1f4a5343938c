// Linux without systemd-resolved (a plain Debian install, ifupdown, NetworkManager writing the
// file itself): the redirect replaces the resolver file, after recording its exact bytes or the
// link it was, and puts those back on rollback.
#include <array>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

#include "dns/redirect/backends.h"
#include "dns/redirect/state.h"
#include "dns/redirect/texts.h"
#include "foundation/atomic_file.h"
#include "foundation/in_place_file.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

namespace {

constexpr char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What was at the path: a link (target), a file (bytes), or nothing.
struct FileState {
  bool exists = false;
  std::optional<std::string> link_target;
  std::optional<std::string> bytes;  // the file's (or the link target's) content when readable
};

FileState read_state(const fs::path& p) {
  FileState s;
  std::error_code st_ec;
  fs::file_status st = fs::symlink_status(p, st_ec);
  if (st.type() == fs::file_type::not_found) return s;
  if (st_ec) throw std::system_error(st_ec, "cannot inspect " + p.string());
  s.exists = true;
  if (st.type() == fs::file_type::symlink) {
    std::error_code ec;
    s.link_target = fs::read_symlink(p, ec).string();
    if (ec) throw std::system_error(ec, "cannot read link " + p.string());
    try {
      s.bytes = read_file(p);
    } catch (const std::exception&) {
      // A dangling link: nothing to read, the link itself is what comes back.
    }
    return s;
  }
  s.bytes = read_file(p);
  return s;
}

fs::path tmp_of(const fs::path& p) { return fs::path(p.string() + ".hourwarden.tmp"); }

constexpr unsigned DEFAULT_MODE = 0644;

// Puts `content` at `p` with permission bits `mode`: through a temporary file and a rename, so the
// path is never half-written; or, where the path is a mount point of its own (a resolver file that
// a container runtime bind-mounts) and no rename may replace it (EBUSY), in place. The record of
// the old file is on disk before this runs, so the undo is the same either way.
void put_file(const fs::path& p, std::string_view content, unsigned mode) {
  try {
    _replace_file(p, tmp_of(p), content, mode);
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::device_or_resource_busy) throw;
    write_file_in_place(p, content, mode);
  }
}

// The search and domain lines of the original file stay, so short names keep resolving.
std::string text_for(const std::string& primary, const std::optional<std::string>& original) {
  std::string out = "# Written by hourwarden while DNS filtering is on; the previous file returns when it is off.\n";
  out += "nameserver " + primary + "\n";
  if (original) {
    for (const auto& line : _lines(*original)) {
      auto words = _split_ws(line);
      if (!words.empty() && (words[0] == "search" || words[0] == "domain")) out += _trim(line) + "\n";
    }
  }
  return out;
}

std::optional<std::string> recorded_bytes(const Json& rc) {
  if (!rc.contains("bytes") || !rc["bytes"].is_string()) return std::nullopt;
  return _base64_decode(rc["bytes"].get<std::string>());
}

}  // namespace

std::string _base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += B64[(v >> 18) & 63];
    out += B64[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string _base64_decode(std::string_view text) {
  std::array<int, 256> val{};
  val.fill(-1);
  for (int k = 0; k < 64; ++k) val[static_cast<unsigned char>(B64[k])] = k;
  if (text.size() % 4 != 0) throw std::runtime_error("malformed base64 text");
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      int d;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        d = 0;
        ++pad;
      } else {
        d = val[static_cast<unsigned char>(c)];
        if (d < 0 || pad) throw std::runtime_error("malformed base64 text");
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    out += static_cast<char>((v >> 16) & 255);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

Strings _resolv_conf_servers(std::string_view text) {
  Strings out;
  for (const auto& line : _lines(text)) {
    auto words = _split_ws(line);
    if (words.size() >= 2 && words[0] == "nameserver") out.push_back(words[1]);
  }
  return out;
}

std::string _resolv_conf_text(const std::string& primary) { return text_for(primary, std::nullopt); }

int _resolv_conf_install(const RedirectContext& ctx, Json& record, const std::string& primary, const SaveRecord& save) {
  fs::path p = ctx.resolv_conf_path();
  FileState before = read_state(p);
  Json rc = Json::object();
  rc["path"] = p.string();
  rc["bytes"] = before.bytes ? Json(_base64_encode(*before.bytes)) : Json(nullptr);
  rc["link_target"] = before.link_target ? Json(*before.link_target) : Json(nullptr);
  rc["existed"] = before.exists;
  const std::optional<unsigned> mode = before.link_target ? std::nullopt : regular_file_mode(p);
  if (mode) rc["mode"] = *mode;
  record["resolv_conf"] = rc;
  save(record);  // on record before the file changes
  put_file(p, text_for(primary, before.bytes), mode.value_or(DEFAULT_MODE));
  return 1;
}

void _resolv_conf_restore(const RedirectContext&, const Json& record) {
  const Json& rc = record["resolv_conf"];
  if (!rc.is_object() || !rc.contains("path") || !rc["path"].is_string()) throw std::runtime_error("resolv_conf record without a path");
  fs::path p = rc["path"].get<std::string>();
  std::string primary = record.contains("primary") && record["primary"].is_string() ? record["primary"].get<std::string>() : "127.0.0.1";
  std::optional<std::string> bytes = recorded_bytes(rc);
  std::optional<std::string> target;
  if (rc.contains("link_target") && rc["link_target"].is_string()) target = rc["link_target"].get<std::string>();
  bool existed = rc.contains("existed") ? json::truthy(rc["existed"]) : (bytes || target);

  FileState now = read_state(p);
  // Still exactly as recorded (the process died before it wrote the file): nothing to undo.
  if (now.exists == existed && now.link_target == target && (target || now.bytes == bytes)) return;
  bool ours = now.exists && !now.link_target && now.bytes == text_for(primary, bytes);
  if (!ours) {
    // DHCP or a network manager wrote newer servers meanwhile; stale ones must not replace them.
    notify(fmt::format(fmt::runtime(text::RESOLV_CONF_REPLACED), p.string()));
    return;
  }
  if (target) {
    fs::path tmp = tmp_of(p);
    std::error_code ec;
    fs::remove(tmp, ec);
    fs::create_symlink(*target, tmp);
    fs::rename(tmp, p, ec);  // atomic: the path is never missing in between
    if (ec) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::system_error(ec, "cannot replace " + p.string());
    }
  } else if (existed && bytes) {
    unsigned mode = DEFAULT_MODE;
    if (rc.contains("mode") && rc["mode"].is_number_unsigned() && rc["mode"].get<unsigned long long>() <= 07777)
      mode = static_cast<unsigned>(rc["mode"].get<unsigned long long>());
    put_file(p, *bytes, mode);
  } else {
    fs::remove(p);
  }
}

Strings _resolv_conf_live_servers(const RedirectContext& ctx) {
  fs::path p = ctx.resolv_conf_path();
  std::error_code ec;
  if (!fs::exists(p, ec)) return {};
  return _resolv_conf_servers(read_file(p));
}

Strings _resolv_conf_recorded_servers(const Json& record) {
  if (!record.contains("resolv_conf") || !record["resolv_conf"].is_object()) return {};
  try {
    auto bytes = recorded_bytes(record["resolv_conf"]);
    return bytes ? _resolv_conf_servers(*bytes) : Strings{};
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace hw::dns::redirect
