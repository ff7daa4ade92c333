#include "keldrin/core/transfer/delta_import.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include <date/date.h>
#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/platform/files.hpp"
#include "keldrin/core/taxonomy/taxonomy_closure.hpp"
#include "keldrin/core/transfer/catalog_merge.hpp"
#include "keldrin/core/transfer/imported_extras.hpp"
#include "keldrin/core/transfer/manifest_validation.hpp"
#include "keldrin/core/transfer/patient_matching.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/json_codec.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "transfer/import_log.hpp"
#include "transfer_sums.hpp"

namespace keldrin::transfer {
namespace {

namespace fs = std::filesystem;

constexpr char kSite[] = "transfer::import_delta_bundle";
constexpr char kInsertPatient[] =
    "INSERT INTO patients (id, last_name, first_name, date_of_birth, phone, email, address, "
    "referring_practitioner, notes, gender, insurance_id, created_at, updated_at, name_key) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr char kStillHeld[] =
    "SELECT EXISTS(SELECT 1 FROM documents WHERE id = ? AND patient_id = ?)";
constexpr char kTimeCategoryByName[] =
    "SELECT id FROM time_categories WHERE LOWER(name) = LOWER(?)";

const std::vector<records::CustomFieldPayload>& no_custom_fields() {
  static const std::vector<records::CustomFieldPayload> none;
  return none;
}

std::optional<std::string> choose(const std::vector<DuplicateCandidate>& candidates,
                                  records::AmbiguousTarget target) {
  if (candidates.empty()) return std::nullopt;
  if (candidates.size() >= 2 && target == records::AmbiguousTarget::Newest) {
    return candidates.back().id;
  }
  return candidates.front().id;
}

void create_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw AppError::io(error.message());
}

}  // namespace

DeltaImportCleanup::~DeltaImportCleanup() {
  if (committed) return;
  for (const fs::path& path : written) platform::remove_quietly(path);
  for (const std::string& patient_id : created_patients) {
    try {
      platform::remove_tree_no_follow(data_folder_ / "patients" / patient_id);
    } catch (const std::exception& error) {
      try {
        import_logger()->warn(
            "delta import: could not remove the partial patient directory after a failed "
            "import: {} patient_id={}",
            error.what(), patient_id);
      } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor must not throw
      }
    }
  }
}

records::DeltaImportPreview preview_delta_import(const fs::path& file_path, db::Pool& pool) {
  OpenedDeltaFile file = open_delta_file(file_path);
  const records::DeltaManifest& manifest = file.manifest;
  records::DeltaImportPreview preview;
  preview.format_version = manifest.format_version;
  preview.window_from = manifest.window_from;
  preview.window_to = manifest.window_to;

  std::set<PatientIdentityKey> ambiguous;
  DocumentTally tally;
  for (const records::DeltaPatientEntry& entry : manifest.patients) {
    const PatientIdentityKey key = identity_key_of(entry.patient);
    const DuplicateSummary summary = summarize_duplicates(pool, key);
    records::DeltaPatientPreview patient;
    patient.last_name = entry.patient.last_name;
    patient.first_name = entry.patient.first_name;
    patient.date_of_birth = entry.patient.date_of_birth;
    patient.document_count = entry.documents.size();
    if (summary.oldest) patient.matched_patient_id = summary.oldest->id;
    if (summary.newest) patient.newest_patient_id = summary.newest->id;
    patient.duplicate_count = summary.count;
    if (summary.count >= 2) ambiguous.insert(key);
    preview.patients.push_back(std::move(patient));

    preview.document_count += entry.documents.size();
    add_to_tally(entry.documents, tally);
    preview.milestone_overrides += entry.milestone_overrides.size();
  }
  preview.total_plaintext_bytes = tally.plaintext_bytes;
  preview.annotations = tally.annotations;
  preview.derivations = tally.derivations;
  preview.ambiguous_patients = ambiguous.size();

  validate_import_catalog(manifest.tags, manifest.taxonomy_nodes, no_custom_fields());
  db::with_database_site("transfer::preview_delta_import", [&] {
    db::Connection connection = pool.acquire();
    {
      // The real merges, rolled back: the only way to know what they would create.
      db::Transaction transaction(connection, db::TransactionBehavior::Immediate);
      merge_import_tags(connection, manifest.tags, preview.new_tag_count);
      merge_import_taxonomy(connection, manifest.taxonomy_nodes, preview.new_taxonomy_node_count);
      transaction.rollback();
    }
    for (const records::TimeCategoryPayload& category : manifest.time_categories) {
      if (!connection.query_optional<std::string>(kTimeCategoryByName, category.name)) {
        ++preview.new_time_category_count;
      }
    }
  });
  return preview;
}

