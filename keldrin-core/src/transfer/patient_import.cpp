#include "keldrin/core/transfer/patient_import.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <system_error>
#include <unordered_map>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/db/versioning.hpp"
#include "keldrin/core/patients/custom_fields.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/platform/os_error.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/transfer/catalog_merge.hpp"
#include "keldrin/core/transfer/import_relations.hpp"
#include "keldrin/core/transfer/imported_extras.hpp"
#include "keldrin/core/transfer/patient_matching.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "transfer/import_log.hpp"
#include "transfer_sums.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kInsertPatient[] =
    "INSERT INTO patients (id, last_name, first_name, date_of_birth, phone, email, address, "
    "referring_practitioner, notes, gender, insurance_id, created_at, updated_at, name_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kAddPatientTag[] =
    "INSERT OR IGNORE INTO patient_tags (patient_id, tag_id) VALUES (?, ?)";
constexpr char kAddPatientNode[] =
    "INSERT OR IGNORE INTO patient_taxonomy (patient_id, node_id) VALUES (?, ?)";
constexpr char kNodeFdi[] = "SELECT fdi_enabled FROM taxonomy_nodes WHERE id = ?";
constexpr char kEnableFdi[] = "UPDATE taxonomy_nodes SET fdi_enabled = 1 WHERE id = ?";
constexpr char kAddTooth[] =
    "INSERT OR IGNORE INTO patient_taxonomy_teeth (patient_id, node_id, fdi) VALUES (?, ?, ?)";
constexpr char kFieldDefinition[] =
    "SELECT field_type, scope, options FROM custom_field_definitions WHERE id = ?";
constexpr char kAddFieldValue[] =
    "INSERT OR IGNORE INTO custom_field_values (patient_id, field_id, value, updated_at) "
    "VALUES (?, ?, ?, ?)";
constexpr char kStillHeld[] =
    "SELECT EXISTS(SELECT 1 FROM documents WHERE id = ? AND patient_id = ?)";
constexpr char kTimeCategoryByName[] =
    "SELECT id FROM time_categories WHERE LOWER(name) = LOWER(?)";
constexpr char kTypeByKey[] = "SELECT id FROM relation_types WHERE builtin_key = ?";
constexpr char kForwardLabels[] =
    "SELECT forward_label FROM relation_types WHERE forward_label IS NOT NULL";

void create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  // The system's own text, never the path.
  if (error) throw platform::OsError(error.value());
}

// The patient's tags, taxonomy with teeth and custom field values; answers the rows added and
// raises the patient's version counters for what changed.
std::uint64_t import_patient_data(db::Connection& connection, const records::Manifest& manifest,
                                  const CatalogMergeResult& catalog, const std::string& patient_id,
                                  const std::string& timestamp) {
  std::uint64_t tagging_rows = 0;
  std::unordered_map<std::string, std::string> roles;
  for (const records::TagPayload& tag : manifest.tags) roles[tag.source_id] = tag.role;
  for (const std::string& source : manifest.patient_tags) {
    // An associated tag may not stand alone on a patient; the vault's guard would refuse it.
    if (const auto role = roles.find(source); role != roles.end() && role->second == "associated") {
      continue;
    }
    const auto tag = catalog.tag_map.find(source);
    if (tag == catalog.tag_map.end()) continue;
    tagging_rows +=
        static_cast<std::uint64_t>(connection.execute(kAddPatientTag, patient_id, tag->second));
  }
  for (const records::NodeSelectionPayload& selection : manifest.patient_taxonomy) {
    const auto node = catalog.taxonomy_map.find(selection.node_source_id);
    if (node == catalog.taxonomy_map.end()) continue;
    tagging_rows +=
        static_cast<std::uint64_t>(connection.execute(kAddPatientNode, patient_id, node->second));
    if (selection.teeth.empty()) continue;
    if (connection.query_one<std::int64_t>(kNodeFdi, node->second) == 0) {
      // Tooth numbers on a node without tooth numbering would be invisible; turning it on
      // keeps them.
      connection.execute(kEnableFdi, node->second);
      db::bump_version(connection, "taxonomy_nodes", "version", node->second);
      import_logger()->warn(
          "transfer import: enabled FDI on reused taxonomy node {} to preserve {} imported tooth "
          "number(s)",
          node->second, selection.teeth.size());
    }
    std::set<std::int64_t> seen;
    for (std::int64_t tooth : selection.teeth) {
      if (!is_valid_fdi_tooth(tooth) || !seen.insert(tooth).second) continue;
      tagging_rows += static_cast<std::uint64_t>(
          connection.execute(kAddTooth, patient_id, node->second, tooth));
    }
  }
  std::uint64_t value_rows = 0;
  for (const records::CustomFieldValuePayload& value : manifest.custom_field_values) {
    const auto field = catalog.custom_field_map.find(value.field_source_id);
    if (field == catalog.custom_field_map.end()) continue;
    db::Statement definition = connection.prepare(kFieldDefinition);
    definition.bind_all(field->second);
    if (!definition.step()) continue;
    const std::string field_type = definition.column<std::string>(0);
    // A definition the file mapped onto may be a document field or have other choices than
    // the sender's; a value the vault's own rules refuse for it is not stored.
    if (definition.column<std::string>(1) != "patient") continue;
    const std::string trimmed(util::trim_white_space(value.value));
    if (trimmed.empty()) continue;
    std::string stored;
    try {
      stored = db::custom_field_repository::checked_field_value(
          trimmed, field_type,
          db::custom_field_repository::parse_options(
              definition.column<std::optional<std::string>>(2)));
    } catch (const AppError& error) {
      if (error.kind() != ErrorKind::ValidationError) throw;
      continue;
    }
    value_rows += static_cast<std::uint64_t>(
        connection.execute(kAddFieldValue, patient_id, field->second, stored, timestamp));
  }
  if (tagging_rows > 0) db::bump_version(connection, "patients", "tagging_version", patient_id);
  if (value_rows > 0) db::bump_version(connection, "patients", "custom_fields_version", patient_id);
  return tagging_rows + value_rows;
}

