#pragma once
#include <filesystem>

namespace hw {

// The home folder of the account this process runs as: $HOME; on Windows %USERPROFILE%; else the
// account database's entry (a service started without HOME still finds root's home); the current
// folder only when all of these are missing.
std::filesystem::path home_dir();

// The account database's home folder of this process's account; empty when there is none.
std::filesystem::path _account_home();

}  // namespace hw
