#include "keldrin/core/import/scenario_import.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/documents/scenarios.hpp"
#include "keldrin/core/import/persist_bytes.hpp"
#include "keldrin/core/jobs/file_types.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/storage/encrypted_write.hpp"
#include "keldrin/core/taxonomy/tags.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/clock.hpp"
#include "keldrin/core/util/file_helpers.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/time_text.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::import {
namespace {

namespace fs = std::filesystem;

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::import::scenario");
  return log;
}

using platform::remove_quietly;

std::string display_name_of(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) return "unknown";
  return name;
}

std::string sort_key_of(const std::string& path_text) {
  const std::string name = fs::path(path_text).filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return {};
  return util::to_lower_full(name);
}

std::string document_date_of(const ScenarioImportRequest& request, const std::string& path_text,
                             const std::string& batch_time) {
  const auto capture = request.capture_times.find(path_text);
  if (capture != request.capture_times.end() && capture->second <= kLatestCaptureMillis) {
    return util::format_utc_millis(
        util::UtcMillis(std::chrono::milliseconds(static_cast<std::int64_t>(capture->second))));
  }
  std::error_code ec;
  const fs::file_time_type modified = fs::last_write_time(fs::path(path_text), ec);
  if (ec) return batch_time;
  return util::format_utc_millis(std::chrono::time_point_cast<std::chrono::milliseconds>(
      fs::file_time_type::clock::to_sys(modified)));
}

}  // namespace

