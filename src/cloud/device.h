#pragma once
// device.json: what the machine remembers of its pairing with the cloud service (the bearer
// token, the origin, the device id and name, the remote-unlock choice, the reporter token).
// Written only by the service and private to root from the moment the file exists.
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/json_text.h"

namespace hw::cloud {

using Json = hw::json::Json;

inline constexpr const char* DEVICE_FILE = "device.json";
inline constexpr size_t REPORTER_TOKEN_BYTES = 32;

namespace device_text {
inline constexpr const char* READ_FAILED = "Failed to read device file: {}";
inline constexpr const char* REMOVE_FAILED = "Failed to remove device file: {}";
}  // namespace device_text

std::filesystem::path device_file_path();

// None when the file does not exist, or (logged) when it cannot be read or parsed: the machine
// then counts as not linked. The parsed value is not validated.
std::optional<Json> load_device();

// Replaces device.json whole through a temporary file created with mode 0600 and a rename, then
// protects it; a failure to write is thrown.
void save_device(const Json& record);

// Deletes the record; a missing file is no error, any other failure is logged.
void clear_device();

bool is_linked();

// 32 bytes from the secure random source as 64 lowercase hexadecimal characters.
std::string new_reporter_token();

// The record's reporter token; none when not linked or when the record carries no text there.
std::optional<std::string> reporter_token();

}  // namespace hw::cloud
