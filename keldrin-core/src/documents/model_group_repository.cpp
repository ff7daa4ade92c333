#include <limits>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/row_token.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/model_group_metadata.hpp"
#include "keldrin/core/documents/model_groups.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db {
namespace {

constexpr char kColumns[] = "id, patient_id, name, members_json, created_at, updated_at";
// Patient and group ids: the same bound as a member's document id.
constexpr std::size_t kMaxIdBytes = 256;

[[noreturn]] void refuse(std::string_view message) {
  throw AppError::validation(std::string(message));
}
[[noreturn]] void conflict() { throw AppError::conflict(std::string(kModelGroupConflictText)); }

// Reads a row of kColumns.
records::ModelGroup group_from_row(const Statement& row) {
  records::ModelGroup group;
  group.id = row.column<std::string>(0);
  group.patient_id = row.column<std::string>(1);
  group.name = row.column<std::string>(2);
  try {
    group.members = json::read_record_from_text<std::vector<records::ModelGroupMember>>(
        row.column<std::string>(3));
  } catch (const AppError&) {
    refuse(kModelGroupUnreadableText);
  }
  group.created_at = row.column<std::string>(4);
  group.updated_at = row.column<std::string>(5);
  return group;
}

std::optional<records::ModelGroup> load_group(Connection& connection, const std::string& group_id,
                                              const std::string& patient_id) {
  Statement statement = connection.prepare(std::string("SELECT ") + kColumns +
                                           " FROM model_groups WHERE id = ? AND patient_id = ?");
  statement.bind_all(group_id, patient_id);
  if (!statement.step()) return std::nullopt;
  return group_from_row(statement);
}

bool is_model_file_type(std::string type) {
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type == "stl" || type == "ply";
}

// A found source must be an STL or PLY document of the patient. A source that no longer
// exists may stay in the group, but only exactly as it was stored.
void check_sources(Connection& connection, const records::SaveModelGroupParams& params,
                   const std::optional<records::ModelGroup>& stored) {
  Statement lookup = connection.prepare("SELECT patient_id, file_type FROM documents WHERE id = ?");
  for (const records::ModelGroupMember& member : params.members) {
    lookup.reset();
    lookup.bind(1, member.document_id);
    if (lookup.step()) {
      if (lookup.column<std::string>(0) != params.patient_id ||
          !is_model_file_type(lookup.column<std::string>(1))) {
        refuse(kModelSourceKindText);
      }
      continue;
    }
    bool unchanged = false;
    if (stored) {
      for (const records::ModelGroupMember& kept : stored->members)
        unchanged = unchanged || kept == member;
    }
    if (!unchanged) throw AppError::not_found(std::string(kModelSourceMissingText));
  }
}

}  // namespace