// Removes what an import wrote unless it committed: on an error, an exception or an abandoned
// call alike. A removal failure never replaces the import's own error.
class UncommittedFiles {
 public:
  UncommittedFiles(std::filesystem::path patient_folder, bool new_patient)
      : patient_folder_(std::move(patient_folder)), new_patient_(new_patient) {}
  UncommittedFiles(const UncommittedFiles&) = delete;
  UncommittedFiles& operator=(const UncommittedFiles&) = delete;
  ~UncommittedFiles() {
    if (committed) return;
    for (const std::filesystem::path& path : written) platform::remove_quietly(path);
    if (!new_patient_) return;
    std::error_code missing;
    // A folder that was never made (or whose parent is no folder) is nothing to clean up.
    if (std::filesystem::symlink_status(patient_folder_, missing).type() ==
        std::filesystem::file_type::not_found) {
      return;
    }
    try {
      platform::remove_tree_no_follow(patient_folder_);
    } catch (const std::exception& error) {
      // spdlog reports its own failures to its error handler, so this cannot throw.
      import_logger()->warn(
          "transfer import: could not remove the partial patient directory after a failed "
          "import: {} patient_id={}",
          error.what(), patient_folder_.filename().string());
    }
  }

  WrittenFiles written;
  bool committed = false;

 private:
  std::filesystem::path patient_folder_;
  bool new_patient_;
};

bool is_match(const std::vector<DuplicateCandidate>& candidates, const std::string& patient_id) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const DuplicateCandidate& c) { return c.id == patient_id; });
}

}  // namespace

bool is_valid_fdi_tooth(std::int64_t number) noexcept {
  if (number < 11 || number > 85) return false;
  const std::int64_t tens = number / 10;
  const std::int64_t units = number % 10;
  if (tens <= 4) return units >= 1 && units <= 8;
  return units >= 1 && units <= 5;
}

PreparedImport prepare_patient_file_import(db::Pool& pool, const std::filesystem::path& data_folder,
                                           const storage::FileKeySet* keys, OpenedPatientFile& file,
                                           const std::string& patient_id,
                                           const std::optional<std::string>& merge_target) {
  const records::Manifest& manifest = file.manifest;
  if (merge_target &&
      !is_match(find_matching_patient(pool, identity_key_of(manifest.patient)), patient_id)) {
    throw AppError::conflict(kChosenPatientMismatch);
  }
  PreparedImport prepared;
  prepared.partners = resolve_relation_partners(pool, manifest.patient_relations);
  prepared.held.resize(manifest.documents.size());
  if (merge_target) prepared.held = find_held_documents(pool, data_folder, patient_id, keys, file);
  return prepared;
}

records::PatientImportReport apply_patient_file_import(
    db::Pool& pool, const std::filesystem::path& data_folder, const storage::FileKeySet* keys,
    OpenedPatientFile& file, const std::string& patient_id,
    const std::optional<std::string>& merge_target, WrittenFiles& written, bool& committed) {
  const PreparedImport prepared =
      prepare_patient_file_import(pool, data_folder, keys, file, patient_id, merge_target);
  return apply_prepared_import(pool, data_folder, keys, file, patient_id, merge_target, prepared,
                               written, committed);
}

