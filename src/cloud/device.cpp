#include "cloud/device.h"

#include <fmt/format.h>

#include <system_error>

#include "crypto/crypto.h"
#include "foundation/atomic_file.h"
#include "foundation/log.h"
#include "foundation/paths.h"
#include "foundation/state.h"

namespace hw::cloud {

namespace fs = std::filesystem;

fs::path device_file_path() { return paths::SCRIPT_DIR() / DEVICE_FILE; }

std::optional<Json> load_device() {
  const fs::path path = device_file_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) notify(fmt::format(device_text::READ_FAILED, ec.message()));
    return std::nullopt;
  }
  try {
    return hw::json::parse(read_file(path));
  } catch (const std::exception& e) {
    notify(fmt::format(device_text::READ_FAILED, e.what()));
    return std::nullopt;
  }
}

void save_device(const Json& record) {
  const fs::path path = device_file_path();
  write_file_atomic(path, hw::json::dump(record), /*durable=*/true, 0600);
  state::protect_file(path, false);
}

void clear_device() {
  std::error_code ec;
  fs::remove(device_file_path(), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) notify(fmt::format(device_text::REMOVE_FAILED, ec.message()));
}

bool is_linked() { return load_device().has_value(); }

std::string new_reporter_token() { return crypto::to_hex(crypto::random_bytes(REPORTER_TOKEN_BYTES)); }

std::optional<std::string> reporter_token() {
  auto rec = load_device();
  if (!rec || !rec->is_object()) return std::nullopt;
  auto it = rec->find("reporter_token");
  if (it == rec->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace hw::cloud
