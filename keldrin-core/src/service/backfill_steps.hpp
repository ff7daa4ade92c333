#pragma once
// Steps the two backfills share. Internal to the service module.

#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/util/clock.hpp"

namespace spdlog {
class logger;
}

namespace keldrin::service {

// "keldrin_core::service::backfill": the logger of both backfills.
const std::shared_ptr<spdlog::logger>& backfill_logger();

// An image edit owns the document's derived files while its lease lies after now (times
// compare as text in the stored form). A lease that does not read as a time cannot be proven
// over, so it counts as in force.
bool edit_lease_in_force(const std::optional<std::string>& lease, const util::Clock& clock);

}  // namespace keldrin::service
