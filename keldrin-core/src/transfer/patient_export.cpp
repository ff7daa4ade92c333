#include "keldrin/core/transfer/patient_export.hpp"

#include "keldrin/core/transfer/in_memory_package.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <limits>
#include <map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/documents/model_groups.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/patients/patient_export_selection.hpp"
#include "keldrin/core/storage/export_container.hpp"
#include "keldrin/core/storage/streaming.hpp"
#include "keldrin/core/storage/volume.hpp"
#include "keldrin/core/taxonomy/taxonomy_tagging.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/logging.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "transfer_sums.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;

constexpr char kSite[] = "transfer::export_patient_file";
constexpr char kReadPatient[] =
    "SELECT last_name, first_name, date_of_birth, phone, email, address, referring_practitioner, "
    "notes, gender, insurance_id FROM patients WHERE id = ?";
constexpr char kDocumentColumns[] =
    "SELECT id, patient_id, original_filename, stored_filename, file_type, mime_type, file_size, "
    "document_date, import_date, notes, thumbnail_filename FROM documents";
constexpr char kDocumentTags[] = "SELECT tag_id FROM document_tags WHERE document_id = ?";
constexpr char kDocumentNodes[] = "SELECT node_id FROM document_taxonomy WHERE document_id = ?";
constexpr char kDocumentTimeTags[] =
    "SELECT category_id, number FROM document_time_tags WHERE document_id = ?";
constexpr char kDocumentAnnotation[] =
    "SELECT payload FROM document_annotations WHERE document_id = ?";
constexpr char kDocumentDerivation[] =
    "SELECT source_document_id, origin FROM document_derivations WHERE document_id = ?";
constexpr char kPatientTags[] = "SELECT tag_id FROM patient_tags WHERE patient_id = ?";
constexpr char kAllNodes[] =
    "SELECT id, name, parent_id, root, scope, fdi_enabled FROM taxonomy_nodes";
constexpr char kCategoryName[] = "SELECT name FROM time_categories WHERE id = ?";
constexpr char kCategoryNodes[] = "SELECT node_id FROM time_category_nodes WHERE category_id = ?";
constexpr char kMilestoneOverrides[] =
    "SELECT node_id, role, document_id FROM document_milestone_override WHERE patient_id = ? "
    "ORDER BY node_id, role";
// Both joins are inner: a relation whose type or other patient is gone cannot be rebuilt on
// the receiving side and is not carried.
constexpr char kRelations[] =
    "SELECT rt.builtin_key, rt.forward_label, rt.reverse_label, rt.is_symmetric, "
    "pr.source_patient_id, op.last_name AS other_last_name, op.first_name AS other_first_name, "
    "op.date_of_birth AS other_date_of_birth FROM patient_relations pr "
    "JOIN relation_types rt ON rt.id = pr.relation_type_id "
    "JOIN patients op ON op.id = CASE WHEN pr.source_patient_id = ? THEN pr.target_patient_id "
    "ELSE pr.source_patient_id END "
    "WHERE pr.source_patient_id = ? OR pr.target_patient_id = ? "
    "ORDER BY pr.created_at ASC, pr.id ASC";
constexpr char kModelGroups[] =
    "SELECT name, members_json FROM model_groups WHERE patient_id = ? ORDER BY id";

const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> log =
      util::get_logger("keldrin_core::transfer::patient_export");
  return log;
}

// "?, ?, ?" for n members.
std::string placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

std::vector<std::string> read_texts(db::Connection& connection, std::string_view sql,
                                    std::string_view id) {
  std::vector<std::string> out;
  db::Statement statement = connection.prepare(sql);
  statement.bind_all(id);
  while (statement.step()) out.push_back(statement.column<std::string>(0));
  return out;
}

void bind_set(db::Statement& statement, const std::set<std::string>& members) {
  int index = 0;
  for (const std::string& member : members) statement.bind(++index, member);
}

