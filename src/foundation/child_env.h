#pragma once
#include "foundation/process.h"

namespace hw::child_env {

inline constexpr const char* _GIO_ORIG = "HOURWARDEN_GIO_MODULE_DIR_ORIG";

// First step of every start: in an installed Linux build, points this process's GIO at an empty
// module directory and makes every child get the system's own loader path back. Idempotent.
void install();
// Same, with the decision made by the caller (tests).
void install_for(bool installed_linux, const std::string& private_module_dir);

// Whether install() has hooked the process runner.
bool installed();

// The environment for a child process, built from `base` (default: this process's).
proc::Env system_environ(const proc::Env& base);
proc::Env system_environ();

}  // namespace hw::child_env
