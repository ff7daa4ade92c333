#include "keldrin/core/documents/document_derivations.hpp"

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/row_decoders.hpp"
#include "keldrin/core/util/time_text.hpp"

namespace keldrin::db {
namespace {

constexpr std::string_view kDocumentPatient = "SELECT patient_id FROM documents WHERE id = ?";
constexpr std::string_view kUpsert =
    "INSERT INTO document_derivations (document_id, source_document_id, patient_id, origin, "
    "created_at) "
    "VALUES (?, ?, ?, ?, ?) ON CONFLICT(document_id) DO UPDATE SET source_document_id = "
    "excluded.source_document_id, patient_id = excluded.patient_id, origin = excluded.origin, "
    "created_at = "
    "excluded.created_at";
constexpr std::string_view kSelectOne =
    "SELECT document_id, source_document_id, patient_id, origin, created_at FROM "
    "document_derivations WHERE "
    "document_id = ?";
constexpr std::string_view kListForPatient =
    "SELECT document_id, source_document_id, patient_id, origin, created_at FROM "
    "document_derivations WHERE "
    "patient_id = ? ORDER BY created_at DESC, document_id";

void check_owner(Connection& connection, std::string_view document_id, std::string_view patient_id,
                 std::string_view label) {
  const auto owner = connection.query_optional<std::string>(kDocumentPatient, document_id);
  if (!owner) throw AppError::not_found(fmt::format("the {} does not exist", label));
  if (*owner != patient_id)
    throw AppError::validation(fmt::format("the {} belongs to a different patient", label));
}

std::vector<records::DocumentDerivation> read_links(Connection& connection, std::string_view sql,
                                                    std::string_view key) {
  Statement statement = connection.prepare(sql);
  statement.bind(1, key);
  std::vector<records::DocumentDerivation> links;
  for (const ResultRow& row : read_result_rows(statement))
    links.push_back(decode_derivation_row(row));
  return links;
}

}  // namespace

namespace derivation_repository {

records::DocumentDerivation record(const std::shared_ptr<Pool>& pool, std::string_view document_id,
                                   std::string_view source_document_id, std::string_view patient_id,
                                   std::string_view origin, const Clock& clock) {
  return with_database_site("derivation_repository::record", [&] {
    if (document_id == source_document_id) throw AppError::validation(kSelfDerivationMessage);

    Connection connection = pool->acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);
    check_owner(connection, document_id, patient_id, "document");
    check_owner(connection, source_document_id, patient_id, "source document");
    connection.execute(kUpsert, document_id, source_document_id, patient_id, origin,
                       util::format_utc_millis(clock()));
    std::vector<records::DocumentDerivation> links =
        read_links(connection, kSelectOne, document_id);
    if (links.empty()) throw AppError::database("the recorded derivation could not be read back");
    transaction.commit();
    return std::move(links.front());
  });
}

std::optional<records::DocumentDerivation> get(const std::shared_ptr<Pool>& pool,
                                               std::string_view document_id) {
  return with_database_site("derivation_repository::get",
                            [&]() -> std::optional<records::DocumentDerivation> {
                              Connection connection = pool->acquire();
                              std::vector<records::DocumentDerivation> links =
                                  read_links(connection, kSelectOne, document_id);
                              if (links.empty()) return std::nullopt;
                              return std::move(links.front());
                            });
}

std::vector<records::DocumentDerivation> list_for_patient(const std::shared_ptr<Pool>& pool,
                                                          std::string_view patient_id) {
  return with_database_site("derivation_repository::list_for_patient", [&] {
    Connection connection = pool->acquire();
    return read_links(connection, kListForPatient, patient_id);
  });
}

}  // namespace derivation_repository
}  // namespace keldrin::db