bool file_exists_quietly(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error) && !error;
}

std::optional<std::vector<std::string>> custom_field_options(
    const std::optional<std::string>& text) {
  if (!text || util::trim_white_space(*text).empty()) return std::nullopt;
  try {
    return json::from_json_text<std::vector<std::string>>(*text);
  } catch (const AppError& error) {
    throw AppError::validation(
        fmt::format("cannot export: a custom field has corrupt options JSON: {}", error.message()));
  }
}

std::vector<records::CustomFieldPayload> export_custom_fields(db::Pool& pool,
                                                              const std::set<std::string>& fields) {
  std::vector<records::CustomFieldPayload> out;
  if (fields.empty()) return out;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "SELECT id, label, field_type, scope, options FROM custom_field_definitions WHERE id IN (" +
      placeholders(fields.size()) + ")");
  bind_set(statement, fields);
  while (statement.step()) {
    records::CustomFieldPayload field;
    field.source_id = statement.column<std::string>(0);
    field.label = statement.column<std::string>(1);
    field.field_type = statement.column<std::string>(2);
    field.scope = statement.column<std::string>(3);
    field.options = custom_field_options(statement.column<std::optional<std::string>>(4));
    out.push_back(std::move(field));
  }
  return out;
}

std::vector<records::RelationStubPayload> export_relations(db::Pool& pool,
                                                           std::string_view patient_id) {
  std::vector<records::RelationStubPayload> out;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(kRelations);
  statement.bind_all(patient_id, patient_id, patient_id);
  while (statement.step()) {
    records::RelationStubPayload stub;
    stub.builtin_key = statement.column<std::optional<std::string>>(0);
    stub.forward_label = statement.column<std::optional<std::string>>(1);
    stub.reverse_label = statement.column<std::optional<std::string>>(2);
    stub.is_symmetric = statement.column<std::int64_t>(3) != 0;
    stub.patient_is_source = statement.column<std::string>(4) == patient_id;
    stub.other_last_name = statement.column<std::string>(5);
    stub.other_first_name = statement.column<std::string>(6);
    stub.other_date_of_birth = statement.column<std::string>(7);
    out.push_back(std::move(stub));
  }
  return out;
}

records::PatientPayload read_patient(db::Pool& pool, const std::string& patient_id) {
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(kReadPatient);
  statement.bind_all(patient_id);
  if (!statement.step()) throw AppError::not_found("Patient not found: " + patient_id);
  records::PatientPayload patient;
  patient.last_name = statement.column<std::string>(0);
  patient.first_name = statement.column<std::string>(1);
  patient.date_of_birth = statement.column<std::string>(2);
  patient.phone = statement.column<std::optional<std::string>>(3);
  patient.email = statement.column<std::optional<std::string>>(4);
  patient.address = statement.column<std::optional<std::string>>(5);
  patient.referring_practitioner = statement.column<std::optional<std::string>>(6);
  patient.notes = statement.column<std::optional<std::string>>(7);
  patient.gender = statement.column<std::optional<std::string>>(8);
  patient.insurance_id = statement.column<std::optional<std::string>>(9);
  return patient;
}

std::string canonical_patient_id(std::string_view patient_id) {
  const util::UuidParse parsed = util::parse_uuid(patient_id);
  if (!parsed) throw AppError::validation("invalid patient id: " + parsed.error);
  return parsed.canonical;
}

}  // namespace

