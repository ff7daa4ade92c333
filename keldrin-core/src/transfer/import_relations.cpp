#include "keldrin/core/transfer/import_relations.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/transfer/patient_matching.hpp"
#include "keldrin/core/util/epoch_clock.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kTypeByKey[] = "SELECT id, is_symmetric FROM relation_types WHERE builtin_key = ?";
constexpr char kTypesWithLabel[] =
    "SELECT id, forward_label, is_symmetric FROM relation_types WHERE forward_label IS NOT NULL";
constexpr char kNextTypeOrder[] = "SELECT COALESCE(MAX(display_order), -1) + 1 FROM relation_types";
constexpr char kInsertType[] =
    "INSERT INTO relation_types (id, builtin_key, forward_label, reverse_label, is_symmetric, "
    "is_active, display_order, source_entity_type, target_entity_type, version, created_at, "
    "updated_at) VALUES (?, NULL, ?, ?, ?, 1, ?, 'patient', 'patient', 1, ?, ?)";
constexpr char kPatientExists[] = "SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)";
constexpr char kRelationExists[] =
    "SELECT EXISTS(SELECT 1 FROM patient_relations WHERE relation_type_id = ? AND "
    "((source_patient_id = ? AND target_patient_id = ?) OR "
    "(? = 1 AND source_patient_id = ? AND target_patient_id = ?)))";
constexpr char kInsertRelation[] =
    "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id, "
    "created_at) VALUES (?, ?, ?, ?, ?)";

std::string label_key(std::string_view text) {
  return util::to_lower_full(util::trim_white_space(text));
}

}  // namespace

bool id_less(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  const int order = common == 0 ? 0 : std::memcmp(a.data(), b.data(), common);
  return order < 0 || (order == 0 && a.size() < b.size());
}

std::vector<std::optional<std::string>> resolve_relation_partners(
    db::Pool& pool, const std::vector<records::RelationStubPayload>& stubs) {
  std::vector<std::optional<std::string>> partners;
  partners.reserve(stubs.size());
  for (const records::RelationStubPayload& stub : stubs) {
    const auto candidates = find_matching_patient(
        pool, {stub.other_last_name, stub.other_first_name, stub.other_date_of_birth});
    partners.push_back(candidates.empty() ? std::nullopt
                                          : std::optional<std::string>(candidates.front().id));
  }
  return partners;
}

std::optional<ResolvedRelationType> resolve_relation_type(
    db::Connection& connection, const records::RelationStubPayload& stub) {
  return db::with_database_site("transfer::resolve_relation_type", [&] {
    if (stub.builtin_key) {
      db::Statement by_key = connection.prepare(kTypeByKey);
      by_key.bind_all(*stub.builtin_key);
      if (by_key.step()) {
        return std::optional<ResolvedRelationType>(
            ResolvedRelationType{by_key.column<std::string>(0), by_key.column<bool>(1)});
      }
    }
    if (!stub.forward_label) return std::optional<ResolvedRelationType>();
    const std::string label(util::trim_white_space(*stub.forward_label));
    if (label.empty()) return std::optional<ResolvedRelationType>();
    const std::string key = util::to_lower_full(label);
    {
      db::Statement all = connection.prepare(kTypesWithLabel);
      while (all.step()) {
        if (label_key(all.column<std::string>(1)) == key) {
          return std::optional<ResolvedRelationType>(
              ResolvedRelationType{all.column<std::string>(0), all.column<bool>(2)});
        }
      }
    }
    std::string reverse = label;
    if (!stub.is_symmetric) {
      if (!stub.reverse_label) return std::optional<ResolvedRelationType>();
      reverse = std::string(util::trim_white_space(*stub.reverse_label));
      if (reverse.empty()) return std::optional<ResolvedRelationType>();
    }
    const auto order = connection.query_one<std::int64_t>(kNextTypeOrder);
    std::string id = util::new_uuid_v4();
    const std::string now = util::format_utc_timestamp();
    try {
      connection.execute(kInsertType, id, label, reverse, stub.is_symmetric, order, now, now);
    } catch (const AppError& error) {
      if (db::is_unique_violation(error)) throw AppError::conflict(kRelationTypeCollides);
      throw;
    }
    return std::optional<ResolvedRelationType>(ResolvedRelationType{id, stub.is_symmetric});
  });
}

std::uint64_t import_patient_relations(db::Connection& connection,
                                       const std::vector<records::RelationStubPayload>& stubs,
                                       const std::vector<std::optional<std::string>>& partners,
                                       std::string_view patient_id) {
  return db::with_database_site("transfer::import_patient_relations", [&] {
    std::uint64_t created = 0;
    for (std::size_t i = 0; i < stubs.size(); ++i) {
      const records::RelationStubPayload& stub = stubs[i];
      const std::optional<ResolvedRelationType> type = resolve_relation_type(connection, stub);
      if (!type) continue;
      const std::optional<std::string>& partner =
          i < partners.size() ? partners[i] : std::optional<std::string>();
      if (!partner) continue;
      // The partner was found before the write lock; a patient deleted since then is no
      // partner, rather than a foreign-key failure that would end the whole import.
      if (!connection.query_one<bool>(kPatientExists, *partner)) continue;
      std::string source = stub.patient_is_source ? std::string(patient_id) : *partner;
      std::string target = stub.patient_is_source ? *partner : std::string(patient_id);
      if (source == target) continue;
      if (type->is_symmetric && id_less(target, source)) std::swap(source, target);
      if (connection.query_one<bool>(kRelationExists, type->id, source, target, type->is_symmetric,
                                     target, source)) {
        continue;
      }
      connection.execute(kInsertRelation, util::new_uuid_v4(), type->id, source, target,
                         util::format_utc_timestamp());
      ++created;
    }
    return created;
  });
}

}  // namespace keldrin::transfer