DeltaImportPlan plan_delta_import(OpenedDeltaFile& file, records::AmbiguousTarget target,
                                  db::Pool& pool, const fs::path& data_folder,
                                  const storage::FileKeySet* keys) {
  const records::DeltaManifest& manifest = file.manifest;
  DeltaImportPlan plan;
  for (const records::DeltaPatientEntry& entry : manifest.patients) {
    const std::optional<std::string> patient =
        choose(find_matching_patient(pool, identity_key_of(entry.patient)), target);
    std::vector<std::string> fingerprints;
    std::vector<std::optional<std::string>> duplicates;
    for (const records::DocPayload& document : entry.documents) {
      // The bytes live only while this document is looked at.
      const DocumentContent content = load_document_content(file.container, document);
      fingerprints.push_back(content_fingerprint(content));
      duplicates.push_back(patient ? find_identical_stored_document(pool, data_folder, *patient,
                                                                    document, keys, content)
                                   : std::nullopt);
    }
    plan.patients.push_back(patient);
    plan.fingerprints.push_back(std::move(fingerprints));
    plan.duplicates.push_back(std::move(duplicates));
  }
  return plan;
}

records::DeltaImportReport apply_delta_import(OpenedDeltaFile& file, const DeltaImportPlan& plan,
                                              records::AmbiguousTarget target, db::Pool& pool,
                                              const fs::path& data_folder,
                                              const storage::FileKeySet* keys,
                                              DeltaImportCleanup& cleanup) {
  const records::DeltaManifest& manifest = file.manifest;
  validate_import_catalog(manifest.tags, manifest.taxonomy_nodes, no_custom_fields());
  std::vector<PatientIdentityKey> identities;
  identities.reserve(manifest.patients.size());
  for (const records::DeltaPatientEntry& entry : manifest.patients) {
    identities.push_back(identity_key_of(entry.patient));
  }

  records::DeltaImportReport report;
  db::Connection connection = pool.acquire();
  std::optional<db::Transaction> transaction;
  db::with_database_site(
      kSite, [&] { transaction.emplace(connection, db::TransactionBehavior::Immediate); });
  const auto lock_taken = std::chrono::steady_clock::now();

  const IdMap tags = merge_import_tags(connection, manifest.tags, report.new_tag_count);
  const IdMap nodes =
      merge_import_taxonomy(connection, manifest.taxonomy_nodes, report.new_taxonomy_node_count);
  db::with_database_site(kSite, [&] { db::tag_stats::settle_if_dirty(connection); });
  const IdMap time_categories =
      merge_import_time_categories(connection, manifest.time_categories, nodes);

  struct Inside {
    std::uint64_t matches = 0;
    records::TargetPosition position = records::TargetPosition::Only;
  };
  std::map<PatientIdentityKey, Inside> inside;
  std::map<PatientIdentityKey, std::optional<std::string>> chosen_inside;
  db::with_database_site(kSite, [&] {
    for (const PatientIdentityKey& key : identities) {
      if (inside.contains(key)) continue;
      const std::vector<DuplicateCandidate> candidates = find_matching_patient(connection, key);
      const std::optional<std::string> chosen = choose(candidates, target);
      inside[key] = Inside{candidates.size(), chosen ? classify_target_position(candidates, *chosen)
                                                     : records::TargetPosition::Only};
      chosen_inside[key] = chosen;
    }
  });
  verify_delta_patient_plan(identities, plan.patients, chosen_inside);

  const std::string timestamp = util::format_utc_timestamp();
  std::map<PatientIdentityKey, std::string> used;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> stored;
  DocumentMap documents;
  const DocumentLinkMaps maps{tags, nodes, time_categories};
  std::uint64_t bundle_documents = 0;
  std::uint64_t bundle_bytes = 0;

  for (std::size_t e = 0; e < manifest.patients.size(); ++e) {
    const records::DeltaPatientEntry& entry = manifest.patients[e];
    const PatientIdentityKey& key = identities[e];
    records::DeltaPatientOutcome outcome;
    outcome.last_name = entry.patient.last_name;
    outcome.first_name = entry.patient.first_name;
    outcome.identity_matches = inside[key].matches;
    outcome.target_position = inside[key].position;

    if (const auto known = used.find(key); known != used.end()) {
      outcome.patient_id = known->second;
    } else if (plan.patients[e]) {
      outcome.patient_id = *plan.patients[e];
      ++report.patients_merged;
    } else {
      outcome.patient_id = util::new_uuid_v4();
      const records::PatientPayload& p = entry.patient;
      db::with_database_site(kSite, [&] {
        connection.execute(kInsertPatient, outcome.patient_id, p.last_name, p.first_name,
                           p.date_of_birth, p.phone, p.email, p.address, p.referring_practitioner,
                           p.notes, p.gender, p.insurance_id, timestamp, timestamp,
                           db::patient_name_key(p.last_name, p.first_name));
      });
      cleanup.created_patients.push_back(outcome.patient_id);
      outcome.created = true;
      ++report.patients_created;
    }
    used[key] = outcome.patient_id;

    const fs::path patient_folder = data_folder / "patients" / outcome.patient_id;
    const fs::path originals = patient_folder / "originals";
    const fs::path thumbnails = patient_folder / "thumbnails";
    create_folder(originals);
    create_folder(thumbnails);

    for (std::size_t d = 0; d < entry.documents.size(); ++d) {
      const records::DocPayload& document = entry.documents[d];
      ++bundle_documents;
      bundle_bytes = saturating_add(
          bundle_bytes,
          document.file_size < 0 ? 0 : static_cast<std::uint64_t>(document.file_size));
      const std::optional<std::string>& duplicate = plan.duplicates[e][d];
      // The duplicate was found before the write lock; a document deleted since then is
      // stored from the file, or the patient would silently lose it.
      if (duplicate && db::with_database_site(kSite, [&] {
            return connection.query_one<bool>(kStillHeld, *duplicate, outcome.patient_id);
          })) {
        documents[document.source_id] = MappedDocument{*duplicate, outcome.patient_id};
        ++outcome.documents_skipped;
        continue;
      }
      const auto stored_key =
          std::make_tuple(outcome.patient_id, document.original_filename, plan.fingerprints[e][d]);
      if (const auto same = stored.find(stored_key); same != stored.end()) {
        documents[document.source_id] = MappedDocument{same->second, outcome.patient_id};
        ++outcome.documents_skipped;
        continue;
      }
      std::string id =
          import_transfer_document(connection, keys, document, file.container, outcome.patient_id,
                                   originals, thumbnails, timestamp, maps, cleanup.written);
      stored.emplace(stored_key, id);
      documents[document.source_id] = MappedDocument{std::move(id), outcome.patient_id};
      ++outcome.documents_imported;
    }
    report.documents_imported += outcome.documents_imported;
    report.documents_skipped += outcome.documents_skipped;
    report.patients.push_back(std::move(outcome));
  }

  std::vector<records::DocPayload> all_documents;
  for (const records::DeltaPatientEntry& entry : manifest.patients) {
    all_documents.insert(all_documents.end(), entry.documents.begin(), entry.documents.end());
  }
  ExtrasCounters counters;
  import_annotations_and_derivations(connection, all_documents, documents, timestamp, counters);
  for (std::size_t e = 0; e < manifest.patients.size(); ++e) {
    const records::DeltaPatientEntry& entry = manifest.patients[e];
    const std::string& patient_id = report.patients[e].patient_id;
    import_model_groups(connection, entry.model_groups, patient_id, timestamp, documents);
    import_milestone_overrides(connection, entry.milestone_overrides, patient_id, nodes, documents,
                               counters);
  }
  report.annotations = counters.annotations;
  report.derivations = counters.derivations;
  report.milestone_overrides = counters.milestone_overrides;
  report.annotations_skipped = counters.annotations_skipped;
  report.derivations_skipped = counters.derivations_skipped;
  report.milestone_overrides_skipped = counters.milestone_overrides_skipped;

  db::with_database_site(kSite, [&] { transaction->commit(); });
  cleanup.committed = true;

  const auto held_for = std::chrono::steady_clock::now() - lock_taken;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(held_for).count();
  import_logger()->info(
      "bundle import transaction committed bundle_tx_hold_ms={} bundle_tx_hold_us={} "
      "bundle_kind=delta bundle_patients={} bundle_documents={} bundle_bytes={}",
      std::chrono::duration<double, std::milli>(held_for).count(),
      micros < 0 ? 0 : static_cast<std::uint64_t>(micros), manifest.patients.size(),
      bundle_documents, bundle_bytes);

  std::set<std::string> ambiguous;
  for (const records::DeltaPatientOutcome& outcome : report.patients) {
    if (outcome.identity_matches > 1) ambiguous.insert(outcome.patient_id);
  }
  report.ambiguous_patients = ambiguous.size();
  return report;
}