std::vector<ExportDocumentRow> read_export_documents(
    db::Pool& pool, std::string_view patient_id,
    const std::optional<std::vector<std::string>>& document_ids) {
  std::vector<ExportDocumentRow> rows;
  if (document_ids && document_ids->empty()) return rows;
  std::string sql = kDocumentColumns;
  if (document_ids) {
    sql += " " + db::documents_in_selection_clause(document_ids->size()) + " ORDER BY id";
  } else {
    sql += " WHERE patient_id = ? ORDER BY id";
  }
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(sql);
  int index = 0;
  statement.bind(++index, patient_id);
  if (document_ids) {
    for (const std::string& id : *document_ids) statement.bind(++index, id);
  }
  while (statement.step()) {
    ExportDocumentRow row;
    row.id = statement.column<std::string>(0);
    row.original_filename = statement.column<std::string>(2);
    row.stored_filename = statement.column<std::string>(3);
    row.file_type = statement.column<std::string>(4);
    row.mime_type = statement.column<std::string>(5);
    row.document_date = statement.column<std::string>(7);
    row.import_date = statement.column<std::string>(8);
    row.notes = statement.column<std::optional<std::string>>(9);
    row.thumbnail_filename = statement.column<std::optional<std::string>>(10);
    rows.push_back(std::move(row));
  }
  return rows;
}

records::DocPayload export_document_payload(db::Pool& pool, const fs::path& patient_folder,
                                            const ExportDocumentRow& row,
                                            const storage::FileKeySet* keys,
                                            std::vector<BlobSource>& blobs,
                                            ExportReferenceSets& sets) {
  records::DocPayload payload;
  payload.source_id = row.id;
  const fs::path original = patient_folder / "originals" / row.stored_filename;
  const std::uint64_t original_len = storage::stored_plaintext_size(original, keys);
  payload.original_blob.index = static_cast<std::uint32_t>(blobs.size());
  payload.original_blob.len = original_len;
  payload.file_size = static_cast<std::int64_t>(original_len);
  blobs.push_back({original, original_len});

  if (row.thumbnail_filename) {
    const fs::path thumbnail = patient_folder / "thumbnails" / *row.thumbnail_filename;
    if (file_exists_quietly(thumbnail)) {
      const std::uint64_t len = storage::stored_plaintext_size(thumbnail, keys);
      payload.thumbnail_blob =
          records::BlobRef{static_cast<std::uint32_t>(blobs.size()), std::string(), len};
      payload.thumbnail_ext = db::normalised_file_extension(*row.thumbnail_filename);
      blobs.push_back({thumbnail, len});
    }
  }

  db::Connection connection = pool.acquire();
  payload.tags = read_texts(connection, kDocumentTags, row.id);
  sets.tags.insert(payload.tags.begin(), payload.tags.end());
  payload.taxonomy_node_ids = read_texts(connection, kDocumentNodes, row.id);
  sets.taxonomy_nodes.insert(payload.taxonomy_node_ids.begin(), payload.taxonomy_node_ids.end());
  {
    db::Statement statement = connection.prepare(kDocumentTimeTags);
    statement.bind_all(row.id);
    while (statement.step()) {
      records::DocTimeTagPayload tag{statement.column<std::string>(0),
                                     statement.column<std::int64_t>(1)};
      sets.time_categories.insert(tag.category_source_id);
      payload.time_tags.push_back(std::move(tag));
    }
  }
  if (auto layer = connection.query_optional<std::string>(kDocumentAnnotation, row.id)) {
    payload.annotation = records::DocAnnotationPayload{std::move(*layer)};
  }
  {
    db::Statement statement = connection.prepare(kDocumentDerivation);
    statement.bind_all(row.id);
    if (statement.step()) {
      payload.derived_from = records::DocDerivationPayload{
          statement.column<std::optional<std::string>>(0), statement.column<std::string>(1)};
    }
  }
  payload.original_filename = row.original_filename;
  payload.file_type = row.file_type;
  payload.mime_type = row.mime_type;
  payload.document_date = row.document_date;
  payload.import_date = row.import_date;
  payload.notes = row.notes;
  payload.original_ext = db::normalised_file_extension(row.stored_filename);
  return payload;
}