namespace model_group_repository {

ModelGroupQuota check_quota(Connection& connection, std::string_view patient_id,
                            const std::optional<std::string>& except) {
  return with_database_site("model_group_repository::check_quota", [&]() -> ModelGroupQuota {
    Statement statement = connection.prepare(
        "SELECT COUNT(*), COALESCE(SUM(length(CAST(name AS BLOB)) + length(CAST(members_json AS "
        "BLOB))), 0) "
        "FROM model_groups WHERE patient_id = ? AND (? IS NULL OR id <> ?)");
    statement.bind_all(patient_id, except, except);
    statement.step();
    return {statement.column<std::int64_t>(0), statement.column<std::int64_t>(1)};
  });
}

void ensure_within_limits(Connection& connection, std::string_view patient_id) {
  with_database_site("model_group_repository::ensure_within_limits", [&] {
    const ModelGroupQuota quota = check_quota(connection, patient_id);
    if (quota.count > kMaxModelGroupsPerPatient ||
        quota.bytes > static_cast<std::int64_t>(transfer::kModelGroupMetadataLimitBytes)) {
      refuse(kModelGroupLimitText);
    }
  });
}

void ensure_capacity(const ModelGroupQuota& quota, std::uint64_t group_bytes) {
  const std::uint64_t stored = quota.bytes < 0 ? 0 : static_cast<std::uint64_t>(quota.bytes);
  const std::uint64_t total = group_bytes > std::numeric_limits<std::uint64_t>::max() - stored
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : stored + group_bytes;
  if (quota.count >= kMaxModelGroupsPerPatient || total > transfer::kModelGroupMetadataLimitBytes) {
    refuse(kModelGroupLimitText);
  }
}

std::vector<records::ModelGroup> list(Pool& pool, std::string_view patient_id) {
  return with_database_site("model_group_repository::list", [&] {
    Connection connection = pool.acquire();
    // One read snapshot for the limit check and the rows.
    Transaction transaction(connection);
    ensure_within_limits(connection, patient_id);
    Statement statement =
        connection.prepare(std::string("SELECT ") + kColumns +
                           " FROM model_groups WHERE patient_id = ? ORDER BY created_at, id");
    statement.bind(1, patient_id);
    std::vector<records::ModelGroup> groups;
    while (statement.step()) groups.push_back(group_from_row(statement));
    transaction.commit();
    return groups;
  });
}

records::ModelGroup save(Pool& pool, const records::SaveModelGroupParams& params) {
  return with_database_site("model_group_repository::save", [&]() -> records::ModelGroup {
    transfer::validate_model_group_metadata(params.name, params.members);
    if (!transfer::is_usable_label(params.patient_id, kMaxIdBytes) ||
        (params.id && !transfer::is_usable_label(*params.id, kMaxIdBytes))) {
      refuse(kModelGroupIdInvalidText);
    }
    if (!params.id && params.expected_updated_at) conflict();
    const std::string group_id = params.id.value_or(util::new_uuid_v4());

    Connection connection = pool.acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    if (!connection.query_one<bool>("SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)",
                                    params.patient_id)) {
      throw AppError::not_found(std::string(kModelGroupPatientMissingText));
    }
    // A group of another patient counts as missing.
    const std::optional<records::ModelGroup> stored =
        load_group(connection, group_id, params.patient_id);
    if (params.id) {
      if (!params.expected_updated_at || !stored ||
          stored->updated_at != *params.expected_updated_at)
        conflict();
    } else if (stored) {
      conflict();
    }
    check_sources(connection, params, stored);

    RowToken token =
        next_row_token(system_clock(),
                       stored ? std::optional<std::string_view>(stored->updated_at) : std::nullopt);
    if (token.fault != RowTokenFault::None) refuse(kModelGroupTimestampText);
    const std::string updated_at = std::move(token.text);
    const std::string created_at = stored ? stored->created_at : updated_at;
    const std::string members_json = transfer::encode_model_group_members(params.members);

    ensure_capacity(check_quota(connection, params.patient_id, params.id),
                    params.name.size() + members_json.size());

    if (!stored) {
      connection.execute(
          "INSERT INTO model_groups (id, patient_id, name, members_json, created_at, updated_at) "
          "VALUES (?, ?, ?, ?, ?, ?)",
          group_id, params.patient_id, params.name, members_json, created_at, updated_at);
    } else {
      const std::int64_t changed = connection.execute(
          "UPDATE model_groups SET name = ?, members_json = ?, updated_at = ? "
          "WHERE id = ? AND patient_id = ? AND updated_at = ?",
          params.name, members_json, updated_at, group_id, params.patient_id, stored->updated_at);
      if (changed != 1) conflict();
    }
    transaction.commit();
    return {group_id, params.patient_id, params.name, params.members, created_at, updated_at};
  });
}

void remove(Pool& pool, std::string_view patient_id, std::string_view group_id,
            const std::optional<std::string>& expected_updated_at) {
  with_database_site("model_group_repository::remove", [&] {
    if (!expected_updated_at) conflict();
    Connection connection = pool.acquire();
    const std::int64_t deleted = connection.execute(
        "DELETE FROM model_groups WHERE patient_id = ? AND id = ? AND updated_at = ?", patient_id,
        group_id, *expected_updated_at);
    if (deleted != 1) conflict();
  });
}

}  // namespace model_group_repository
}  // namespace keldrin::db