records::DeltaImportReport import_delta_bundle(OpenedDeltaFile& file,
                                               records::AmbiguousTarget target, db::Pool& pool,
                                               const fs::path& data_folder,
                                               const storage::FileKeySet* keys,
                                               DeltaImportCleanup& cleanup) {
  const DeltaImportPlan plan = plan_delta_import(file, target, pool, data_folder, keys);
  return apply_delta_import(file, plan, target, pool, data_folder, keys, cleanup);
}

records::DeltaImportReport import_documents_delta(const fs::path& file_path,
                                                  records::AmbiguousTarget target,
                                                  const fs::path& data_folder, db::Pool& pool,
                                                  const storage::FileKeySet* keys) {
  OpenedDeltaFile file = open_delta_file(file_path);
  DeltaImportCleanup cleanup(data_folder);
  return import_delta_bundle(file, target, pool, data_folder, keys, cleanup);
}

std::string write_delta_import_report(const records::DeltaImportReport& report) {
  return json::to_json_text(report);
}

std::string delta_import_audit_text(const records::DeltaImportReport& report,
                                    records::AmbiguousTarget target) {
  std::string text = fmt::format(
      "imported a .kddx recent-documents delta: {} document(s) onto {} patient(s) ({} created), "
      "{} duplicate(s) skipped, {} new tag(s), {} new node(s), {} drawing(s), {} derivation(s), "
      "{} milestone(s) ({}/{}/{} dropped)",
      report.documents_imported, saturating_add(report.patients_merged, report.patients_created),
      report.patients_created, report.documents_skipped, report.new_tag_count,
      report.new_taxonomy_node_count, report.annotations, report.derivations,
      report.milestone_overrides, report.annotations_skipped, report.derivations_skipped,
      report.milestone_overrides_skipped);
  if (report.ambiguous_patients != 0) {
    text +=
        fmt::format(", {} patient(s) matched several records ({} used)", report.ambiguous_patients,
                    target == records::AmbiguousTarget::Newest ? "newest" : "oldest");
  }
  return text;
}

