// The vault's part in filling a template for a patient: which stored picture goes into each
// picture slot, and storing the finished file as a new document of the patient.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/import/persist_bytes.hpp"
#include "keldrin/core/import/picture_steps.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/storage/export_names.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "local_service_frame.hpp"

namespace keldrin::service {

namespace {

constexpr std::size_t kMaxResolveSlots = 256;

// The document fixed for the node's milestone, or else its earliest ("initial") or latest
// ("last") document that is no drawing. A fixed "no document" decides too.
std::optional<std::string> milestone_document(db::Pool& pool, const std::string& patient_id,
                                              const std::string& node_id, const std::string& role) {
  return db::with_database_site("resolve_template_images", [&]() -> std::optional<std::string> {
    db::Connection connection = pool.acquire();
    db::Statement fixed = connection.prepare(
        "SELECT document_id FROM document_milestone_override WHERE patient_id = ? AND node_id = "
        "? AND role = ?");
    fixed.bind_all(patient_id, node_id, role);
    if (fixed.step()) {
      if (fixed.is_null(0)) return std::nullopt;
      return fixed.column<std::string>(0);
    }
    const std::string order = role == "initial" ? "d.document_date ASC, d.created_at ASC"
                                                : "d.document_date DESC, d.created_at DESC";
    return connection.query_optional<std::string>(
        "SELECT d.id FROM documents d JOIN document_taxonomy dt ON dt.document_id = d.id WHERE "
        "d.patient_id = ? AND dt.node_id = ? AND d.id NOT IN (SELECT document_id FROM "
        "document_derivations WHERE origin = 'drawing') ORDER BY " +
            order + " LIMIT 1",
        patient_id, node_id);
  });
}

}  // namespace

std::vector<records::ResolvedImage> LocalService::resolve_template_images(
    std::string patient_id, std::vector<records::ResolveSlot> slots) const {
  refuse_path_chars(patient_id, "patient_id");
  if (slots.size() > kMaxResolveSlots)
    throw AppError::validation("a template can have at most " + std::to_string(kMaxResolveSlots) +
                               " image slots");
  std::set<std::string> tags;
  for (const auto& slot : slots)
    if (!tags.insert(slot.tag).second)
      throw AppError::validation("duplicate image tag: " + slot.tag);
  std::vector<records::ResolvedImage> resolved;
  resolved.reserve(slots.size());
  for (const auto& slot : slots) {
    std::optional<std::string> candidate;
    if ((slot.source == "initial" || slot.source == "last") && slot.tag_node_id) {
      candidate = milestone_document(pool(), patient_id, *slot.tag_node_id, slot.source);
    } else if (slot.source == "manualPick") {
      candidate = slot.manual_document_id;
    }
    records::ResolvedImage image{slot.tag, std::nullopt, std::nullopt, std::nullopt};
    if (candidate) {
      if (const auto id = util::canonical_uuid(*candidate)) {
        try {
          const auto document = db::document_repository::get(pool_ptr(), *id);
          // Only a picture of this very patient may fill a slot.
          if (document.patient_id == patient_id && db::is_image_extension(document.file_type)) {
            image.stored_filename = document.stored_filename;
            image.mime = document.mime_type;
            image.document_id = *candidate;
          }
        } catch (const AppError&) {
        }
      }
    }
    resolved.push_back(std::move(image));
  }
  return resolved;
}

records::Document LocalService::store_generated_document(
    const std::string& patient_id, const std::string& file_name, records::Bytes content,
    std::vector<std::string> node_ids, std::optional<std::string> document_id) const {
  refuse_path_chars(patient_id, "patient_id");
  std::string name = storage::sanitize_export_file_name(file_name);
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) name += ".docx";
  import::PersistRequest request;
  request.pool = pool_;
  request.data_folder = data_root_;
  request.keys = require_file_keys();
  request.patient_id = util::canonical_uuid(patient_id).value_or(patient_id);
  request.bytes = std::move(content);
  request.file_name = std::move(name);
  request.node_ids = std::move(node_ids);
  request.document_id = std::move(document_id);
  request.supported_types_only = true;
  return import::persist_bytes(std::move(request), import::default_picture_steps());
}

records::Document LocalService::save_generated_document(std::string patient_id,
                                                        std::string file_name,
                                                        records::Bytes content,
                                                        std::vector<std::string> node_ids) const {
  return store_generated_document(patient_id, file_name, std::move(content), std::move(node_ids),
                                  std::nullopt);
}

records::Document LocalService::generate_template_document(std::string patient_id,
                                                           std::string file_name,
                                                           records::Bytes content,
                                                           std::vector<std::string> node_ids,
                                                           std::string document_id) const {
  if (util::canonical_uuid(document_id) != document_id)
    throw AppError::validation("document id is invalid");
  return store_generated_document(patient_id, file_name, std::move(content), std::move(node_ids),
                                  document_id);
}

}  // namespace keldrin::service