std::vector<records::TagPayload> export_tags(db::Pool& pool, const std::set<std::string>& tags) {
  std::vector<records::TagPayload> out;
  if (tags.empty()) return out;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(
      "SELECT id, name, tag_type, role FROM tags WHERE id IN (" + placeholders(tags.size()) + ")");
  bind_set(statement, tags);
  while (statement.step()) {
    out.push_back(
        records::TagPayload{statement.column<std::string>(0), statement.column<std::string>(1),
                            statement.column<std::string>(2), statement.column<std::string>(3)});
  }
  return out;
}

std::vector<records::TaxNodePayload> export_taxonomy_nodes(db::Pool& pool,
                                                           const std::set<std::string>& nodes) {
  std::vector<records::TaxNodePayload> out;
  if (nodes.empty()) return out;
  struct Node {
    std::string name;
    std::optional<std::string> parent;
    std::string root;
    std::string scope;
    bool fdi = false;
  };
  std::unordered_map<std::string, Node> all;
  {
    db::Connection connection = pool.acquire();
    db::Statement statement = connection.prepare(kAllNodes);
    while (statement.step()) {
      all.emplace(
          statement.column<std::string>(0),
          Node{statement.column<std::string>(1), statement.column<std::optional<std::string>>(2),
               statement.column<std::string>(3), statement.column<std::string>(4),
               statement.column<std::int64_t>(5) != 0});
    }
  }
  for (const std::string& id : nodes) {
    const auto self = all.find(id);
    bool complete = self != all.end();
    std::vector<std::string> path;
    if (complete) {
      path.push_back(self->second.name);
      const Node* current = &self->second;
      for (int climbed = 0; current->parent && climbed < kMaxTaxonomyClimb; ++climbed) {
        const auto parent = all.find(*current->parent);
        if (parent == all.end()) {
          complete = false;
          break;
        }
        path.push_back(parent->second.name);
        current = &parent->second;
      }
    }
    if (!complete) {
      logger()->warn("export: taxonomy node {} referenced but not found; skipping", id);
      continue;
    }
    std::reverse(path.begin(), path.end());
    out.push_back(records::TaxNodePayload{id, self->second.root, self->second.scope,
                                          std::move(path), self->second.fdi});
  }
  return out;
}

std::vector<records::TimeCategoryPayload> export_time_categories(
    db::Pool& pool, const std::set<std::string>& categories, const std::set<std::string>& nodes) {
  std::vector<records::TimeCategoryPayload> out;
  if (categories.empty()) return out;
  db::Connection connection = pool.acquire();
  for (const std::string& id : categories) {
    std::optional<std::string> name = connection.query_optional<std::string>(kCategoryName, id);
    if (!name) continue;
    records::TimeCategoryPayload category{id, std::move(*name), {}};
    for (std::string& node : read_texts(connection, kCategoryNodes, id)) {
      if (nodes.contains(node)) category.node_source_ids.push_back(std::move(node));
    }
    out.push_back(std::move(category));
  }
  return out;
}

