#pragma once
// The vault's database as the programs open it: the engine's open_database followed by the
// domain modules' upkeep, in this order: missing patient name keys are filled (best effort),
// then the tag-count recount marker a restore left is honoured. Steps the caller already
// listed run after these. Blocking, like open_database: call it once at start.

#include <memory>

#include "keldrin/core/db/open_database.hpp"

namespace keldrin::service {

std::shared_ptr<db::Pool> open_vault_database(db::OpenDatabaseOptions options);

}  // namespace keldrin::service