records::ScenarioImportResult run_scenario_import(const ScenarioImportRequest& request,
                                                  const ScenarioSteps& steps) {
  // The id becomes a folder name: only the canonical form can never leave the patients folder.
  if (!util::is_canonical_uuid(request.patient_id)) throw AppError::validation(kInvalidPatientId);
  const records::ImportScenario scenario =
      db::scenario_repository::get(*request.pool, request.scenario_id);
  const fs::path patient = request.data_folder / "patients" / request.patient_id;
  const fs::path originals = patient / "originals";
  const fs::path thumbnails = patient / "thumbnails";
  for (const fs::path& folder : {originals, thumbnails}) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AppError::io(ec.message());
  }
  const std::string batch_time = util::format_utc_millis(util::system_clock()());

  records::ScenarioImportResult result;
  std::vector<std::string> new_ids;
  std::vector<std::pair<std::string, std::string>> sorted;  // key, path text
  sorted.reserve(request.file_paths.size());
  for (const std::string& path : request.file_paths) sorted.emplace_back(sort_key_of(path), path);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const std::string& path_text = sorted[i].second;
    const fs::path source(path_text);
    const std::uint64_t slot =
        request.start_position > std::numeric_limits<std::uint64_t>::max() - i
            ? std::numeric_limits<std::uint64_t>::max()
            : request.start_position + i;
    const records::ScenarioPosition* position = nullptr;
    if (slot < static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
      const auto order = static_cast<std::int32_t>(slot + 1);
      for (const records::ScenarioPosition& candidate : scenario.positions) {
        if (candidate.position_order == order) position = &candidate;
      }
    }
    const std::string extension = util::lowercase_extension(source);
    const std::string display = display_name_of(source);
    const std::string stored_id = util::new_uuid_v4();
    const std::string stored_name = extension.empty() ? stored_id : stored_id + "." + extension;
    const fs::path destination = originals / stored_name;
    auto fail = [&](const std::string& reason) {
      result.errors.push_back(display + ": " + reason);
    };

    std::error_code ec;
    const fs::file_status status = fs::status(source, ec);
    std::uint64_t size = 0;
    if (!ec && fs::is_regular_file(status)) size = fs::file_size(source, ec);
    if (ec) {
      logger()->warn("scenario import: cannot stat source {}: {}", stored_name, ec.message());
      fail("could not read the source file");
      continue;
    }
    if (fs::is_regular_file(status) && size == 0) {
      fail(kFileIsEmpty);
      continue;
    }
    const jobs::FreeSpaceProbe probe = [&](const fs::path& p) {
      return request.free_space ? request.free_space(p) : std::optional<std::uint64_t>{};
    };
    if (auto refusal = jobs::ensure_free_disk_space(request.data_folder, size,
                                                    kLibraryFreeSpaceReserve, probe)) {
      fail(*refusal);
      continue;
    }

    std::uint64_t file_size = size;
    std::optional<std::string> thumbnail_name;
    if (size >= request.streaming_threshold) {
      try {
        store_source_file_verified(source, destination, size, request.keys);
      } catch (const platform::OsError& error) {
        logger()->warn("scenario import: cannot read source {}: {}", stored_name, error.text());
        fail("could not read the source file");
        continue;
      } catch (const AppError& error) {
        logger()->warn("scenario import: cannot store {}: {}", stored_name, error.message());
        fail("could not be stored");
        continue;
      }
    } else {
      std::optional<std::vector<std::uint8_t>> read;
      try {
        read = read_whole_file_bounded(source, request.streaming_threshold, size);
      } catch (const AppError& error) {
        logger()->warn("scenario import: cannot read source {}: {}", stored_name, error.text());
        fail("could not read the source file");
        continue;
      }
      if (!read) {
        fail(kFileChangedNothingStored);
        continue;
      }
      std::vector<std::uint8_t> bytes = std::move(*read);
      const bool turns =
          position != nullptr &&
          (position->rotation != 0 || position->flip_horizontal || position->flip_vertical);
      if (turns && jobs::is_image_extension(extension) && steps.transform) {
        try {
          bytes = steps.transform(bytes, extension, position->rotation, position->flip_horizontal,
                                  position->flip_vertical);
        } catch (const AppError& error) {
          logger()->warn("scenario import: transform failed for {}: {}", stored_name, error.text());
          fail("image transform failed");
        } catch (const std::exception& panic) {
          logger()->warn("scenario import: transform task panicked for {}: {}", stored_name,
                         panic.what());
          fail("image transform failed");
        }
      }
      if (steps.reset_orientation) {
        if (auto reset = steps.reset_orientation(bytes)) bytes = std::move(*reset);
      }
      try {
        storage::write_encrypted_file(destination, bytes, request.keys).get();
      } catch (const AppError& error) {
        logger()->warn("scenario import: cannot store {}: {}", stored_name, error.text());
        fail("could not be stored");
        continue;
      }
      file_size = bytes.size();
    }

    const std::string document_date = document_date_of(request, path_text, batch_time);
    if (size < request.streaming_threshold && jobs::is_image_extension(extension) &&
        steps.thumbnail) {
      try {
        thumbnail_name = steps.thumbnail(destination, thumbnails, stored_name, request.keys);
      } catch (const AppError& error) {
        logger()->warn("scenario import: thumbnail failed for {}: {}", stored_name, error.text());
        fail("thumbnail generation failed");
      } catch (const std::exception& panic) {
        logger()->warn("scenario import: thumbnail task panicked for {}: {}", stored_name,
                       panic.what());
        fail("thumbnail generation failed");
      }
    }

    db::NewDocument row;
    row.patient_id = request.patient_id;
    row.original_filename = display;
    row.stored_filename = stored_name;
    row.file_type = extension;
    row.mime_type = std::string(jobs::mime_type_for_extension(extension));
    row.document_date = document_date;
    row.import_date = batch_time;
    row.thumbnail_filename = thumbnail_name;
    row.file_size = static_cast<std::int64_t>(file_size);
    records::Document document;
    try {
      document = db::document_repository::create_in_transaction(request.pool, util::new_uuid_v4(),
                                                                row, std::nullopt);
    } catch (const AppError& error) {
      remove_quietly(destination);
      if (thumbnail_name) remove_quietly(thumbnails / *thumbnail_name);
      logger()->warn("scenario import: DB insert failed for {}: {}", stored_name, error.text());
      fail("could not save the document record");
      continue;
    }
    ++result.imported;
    new_ids.push_back(document.id);

    if (position != nullptr && !position->tags.empty()) {
      std::vector<std::string> nodes;
      for (const records::ScenarioPositionTag& tag : position->tags) nodes.push_back(tag.node_id);
      try {
        const auto current =
            db::taxonomy_tagging_repository::get_document_nodes(*request.pool, document.id);
        db::taxonomy_tagging_repository::set_document_nodes(*request.pool, document.id, nodes,
                                                            current.version);
      } catch (const AppError& error) {
        logger()->warn("scenario import: taxonomy assignment failed for {}: {}", stored_name,
                       error.text());
        fail("taxonomy assignment failed");
      }
    }
  }

  if (!new_ids.empty()) {
    try {
      db::tag_repository::refresh_smart_tags(*request.pool, request.patient_id, new_ids);
    } catch (const AppError& error) {
      logger()->warn("scenario import: smart-tag assignment failed: {}", error.text());
      result.errors.push_back("smart tag assignment failed");
    }
  }
  const std::uint64_t given = sorted.size();
  result.next_position = request.start_position > std::numeric_limits<std::uint64_t>::max() - given
                             ? std::numeric_limits<std::uint64_t>::max()
                             : request.start_position + given;
  return result;
}

}  // namespace keldrin::import
