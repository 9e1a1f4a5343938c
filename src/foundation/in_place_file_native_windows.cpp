#include <fstream>
#include <system_error>

#include "foundation/in_place_file.h"

namespace hw {

namespace fs = std::filesystem;

std::optional<unsigned> regular_file_mode(const fs::path&) { return std::nullopt; }

void write_file_in_place(const fs::path& path, std::string_view content, std::optional<unsigned>) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (out) out.flush();
  if (!out) throw fs::filesystem_error("cannot write", path, std::make_error_code(std::errc::io_error));
}

}  // namespace hw