records::PatientImportReport apply_prepared_import(
    db::Pool& pool, const std::filesystem::path& data_folder, const storage::FileKeySet* keys,
    OpenedPatientFile& file, const std::string& patient_id,
    const std::optional<std::string>& merge_target, const PreparedImport& prepared,
    WrittenFiles& written, bool& committed) {
  const records::Manifest& manifest = file.manifest;
  const PatientIdentityKey identity = identity_key_of(manifest.patient);
  const bool merging = merge_target.has_value();
  const auto& partners = prepared.partners;
  const auto& held = prepared.held;

  records::PatientImportReport report;
  report.patient_id = patient_id;
  report.merged = merging;

  db::Connection connection =
      db::with_database_site("transfer::apply_patient_file_import", [&] { return pool.acquire(); });
  std::optional<db::Transaction> transaction;
  db::with_database_site("transfer::apply_patient_file_import", [&] {
    transaction.emplace(connection, db::TransactionBehavior::Immediate);
  });
  const auto lock_taken = std::chrono::steady_clock::now();

  const CatalogMergeResult catalog = merge_import_catalog(connection, manifest);
  report.new_tag_count = catalog.new_tag_count;
  report.new_taxonomy_node_count = catalog.new_taxonomy_node_count;
  report.new_custom_field_count = catalog.new_custom_field_count;
  db::with_database_site("transfer::apply_patient_file_import",
                         [&] { db::tag_stats::settle_if_dirty(connection); });
  const IdMap time_categories =
      merge_import_time_categories(connection, manifest.time_categories, catalog.taxonomy_map);
  const std::string timestamp = util::format_utc_timestamp();

  db::with_database_site("transfer::apply_patient_file_import", [&] {
    if (merging) {
      const std::vector<DuplicateCandidate> candidates =
          find_matching_patient(connection, identity);
      if (!is_match(candidates, patient_id)) throw AppError::conflict(kChosenPatientMismatch);
      report.identity_matches = candidates.size();
      report.target_position = classify_target_position(candidates, patient_id);
    } else {
      const records::PatientPayload& p = manifest.patient;
      connection.execute(kInsertPatient, patient_id, p.last_name, p.first_name, p.date_of_birth,
                         p.phone, p.email, p.address, p.referring_practitioner, p.notes, p.gender,
                         p.insurance_id, timestamp, timestamp,
                         db::patient_name_key(p.last_name, p.first_name));
    }
  });
  report.patient_data_added +=
      import_patient_relations(connection, manifest.patient_relations, partners, patient_id);
  report.patient_data_added += db::with_database_site("transfer::apply_patient_file_import", [&] {
    return import_patient_data(connection, manifest, catalog, patient_id, timestamp);
  });

  const std::filesystem::path patient_folder = data_folder / "patients" / patient_id;
  const std::filesystem::path originals = patient_folder / "originals";
  const std::filesystem::path thumbnails = patient_folder / "thumbnails";
  create_folder(originals);
  create_folder(thumbnails);

  DocumentMap documents;
  documents.reserve(manifest.documents.size());
  const DocumentLinkMaps maps{catalog.tag_map, catalog.taxonomy_map, time_categories};
  for (std::size_t i = 0; i < manifest.documents.size(); ++i) {
    const records::DocPayload& document = manifest.documents[i];
    // The held check ran before the write lock; a document deleted since then is stored
    // from the file rather than skipped, or the patient would silently lose it.
    if (i < held.size() && held[i] &&
        db::with_database_site("transfer::apply_patient_file_import", [&] {
          return connection.query_one<bool>(kStillHeld, *held[i], patient_id);
        })) {
      documents[document.source_id] = MappedDocument{*held[i], patient_id};
      ++report.documents_skipped;
      continue;
    }
    std::string id =
        import_transfer_document(connection, keys, document, file.container, patient_id, originals,
                                 thumbnails, timestamp, maps, written);
    documents[document.source_id] = MappedDocument{std::move(id), patient_id};
    ++report.documents_imported;
  }

  ExtrasCounters counters;
  import_annotations_and_derivations(connection, manifest.documents, documents, timestamp,
                                     counters);
  report.patient_data_added +=
      import_model_groups(connection, manifest.model_groups, patient_id, timestamp, documents);
  import_milestone_overrides(connection, manifest.milestone_overrides, patient_id,
                             catalog.taxonomy_map, documents, counters);
  report.annotations = counters.annotations;
  report.derivations = counters.derivations;
  report.milestone_overrides = counters.milestone_overrides;
  report.annotations_skipped = counters.annotations_skipped;
  report.derivations_skipped = counters.derivations_skipped;
  report.milestone_overrides_skipped = counters.milestone_overrides_skipped;

  db::with_database_site("transfer::apply_patient_file_import", [&] { transaction->commit(); });
  committed = true;

  const auto held_for = std::chrono::steady_clock::now() - lock_taken;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
  std::uint64_t bytes = 0;
  for (const records::DocPayload& document : manifest.documents) {
    bytes = saturating_add(
        bytes, document.file_size < 0 ? 0 : static_cast<std::uint64_t>(document.file_size));
  }
  import_logger()->info(
      "bundle import transaction committed bundle_tx_hold_ms={} bundle_tx_hold_us={} "
      "bundle_kind=full bundle_patients=1 bundle_documents={} bundle_bytes={}",
      std::chrono::duration<double, std::milli>(held_for).count(),
      micros < 0 ? 0 : static_cast<std::uint64_t>(micros), manifest.documents.size(), bytes);
  return report;
}