std::string normalize_window_timestamp(std::string_view text, std::string_view argument) {
  const auto refuse = [&](std::string_view fault) {
    return AppError::validation(
        fmt::format("invalid '{}' date/time ({}): {}", argument, quoted_literal(text), fault));
  };
  // YYYY-MM-DD, "T" (or "t" or a space), hh:mm:ss, an optional fraction, then "Z" or
  // +hh:mm / -hh:mm. Read strictly by position: the text comes from a caller.
  std::size_t at = 0;
  const auto number = [&](std::size_t digits) {
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i, ++at) {
      if (at >= text.size()) throw refuse("premature end of input");
      if (text[at] < '0' || text[at] > '9') throw refuse("input contains invalid characters");
      value = value * 10 + (text[at] - '0');
    }
    return value;
  };
  const auto expect = [&](std::string_view allowed) {
    if (at >= text.size()) throw refuse("premature end of input");
    if (allowed.find(text[at]) == std::string_view::npos) {
      throw refuse("input contains invalid characters");
    }
    return text[at++];
  };
  const int year = number(4);
  expect("-");
  const int month = number(2);
  expect("-");
  const int day = number(2);
  expect("Tt ");
  const int hour = number(2);
  expect(":");
  const int minute = number(2);
  expect(":");
  const int second = number(2);
  std::int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanos = nanos * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) throw refuse("input contains invalid characters");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset_minutes = 0;
  const char zone = expect("Zz+-");
  if (zone == '+' || zone == '-') {
    const int offset_hours = number(2);
    expect(":");
    const int offset_rest = number(2);
    if (offset_hours > 23 || offset_rest > 59) throw refuse("input is out of range");
    offset_minutes = (offset_hours * 60 + offset_rest) * (zone == '-' ? -1 : 1);
  }
  if (at != text.size()) throw refuse("trailing input");

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) {
    throw refuse("input is out of range");
  }
  const auto local = date::sys_days{ymd} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                     std::chrono::seconds{second} + std::chrono::nanoseconds{nanos};
  const auto utc =
      std::chrono::floor<std::chrono::milliseconds>(local - std::chrono::minutes{offset_minutes});
  return date::format("%Y-%m-%dT%H:%M:%SZ", utc);
}

}  // namespace keldrin::transfer
