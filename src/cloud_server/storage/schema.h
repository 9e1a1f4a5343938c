#pragma once
// The database's tables, versioned in `schema_version` so that a later release can migrate an
// existing database step by step.
#include "cloud_server/storage/driver.h"

namespace hw::cloud_server::sql {

inline constexpr int SCHEMA_VERSION = 3;

// Creates or upgrades the schema; safe when several instances start at once on one database.
void migrate(Driver& driver);

}  // namespace hw::cloud_server::sql
