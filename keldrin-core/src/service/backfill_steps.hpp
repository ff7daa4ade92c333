#pragma once
// Steps the two backfills share. Internal to the service module.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "keldrin/core/jobs/thumbnail.hpp"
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

// The picture work of the generate_thumbnail job: one decode of the original for both the
// thumbnail and the preview. Blocking.
jobs::ThumbnailPictures render_pictures(const std::filesystem::path& original,
                                        const std::filesystem::path& thumbnails,
                                        const std::filesystem::path& previews,
                                        const std::string& stored, const storage::FileKeySet* keys);

}  // namespace keldrin::service
