#include "keldrin/core/transfer/imported_extras.hpp"

#include <algorithm>
#include <set>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/documents/drawing_layers.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/documents/model_groups.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::transfer {
namespace {

constexpr char kInsertLayer[] =
    "INSERT INTO document_annotations (document_id, patient_id, payload, updated_at) "
    "VALUES (?, ?, ?, ?) ON CONFLICT(document_id) DO NOTHING";
constexpr char kStoredLayer[] = "SELECT payload FROM document_annotations WHERE document_id = ?";
constexpr char kInsertDerivation[] =
    "INSERT INTO document_derivations (document_id, source_document_id, patient_id, origin, "
    "created_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(document_id) DO NOTHING";
constexpr char kStoredDerivation[] =
    "SELECT source_document_id, origin FROM document_derivations WHERE document_id = ?";
constexpr char kStoredGroups[] = "SELECT name, members_json FROM model_groups WHERE patient_id = ?";
constexpr char kIsModelOfPatient[] =
    "SELECT EXISTS(SELECT 1 FROM documents WHERE id = ? AND patient_id = ? AND "
    "lower(file_type) IN ('stl', 'ply'))";
constexpr char kInsertGroup[] =
    "INSERT INTO model_groups (id, patient_id, name, members_json, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr char kNodeRow[] = "SELECT parent_id, scope FROM taxonomy_nodes WHERE id = ?";
constexpr char kInsertOverride[] =
    "INSERT OR IGNORE INTO document_milestone_override (patient_id, node_id, role, document_id) "
    "VALUES (?, ?, ?, ?)";
constexpr char kStoredOverride[] =
    "SELECT document_id FROM document_milestone_override WHERE patient_id = ? AND node_id = ? "
    "AND role = ?";

// A derivation origin names the mechanism that recorded it; longer texts are not origins.
constexpr std::size_t kMaxOriginBytes = 64;

const MappedDocument* find(const DocumentMap& map, const std::string& source_id) {
  const auto found = map.find(source_id);
  return found == map.end() ? nullptr : &found->second;
}

void ascii_lower(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

void import_layer(db::Connection& connection, const records::DocAnnotationPayload& layer,
                  const MappedDocument* target, std::string_view timestamp,
                  ExtrasCounters& counters) {
  if (!target) {
    ++counters.annotations_skipped;
    return;
  }
  try {
    db::validate_drawing_layer(layer.payload);
  } catch (const AppError& error) {
    if (error.kind() != ErrorKind::ValidationError) throw;
    ++counters.annotations_skipped;
    return;
  }
  if (connection.execute(kInsertLayer, target->document_id, target->patient_id, layer.payload,
                         std::string(timestamp)) == 1) {
    ++counters.annotations;
    return;
  }
  const auto stored = connection.query_optional<std::string>(kStoredLayer, target->document_id);
  if (!stored || *stored != layer.payload) ++counters.annotations_skipped;
}

void import_derivation(db::Connection& connection, const records::DocDerivationPayload& link,
                       const MappedDocument* target, const DocumentMap& map,
                       std::string_view timestamp, ExtrasCounters& counters) {
  if (!target || link.origin.empty() || link.origin.size() > kMaxOriginBytes) {
    ++counters.derivations_skipped;
    return;
  }
  std::optional<std::string> source;
  if (link.source_document_source_id) {
    const MappedDocument* found = find(map, *link.source_document_source_id);
    if (!found || found->patient_id != target->patient_id ||
        found->document_id == target->document_id) {
      ++counters.derivations_skipped;
      return;
    }
    source = found->document_id;
  }
  if (connection.execute(kInsertDerivation, target->document_id, source, target->patient_id,
                         link.origin, std::string(timestamp)) == 1) {
    ++counters.derivations;
    return;
  }
  db::Statement stored = connection.prepare(kStoredDerivation);
  stored.bind_all(target->document_id);
  if (!stored.step() || stored.column<std::optional<std::string>>(0) != source ||
      stored.column<std::string>(1) != link.origin) {
    ++counters.derivations_skipped;
  }
}

}  // namespace

std::string model_group_signature(std::string_view name,
                                  std::vector<records::ModelGroupMember> members) {
  for (records::ModelGroupMember& member : members) {
    if (member.source_sha256) ascii_lower(*member.source_sha256);
    if (!member.parts.empty() && !member.component_algorithm) {
      member.component_algorithm = std::string(kComponentAlgorithm);
    }
    for (records::ModelGroupPart& part : member.parts) {
      std::sort(part.components.begin(), part.components.end());
    }
    std::stable_sort(member.parts.begin(), member.parts.end(),
                     [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.document_id < b.document_id; });
  std::string signature = "[";
  signature += json::to_json_text(std::string(name));
  signature += ",";
  signature += encode_model_group_members(members);
  signature += "]";
  return signature;
}

void import_annotations_and_derivations(db::Connection& connection,
                                        const std::vector<records::DocPayload>& documents,
                                        const DocumentMap& documents_map,
                                        std::string_view timestamp, ExtrasCounters& counters) {
  db::with_database_site("transfer::import_annotations_and_derivations", [&] {
    for (const records::DocPayload& document : documents) {
      const MappedDocument* target = find(documents_map, document.source_id);
      if (document.annotation) {
        import_layer(connection, *document.annotation, target, timestamp, counters);
      }
      if (document.derived_from) {
        import_derivation(connection, *document.derived_from, target, documents_map, timestamp,
                          counters);
      }
    }
  });
}

std::uint64_t import_model_groups(db::Connection& connection,
                                  const std::vector<records::ModelGroupPayload>& groups,
                                  std::string_view patient_id, std::string_view timestamp,
                                  const DocumentMap& documents_map) {
  if (groups.empty()) return 0;
  return db::with_database_site("transfer::import_model_groups", [&] {
    db::model_group_repository::ensure_within_limits(connection, patient_id);
    std::set<std::string> known;
    {
      db::Statement stored = connection.prepare(kStoredGroups);
      stored.bind_all(patient_id);
      while (stored.step()) {
        const std::string name = stored.column<std::string>(0);
        std::vector<records::ModelGroupMember> members;
        try {
          members = json::from_json_text<std::vector<records::ModelGroupMember>>(
              stored.column<std::string>(1));
          validate_model_group_metadata(name, members);
        } catch (const AppError& error) {
          if (error.kind() == ErrorKind::DatabaseError) throw;
          throw AppError::validation(kStoredModelGroupInvalid);
        }
        known.insert(model_group_signature(name, std::move(members)));
      }
    }
    std::uint64_t inserted = 0;
    for (const records::ModelGroupPayload& group : groups) {
      std::vector<records::ModelGroupMember> members = group.members;
      for (records::ModelGroupMember& member : members) {
        const MappedDocument* mapped = find(documents_map, member.document_id);
        if (!mapped || mapped->patient_id != patient_id) {
          throw AppError::validation(kModelGroupNotLanded);
        }
        if (!connection.query_one<bool>(kIsModelOfPatient, mapped->document_id,
                                        std::string(patient_id))) {
          throw AppError::validation(kModelGroupDestinationNotModel);
        }
        member.document_id = mapped->document_id;
      }
      validate_model_group_metadata(group.name, members);
      if (!known.insert(model_group_signature(group.name, members)).second) continue;
      const std::string members_json = encode_model_group_members(members);
      db::model_group_repository::ensure_capacity(
          db::model_group_repository::check_quota(connection, patient_id),
          group.name.size() + members_json.size());
      connection.execute(kInsertGroup, util::new_uuid_v4(), std::string(patient_id), group.name,
                         members_json, std::string(timestamp), std::string(timestamp));
      ++inserted;
    }
    return inserted;
  });
}

void import_milestone_overrides(db::Connection& connection,
                                const std::vector<records::MilestoneOverridePayload>& overrides,
                                std::string_view patient_id, const IdMap& taxonomy_map,
                                const DocumentMap& documents_map, ExtrasCounters& counters) {
  db::with_database_site("transfer::import_milestone_overrides", [&] {
    for (const records::MilestoneOverridePayload& entry : overrides) {
      if (entry.role != "initial" && entry.role != "last") {
        ++counters.milestone_overrides_skipped;
        continue;
      }
      const auto node = taxonomy_map.find(entry.node_source_id);
      if (node == taxonomy_map.end()) {
        ++counters.milestone_overrides_skipped;
        continue;
      }
      {
        db::Statement row = connection.prepare(kNodeRow);
        row.bind_all(node->second);
        if (!row.step() || row.is_null(0) || row.column<std::string>(1) != "document") {
          ++counters.milestone_overrides_skipped;
          continue;
        }
      }
      std::optional<std::string> document;
      if (entry.document_source_id) {
        const MappedDocument* mapped = find(documents_map, *entry.document_source_id);
        if (!mapped || mapped->patient_id != patient_id) {
          ++counters.milestone_overrides_skipped;
          continue;
        }
        document = mapped->document_id;
      }
      if (connection.execute(kInsertOverride, std::string(patient_id), node->second, entry.role,
                             document) == 1) {
        ++counters.milestone_overrides;
        continue;
      }
      db::Statement stored = connection.prepare(kStoredOverride);
      stored.bind_all(std::string(patient_id), node->second, entry.role);
      if (!stored.step() || stored.column<std::optional<std::string>>(0) != document) {
        ++counters.milestone_overrides_skipped;
      }
    }
  });
}

}  // namespace keldrin::transfer
