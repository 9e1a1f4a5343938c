#pragma once
#include <filesystem>
#include <string>

namespace hw::paths {

namespace fs = std::filesystem;

// The install directory: the executable's directory in an installed build, the source tree's
// root in a development run.
fs::path get_base_dir();

// Whether this process runs from an installed build (the executable has a data/ folder beside it).
bool is_installed_build();

// The directory the data files are read from: <install dir>/data, or <source root>/data.
fs::path resource_dir();

// The directory holding the running executable.
fs::path executable_dir();
fs::path executable_path();

// The per-user data directory, created (mode 0700 outside Windows) when missing; adopts the
// legacy data directory first. Throws std::filesystem::filesystem_error when it cannot be made.
fs::path get_user_data_dir();

// SCRIPT_DIR and USAGE_FILE, fixed once at start-up.
const fs::path& SCRIPT_DIR();
const fs::path& USAGE_FILE();

// The path with its first "hourwarden" component counted from the end replaced by "tavisk";
// empty when there is none.
fs::path _legacy_sibling(const fs::path& p);

// Copies auth.json, config.json and usage_file.json over from a legacy install. Never fails.
void adopt_legacy_install_files();
// Same, on an explicit install directory (tests).
void adopt_legacy_install_files(const fs::path& script_dir);

// Renames <base>/tavisk to target when target does not exist yet. Never fails.
void _adopt_legacy_data_dir(const fs::path& base, const fs::path& target);

inline constexpr const char* ADOPTION_MARKER = ".adopted-from-tavisk";

// For tests: pin the install directory instead of deriving it.
void set_base_dir_for_tests(const fs::path& dir);

}  // namespace hw::paths
