#include <string>
#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_error.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/update_token.hpp"
#include "keldrin/core/patients/patient_relations.hpp"
#include "keldrin/core/patients/patients.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::db::patient_relation_repository {
namespace {

// The anchor patient is bound to all four parameters.
constexpr char kListForPatient[] =
    "SELECT pr.id, pr.relation_type_id, rt.builtin_key, rt.forward_label, rt.reverse_label, "
    "rt.is_symmetric,\n"
    "       pr.source_patient_id, pr.target_patient_id,\n"
    "       CASE WHEN pr.source_patient_id = ? THEN pr.target_patient_id ELSE pr.source_patient_id "
    "END\n"
    "           AS other_patient_id,\n"
    "       op.last_name AS other_last_name, op.first_name AS other_first_name,\n"
    "       op.date_of_birth AS other_date_of_birth, pr.created_at\n"
    "  FROM patient_relations pr\n"
    "  JOIN relation_types rt ON rt.id = pr.relation_type_id\n"
    "  JOIN patients op\n"
    "    ON op.id = CASE WHEN pr.source_patient_id = ? THEN pr.target_patient_id ELSE "
    "pr.source_patient_id END\n"
    " WHERE pr.source_patient_id = ? OR pr.target_patient_id = ?\n"
    " ORDER BY pr.created_at DESC, pr.id ASC";
constexpr char kTypeState[] = "SELECT is_active, is_symmetric FROM relation_types WHERE id = ?";
constexpr char kPatientExists[] = "SELECT EXISTS(SELECT 1 FROM patients WHERE id = ?)";
constexpr char kAlreadyLinked[] =
    "SELECT EXISTS(SELECT 1 FROM patient_relations WHERE relation_type_id = ? AND "
    "((source_patient_id = ? AND "
    "target_patient_id = ?) OR (? = 1 AND source_patient_id = ? AND target_patient_id = ?)))";
constexpr char kInsert[] =
    "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id, "
    "created_at) "
    "VALUES (?, ?, ?, ?, ?)";
constexpr char kDelete[] = "DELETE FROM patient_relations WHERE id = ?";

records::PatientRelationView decode_view(const ResultRow& row) {
  records::PatientRelationView view;
  view.id = row.text("id");
  view.relation_type_id = row.text("relation_type_id");
  view.builtin_key = row.optional_text("builtin_key");
  view.forward_label = row.optional_text("forward_label");
  view.reverse_label = row.optional_text("reverse_label");
  view.is_symmetric = row.integer("is_symmetric") != 0;
  view.source_patient_id = row.text("source_patient_id");
  view.target_patient_id = row.text("target_patient_id");
  view.other_patient_id = row.text("other_patient_id");
  view.other_last_name = row.text("other_last_name");
  view.other_first_name = row.text("other_first_name");
  view.other_date_of_birth = row.optional_text("other_date_of_birth");
  view.created_at = row.text("created_at");
  return view;
}

}  // namespace

std::vector<records::PatientRelationView> list_for_patient(Pool& pool,
                                                           std::string_view patient_id) {
  return with_database_site("patient_relation_repository::list_for_patient", [&] {
    Connection connection = pool.acquire();
    Statement statement = connection.prepare(kListForPatient);
    statement.bind_all(patient_id, patient_id, patient_id, patient_id);
    std::vector<records::PatientRelationView> views;
    for (const ResultRow& row : read_result_rows(statement)) views.push_back(decode_view(row));
    return views;
  });
}

records::PatientRelation create(Pool& pool, const records::CreatePatientRelationRequest& request) {
  return with_database_site("patient_relation_repository::create", [&] {
    if (request.source_patient_id == request.target_patient_id)
      throw AppError::validation(kSelfRelationMessage);

    Connection connection = pool.acquire();
    bool symmetric = false;
    {
      Statement statement = connection.prepare(kTypeState);
      statement.bind(1, request.relation_type_id);
      if (!statement.step()) throw AppError::validation(kUnknownRelationTypeMessage);
      if (!statement.column<bool>(0)) throw AppError::validation(kInactiveRelationTypeMessage);
      symmetric = statement.column<bool>(1);
    }
    for (const std::string* patient : {&request.source_patient_id, &request.target_patient_id}) {
      if (!connection.query_one<bool>(kPatientExists, *patient)) {
        throw AppError::not_found(kPatientNotFoundPrefix + *patient);
      }
    }

    std::string source = request.source_patient_id;
    std::string target = request.target_patient_id;
    // std::string compares as unsigned bytes, a prefix before the longer text.
    if (symmetric && source > target) std::swap(source, target);

    if (connection.query_one<bool>(kAlreadyLinked, request.relation_type_id, source, target,
                                   symmetric, target, source)) {
      throw AppError::conflict(kAlreadyLinkedMessage);
    }

    records::PatientRelation relation{util::new_uuid_v4(), request.relation_type_id,
                                      std::move(source), std::move(target), detail::now_stamp()};
    try {
      connection.execute(kInsert, relation.id, relation.relation_type_id,
                         relation.source_patient_id, relation.target_patient_id,
                         relation.created_at);
    } catch (const AppError& error) {
      // A concurrent creation of the same relation won the race.
      if (is_unique_violation(error)) throw AppError::conflict(kAlreadyLinkedMessage);
      throw;
    }
    return relation;
  });
}

void remove(Pool& pool, std::string_view relation_id) {
  with_database_site("patient_relation_repository::delete", [&] {
    Connection connection = pool.acquire();
    if (connection.execute(kDelete, relation_id) == 0) {
      throw AppError::not_found(kRelationNotFoundPrefix + std::string(relation_id));
    }
  });
}

}  // namespace keldrin::db::patient_relation_repository