std::vector<records::MilestoneOverridePayload> export_milestone_overrides(
    db::Pool& pool, std::string_view patient_id, std::set<std::string>& nodes) {
  std::vector<records::MilestoneOverridePayload> out;
  db::Connection connection = pool.acquire();
  db::Statement statement = connection.prepare(kMilestoneOverrides);
  statement.bind_all(patient_id);
  while (statement.step()) {
    records::MilestoneOverridePayload item{statement.column<std::string>(0),
                                           statement.column<std::string>(1),
                                           statement.column<std::optional<std::string>>(2)};
    nodes.insert(item.node_source_id);
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<records::ModelGroupPayload> export_model_groups(
    db::Pool& pool, std::string_view patient_id,
    const std::vector<records::DocPayload>& documents) {
  db::Connection connection = pool.acquire();
  db::model_group_repository::ensure_within_limits(connection, patient_id);
  std::unordered_set<std::string> exported;
  for (const records::DocPayload& document : documents) exported.insert(document.source_id);

  std::vector<records::ModelGroupPayload> out;
  db::Statement statement = connection.prepare(kModelGroups);
  statement.bind_all(patient_id);
  while (statement.step()) {
    records::ModelGroupPayload group;
    group.name = statement.column<std::string>(0);
    try {
      group.members = json::from_json_text<std::vector<records::ModelGroupMember>>(
          statement.column<std::string>(1));
      validate_model_group_metadata(group.name, group.members);
    } catch (const AppError& error) {
      if (error.kind() != ErrorKind::ValidationError) throw;
      // The rule's own sentence names the receiving side's limits, not what the user can fix.
      throw AppError::validation(std::string(kModelGroupExportInvalid));
    }
    const bool travels = std::all_of(group.members.begin(), group.members.end(),
                                     [&](const records::ModelGroupMember& member) {
                                       return exported.contains(member.document_id);
                                     });
    if (travels) out.push_back(std::move(group));
  }
  return out;
}

ExportBundle export_patient_file(db::Pool& pool, const fs::path& data_folder,
                                 std::string_view patient_id_text,
                                 const std::optional<std::vector<std::string>>& document_ids,
                                 const storage::FileKeySet* keys) {
  const std::string patient_id = canonical_patient_id(patient_id_text);
  return db::with_database_site(kSite, [&] {
    ExportBundle bundle;
    records::Manifest& manifest = bundle.manifest;
    manifest.patient = read_patient(pool, patient_id);

    const std::vector<ExportDocumentRow> rows =
        read_export_documents(pool, patient_id, document_ids);
    const fs::path patient_folder = data_folder / "patients" / patient_id;
    ExportReferenceSets sets;
    manifest.documents.reserve(rows.size());
    for (const ExportDocumentRow& row : rows) {
      manifest.documents.push_back(
          export_document_payload(pool, patient_folder, row, keys, bundle.blobs, sets));
    }

    {
      db::Connection connection = pool.acquire();
      manifest.patient_tags = read_texts(connection, kPatientTags, patient_id);
    }
    sets.tags.insert(manifest.patient_tags.begin(), manifest.patient_tags.end());
    manifest.tags = export_tags(pool, sets.tags);

    for (records::NodeSelection& selection :
         db::taxonomy_tagging_repository::get_patient_nodes(pool, patient_id).items) {
      sets.taxonomy_nodes.insert(selection.node_id);
      manifest.patient_taxonomy.push_back(
          records::NodeSelectionPayload{std::move(selection.node_id), std::move(selection.teeth)});
    }
    manifest.time_categories =
        export_time_categories(pool, sets.time_categories, sets.taxonomy_nodes);
    manifest.milestone_overrides =
        export_milestone_overrides(pool, patient_id, sets.taxonomy_nodes);
    manifest.taxonomy_nodes = export_taxonomy_nodes(pool, sets.taxonomy_nodes);

    for (records::CustomFieldValue& value :
         db::custom_field_repository::get_patient_values(pool, patient_id).items) {
      sets.custom_fields.insert(value.field_id);
      manifest.custom_field_values.push_back(
          records::CustomFieldValuePayload{std::move(value.field_id), std::move(value.value)});
    }
    manifest.custom_fields = export_custom_fields(pool, sets.custom_fields);
    manifest.patient_relations = export_relations(pool, patient_id);
    manifest.model_groups = export_model_groups(pool, patient_id, manifest.documents);

    manifest.format_version = manifest.model_groups.empty() ? 2 : 3;
    manifest.created_at = util::format_utc_timestamp();
    manifest.source_contract_version = kSourceContractVersion;
    manifest.payload_sha256.clear();
    return bundle;
  });
}

void check_document_export_selection(const std::vector<std::string>& document_ids) {
  if (document_ids.empty()) throw AppError::validation(std::string(kSelectionEmpty));
  if (document_ids.size() > kMaxExportSelection) {
    throw AppError::validation(std::string(kSelectionTooLarge));
  }
  for (const std::string& id : document_ids) {
    // Only the hyphenated form is 36 characters long; the others would name the same
    // document under a different text and slip past the duplicate removal.
    if (id.size() != 36 || !util::parse_uuid(id)) {
      throw AppError::validation(std::string(kSelectionIdInvalid));
    }
  }
}

std::uint64_t estimate_export_payload(const std::vector<BlobSource>& blobs) {
  std::uint64_t total = 4;
  for (const BlobSource& blob : blobs)
    total = saturating_add(total, saturating_add(4, blob.length));
  return total;
}

std::uint64_t run_patient_export(ExportBundle bundle, const fs::path& destination,
                                 const storage::FileKeySet* keys) {
  const std::uint64_t estimate = estimate_export_payload(bundle.blobs);
  storage::check_destination_file_size_limit(destination, estimate);
  // The payload is staged once and then copied behind the manifest: both copies must fit.
  std::shared_ptr<ExportSpaceReservation> reservation =
      ensure_export_free_space(process_reserved_export_bytes(), destination,
                               saturating_add(estimate, estimate), storage::free_space_query);

  std::future<std::uint64_t> worker;
  try {
    worker = std::async(
        std::launch::async, [manifest = std::move(bundle.manifest), blobs = std::move(bundle.blobs),
                             keys, destination, reservation]() mutable {
          return write_export_bundle(kPatientFileSignature, std::move(manifest), std::move(blobs),
                                     keys, destination, std::move(reservation));
        });
  } catch (const std::system_error&) {
    throw AppError::io("export worker cancelled");
  }
  reservation.reset();
  try {
    return worker.get();
  } catch (const AppError&) {
    throw;
  } catch (const std::future_error&) {
    throw AppError::io("export worker cancelled");
  } catch (const std::exception& error) {
    logger()->error("export: worker failed cause={}", error.what());
    throw AppError::io("export worker failed");
  }
}

std::vector<std::uint8_t> export_bundle_in_memory(ExportBundle bundle,
                                                  const storage::FileKeySet* keys) {
  return build_patient_package(std::move(bundle.manifest), bundle.blobs, keys);
}

std::vector<std::uint8_t> export_patient_package(db::Pool& pool, const fs::path& data_folder,
                                                 std::string_view patient_id,
                                                 const storage::FileKeySet* keys) {
  return export_bundle_in_memory(
      export_patient_file(pool, data_folder, patient_id, std::nullopt, keys), keys);
}

std::uint64_t export_patient_package_to(db::Pool& pool, const fs::path& data_folder,
                                        std::string_view patient_id, const fs::path& destination,
                                        const storage::FileKeySet* keys) {
  return run_patient_export(export_patient_file(pool, data_folder, patient_id, std::nullopt, keys),
                            destination, keys);
}

ExportBundle build_selected_export(db::Pool& pool, const fs::path& data_folder,
                                   std::string_view patient_id,
                                   const std::vector<std::string>& document_ids,
                                   const storage::FileKeySet* keys) {
  check_document_export_selection(document_ids);
  std::vector<std::string> unique;
  std::unordered_set<std::string> seen;
  for (const std::string& id : document_ids) {
    // Ids are compared as the vault stores them; an upper-case spelling names the same row.
    const std::string canonical = util::parse_uuid(id).canonical;
    if (seen.insert(canonical).second) unique.push_back(canonical);
  }
  ExportBundle bundle = export_patient_file(pool, data_folder, patient_id, unique, keys);
  if (bundle.manifest.documents.empty()) {
    throw AppError::validation(std::string(kNoSelectedDocumentOfPatient));
  }
  return bundle;
}

std::uint64_t export_documents(db::Pool& pool, const fs::path& data_folder,
                               std::string_view patient_id,
                               const std::vector<std::string>& document_ids,
                               const fs::path& destination, const storage::FileKeySet* keys) {
  return run_patient_export(
      build_selected_export(pool, data_folder, patient_id, document_ids, keys), destination, keys);
}

}  // namespace keldrin::transfer
