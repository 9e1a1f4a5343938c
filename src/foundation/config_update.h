#pragma once
// Reading config.json for a read-modify-write. A writer changes its own keys and writes the file
// back; one that could not read the file would replace the owner's whole configuration with its
// few keys. Such a file is refused instead, and stays byte for byte as it is.
#include <filesystem>
#include <stdexcept>

#include "foundation/json_text.h"

namespace hw::config {

// Why a read-modify-write refused the file: it could not be read, is not JSON or is not an object.
class ConfigUnreadable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
inline constexpr const char* CONFIG_NOT_OBJECT = "config.json does not hold a JSON object";
inline constexpr const char* CONFIG_UNREADABLE = "config.json cannot be read, so it was left unchanged: {}";

// The file's own object: {} when there is no file. A file that exists but cannot be read or
// parsed, or holds no object, throws ConfigUnreadable with the reader's or parser's error.
hw::json::Json read_for_update(const std::filesystem::path& path);
hw::json::Json read_for_update();

}  // namespace hw::config
