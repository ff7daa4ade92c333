#pragma once
// The generate_thumbnail job: makes a document's thumbnail and preview from its stored
// original, under the document's keyed lock, and records them with compare-and-set updates
// so that an image edit, a second job or a deletion meanwhile always wins; or, for the one
// backfill job, runs the thumbnail backfill pass of the attached service.
//
// The picture work (decoding the original once, writing both pictures sealed in the file
// store's envelope) belongs to the import pipeline's picture code; it is handed to the job as
// a ThumbnailRenderer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "keldrin/core/jobs/job_system.hpp"

namespace keldrin::jobs {

struct NoPreviewNeeded {};
struct ThumbnailPictures {
  std::string thumbnail_filename;
  // The preview's file name, no preview needed, or why the preview failed (the thumbnail
  // stands).
  std::variant<std::string, NoPreviewNeeded, AppError> preview;
};

// (original, thumbnails folder, previews folder, stored file name, the job system's file keys)
// -> the pictures, or throws the AppError of decoding the original or writing the thumbnail.
// The keys (null for a vault without them) open the original and seal both pictures.
// Blocking.
using ThumbnailRenderer = std::function<ThumbnailPictures(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
    const std::string&, const storage::FileKeySet*)>;

JobResult run_thumbnail_job(JobSystem& system, const std::string& payload_text,
                            const ThumbnailRenderer& render);
// Empty optional: completed (whatever it did).
std::optional<JobFailure> generate_document_thumbnail(JobSystem& system,
                                                      const std::string& document_id,
                                                      const ThumbnailRenderer& render);

class ThumbnailJobHandler : public JobHandler {
 public:
  explicit ThumbnailJobHandler(ThumbnailRenderer render) : render_(std::move(render)) {}
  JobResult run(const JobContext& context, const JobRow& job) override;

 private:
  ThumbnailRenderer render_;
};

}  // namespace keldrin::jobs