records::PatientImportReport import_patient_file(db::Pool& pool,
                                                 const std::filesystem::path& data_folder,
                                                 const std::filesystem::path& file_path,
                                                 const std::optional<std::string>& merge_target,
                                                 const storage::FileKeySet* keys) {
  util::validate_patient_id(merge_target);
  OpenedPatientFile file = open_patient_file(file_path);
  const std::string patient_id = merge_target ? *merge_target : util::new_uuid_v4();
  UncommittedFiles cleanup(data_folder / "patients" / patient_id, !merge_target);
  return apply_patient_file_import(pool, data_folder, keys, file, patient_id, merge_target,
                                   cleanup.written, cleanup.committed);
}

records::PatientImportPreview inspect_patient_file(db::Pool& pool,
                                                   const std::filesystem::path& data_folder,
                                                   const std::filesystem::path& file_path,
                                                   const storage::FileKeySet* keys) {
  OpenedPatientFile file = open_patient_file(file_path);
  const records::Manifest& manifest = file.manifest;
  records::PatientImportPreview preview;

  const DuplicateSummary duplicates = summarize_duplicates(pool, identity_key_of(manifest.patient));
  preview.likely_duplicate = duplicates.oldest;
  preview.newest_duplicate = duplicates.newest;
  preview.duplicate_count = duplicates.count;
  const auto merge_counts = [&](const DuplicateCandidate& candidate) {
    const HeldDocumentCounts counts =
        count_held_documents(pool, data_folder, candidate.id, keys, file);
    return records::MergeCounts{counts.documents_new, counts.documents_identical};
  };
  if (duplicates.oldest) preview.merge = merge_counts(*duplicates.oldest);
  if (duplicates.newest) preview.merge_newest = merge_counts(*duplicates.newest);

  db::with_database_site("transfer::inspect_patient_file", [&] {
    db::Connection connection = pool.acquire();
    {
      // The real merge, rolled back: the only way to know what it would create.
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      const CatalogMergeResult catalog = merge_import_catalog(connection, manifest);
      preview.new_tag_count = catalog.new_tag_count;
      preview.new_taxonomy_node_count = catalog.new_taxonomy_node_count;
      preview.new_custom_field_count = catalog.new_custom_field_count;
      transaction.rollback();
    }
    for (const records::TimeCategoryPayload& category : manifest.time_categories) {
      if (!connection.query_optional<std::string>(kTimeCategoryByName, category.name)) {
        ++preview.new_time_category_count;
      }
    }
    std::set<std::string> new_labels;
    for (const records::RelationStubPayload& stub : manifest.patient_relations) {
      if (stub.builtin_key &&
          connection.query_optional<std::string>(kTypeByKey, *stub.builtin_key)) {
        continue;
      }
      if (!stub.forward_label || util::trim_white_space(*stub.forward_label).empty()) continue;
      if (!stub.is_symmetric &&
          (!stub.reverse_label || util::trim_white_space(*stub.reverse_label).empty())) {
        continue;
      }
      const std::string key = util::to_lower_full(util::trim_white_space(*stub.forward_label));
      bool exists = false;
      db::Statement labels = connection.prepare(kForwardLabels);
      while (!exists && labels.step()) {
        exists = util::to_lower_full(util::trim_white_space(labels.column<std::string>(0))) == key;
      }
      if (!exists) new_labels.insert(key);
    }
    preview.new_relation_type_count = new_labels.size();
  });

  for (const auto& partner : resolve_relation_partners(pool, manifest.patient_relations)) {
    if (partner) ++preview.relations_resolvable;
  }

  preview.format_version = manifest.format_version;
  preview.patient = manifest.patient;
  preview.document_count = manifest.documents.size();
  DocumentTally tally;
  add_to_tally(manifest.documents, tally);
  preview.total_plaintext_bytes = tally.plaintext_bytes;
  preview.annotations = tally.annotations;
  preview.derivations = tally.derivations;
  preview.relations = manifest.patient_relations.size();
  preview.milestone_overrides = manifest.milestone_overrides.size();
  return preview;
}

}  // namespace keldrin::transfer
