// Edits of stored pictures in place: crop, quarter turns and mirrors, alone or in batches, and
// the restore of the pristine copy kept before the first edit. The edit protocol on the row
// (generation, lease, finish or abandon) and the pixel work belong to the import pipeline;
// this file adds the service's own checks, answers and batch rules.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/document_preview.hpp"
#include "keldrin/core/import/image_edit.hpp"
#include "keldrin/core/service/image_batch_text.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/preview.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace {

bool is_noop(const import::TurnRequest& turn) {
  return turn.rotation == 0 && !turn.flip_horizontal && !turn.flip_vertical;
}

}  // namespace

import::ImageEditContext LocalService::image_edit_context(std::string patient_id) const {
    import::ImageEditContext context;
context.pool = pool_;
context.data_folder = data_root_;
context.keys = require_file_keys();
context.locks = image_locks_;
context.clock = clock_;
context.regenerate_preview = [this, patient_id = std::move(patient_id)](
                                 const std::string& document_id,
                                 const std::string& stored_file_name, std::int64_t generation) {
  storage::PreviewRegeneration request;
  request.pool = pool_;
  request.data_folder = data_root_;
  request.patient_id = patient_id;
  request.document_id = document_id;
  request.stored_file_name = stored_file_name;
  request.keys = file_keys_.get();
  request.edit_generation = generation;
  import::regenerate_document_preview(request);
};
return context;
}  // namespace keldrin::service

bool LocalService::transform_one(const import::ImageEditContext& context,
                                 const std::string& patient_id, const std::string& document_id,
                                 const import::TurnRequest& turn) const {
  // Non-pictures in a selection are passed over rather than refused; the stored name never
  // changes, so this answer cannot go stale before the edit takes the document's lock.
  const records::Document document = owned_document(patient_id, document_id);
  if (!db::is_image_extension(util::lowercase_extension(document.stored_filename))) return false;
  import::transform_image(context, patient_id, document_id, turn);
  return true;
}

bool LocalService::transform_image(std::string patient_id, std::string document_id,
                                   std::uint16_t rotation, bool flip_horizontal,
                                   bool flip_vertical) const {
  refuse_path_chars(patient_id, "patient_id");
  import::check_rotation(rotation);
  const import::TurnRequest turn{rotation, flip_horizontal, flip_vertical};
  if (is_noop(turn)) return false;
  return transform_one(image_edit_context(patient_id), patient_id, document_id, turn);
}

std::uint64_t LocalService::transform_images(std::string patient_id,
                                             std::vector<std::string> document_ids,
                                             std::uint16_t rotation, bool flip_horizontal,
                                             bool flip_vertical) const {
  refuse_path_chars(patient_id, "patient_id");
  import::check_rotation(rotation);
  std::vector<std::string> ids;
  std::set<std::string> seen;
  for (const std::string& id : document_ids) {
    std::string canonical = parse_uuid_or_refuse(id);
    if (!seen.insert(canonical).second) {
      throw AppError::validation(
          "the same document appears more than once in this image batch; a rotate/flip is "
          "destructive and not repeatable, so the batch was refused before any image was "
          "touched \u2014 send each document once");
    }
    ids.push_back(std::move(canonical));
  }
  const import::TurnRequest turn{rotation, flip_horizontal, flip_vertical};
  if (is_noop(turn)) return 0;

  const import::ImageEditContext context = image_edit_context(patient_id);
  std::uint64_t changed = 0;
  std::vector<std::string> failed;
  std::optional<std::string> first_error;
  for (const std::string& id : ids) {
    try {
      if (transform_one(context, patient_id, id, turn)) ++changed;
    } catch (const AppError& error) {
      local_service_log()->warn("batch image transform: document {} failed: {}", id, error.text());
      failed.push_back(id);
      if (!first_error) first_error = error.text();
    }
  }
  if (failed.empty()) return changed;
  std::string joined;
  for (const std::string& id : failed) {
    if (!joined.empty()) joined += kBatchIdSeparator;
    joined += id;
  }
  throw AppError::io(std::string(kBatchTransformPrefix) + std::to_string(changed) +
                     std::string(kBatchTransformedPart) + std::to_string(failed.size()) +
                     std::string(kBatchFailedPart) + joined + std::string(kBatchFirstErrorPart) +
                     *first_error);
}

void LocalService::crop_image(std::string patient_id, std::string document_id,
                              records::CropRegion crop,
                              std::optional<std::string> expected_updated_at) const {
  refuse_path_chars(patient_id, "patient_id");
  const import::CropRegion region{crop.cx, crop.cy, crop.width, crop.height, crop.angle};
  import::crop_image(image_edit_context(patient_id), patient_id, document_id, region,
                     expected_updated_at);
}

void LocalService::restore_original_image(std::string patient_id, std::string document_id) const {
  refuse_path_chars(patient_id, "patient_id");
  import::restore_original_image(image_edit_context(patient_id), patient_id, document_id);
}

}  // namespace keldrin::service
