#include "dns/redirect/state.h"


#include <fmt/format.h>
#include <system_error>

#include "dns/redirect/texts.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"

namespace hw::dns::redirect {

fs::path _dns_state_path(const RedirectContext& ctx) { return ctx.state_path(); }

std::string _dns_state_text(const Json& record) {
  json::DumpOptions o;
  o.indent = 2;
  o.ensure_ascii = true;
  return json::dump(record, o);
}

void _replace_file(const fs::path& path, const fs::path& tmp, std::string_view content, unsigned mode) {
  // Durable: the record must survive a power loss right after the change it describes.
  write_file_atomic(path, content, true, mode, tmp);
}

Json _load_dns_state(const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return Json::object();
  try {
    std::string text = read_file(p);
    Json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    return j;
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::STATE_READ_FAILED), e.what()));
    return Json::object();
  }
}

bool _save_dns_state(const Json& record, const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  try {
    _replace_file(p, fs::path(p.string() + ".tmp"), _dns_state_text(record));
    return true;
  } catch (const std::exception& e) {
    notify(fmt::format(fmt::runtime(text::STATE_WRITE_FAILED), e.what()));
    return false;
  }
}

void _delete_dns_state(const RedirectContext& ctx) {
  fs::path p = _dns_state_path(ctx);
  std::error_code ec;
  fs::remove(p, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    notify(fmt::format(fmt::runtime(text::STATE_DELETE_FAILED), ec.message()));
  }
}

}  // namespace hw::dns::redirect
