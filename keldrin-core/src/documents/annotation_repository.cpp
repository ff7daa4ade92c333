#include "keldrin/core/documents/drawing_layers.hpp"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/db/transaction.hpp"
#include "keldrin/core/documents/row_decoders.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::db {
namespace {

constexpr std::string_view kSelectForPatient =
    "SELECT document_id, patient_id, payload, updated_at FROM document_annotations WHERE "
    "document_id = ? AND "
    "patient_id = ?";
constexpr std::string_view kSelectByDocument =
    "SELECT document_id, patient_id, payload, updated_at FROM document_annotations WHERE "
    "document_id = ?";
constexpr std::string_view kDocumentPatient = "SELECT patient_id FROM documents WHERE id = ?";
constexpr std::string_view kStoredToken =
    "SELECT updated_at FROM document_annotations WHERE document_id = ?";
constexpr std::string_view kInsert =
    "INSERT INTO document_annotations (document_id, patient_id, payload, updated_at) VALUES (?, ?, "
    "?, ?)";
constexpr std::string_view kUpdate =
    "UPDATE document_annotations SET patient_id = ?, payload = ?, updated_at = ? WHERE document_id "
    "= ?";

// The members of a layer this system relies on; the others pass unread.
struct DrawingLayerShape {
  std::optional<json::Value> schema_version;
  std::optional<json::Value> marks;
};
KELDRIN_JSON_RECORD(DrawingLayerShape, "DrawingLayer",
                    opt("schemaVersion", &DrawingLayerShape::schema_version),
                    opt("marks", &DrawingLayerShape::marks))

bool is_valid_schema_version(const json::Value* value) {
  if (value == nullptr || value->type() != json::Type::Number) return false;
  switch (value->number_kind()) {
    case json::NumberKind::Unsigned:
      return value->as_unsigned() >= 1 &&
             value->as_unsigned() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    case json::NumberKind::Signed:  // negative
    case json::NumberKind::Float:   // a fraction or an exponent, 1.0 included
      return false;
  }
  return false;
}

std::optional<records::DocumentAnnotations> read_layer(Connection& connection, std::string_view sql,
                                                       std::string_view document_id,
                                                       std::optional<std::string_view> patient_id) {
  Statement statement = connection.prepare(sql);
  statement.bind(1, document_id);
  if (patient_id) statement.bind(2, *patient_id);
  std::vector<ResultRow> rows = read_result_rows(statement);
  if (rows.empty()) return std::nullopt;
  return decode_annotation_row(rows.front());
}

}  // namespace

std::size_t validate_drawing_layer(std::string_view payload) {
  if (payload.size() > kMaxDrawingLayerBytes) {
    throw AppError::validation(fmt::format("the drawing layer is too large ({} bytes, limit {})",
                                           payload.size(), kMaxDrawingLayerBytes));
  }
  json::Value layer;
  try {
    layer = json::parse(payload);
  } catch (const json::ReadError&) {
    throw AppError::validation(kDrawingLayerNotJsonMessage);
  }
  if (layer.type() != json::Type::Object) throw AppError::validation(kDrawingLayerNotObjectMessage);
  DrawingLayerShape shape;
  try {
    shape = json::from_value<DrawingLayerShape>(layer);
  } catch (const json::ReadError&) {
    // Both members read any value, so only a repeated key fails here.
    throw AppError::validation(kDrawingLayerRepeatedKeyMessage);
  }
  if (!is_valid_schema_version(shape.schema_version ? &*shape.schema_version : nullptr)) {
    throw AppError::validation(kDrawingLayerSchemaVersionMessage);
  }
  const json::Value* marks = shape.marks ? &*shape.marks : nullptr;
  if (marks == nullptr || marks->type() != json::Type::Array)
    throw AppError::validation(kDrawingLayerMarksMessage);
  return marks->items().size();
}

namespace annotation_repository {

std::optional<records::DocumentAnnotations> get(const std::shared_ptr<Pool>& pool,
                                                std::string_view document_id,
                                                std::string_view patient_id) {
  return with_database_site("annotation_repository::get", [&] {
    Connection connection = pool->acquire();
    return read_layer(connection, kSelectForPatient, document_id, patient_id);
  });
}

records::DocumentAnnotations save(const std::shared_ptr<Pool>& pool, std::string_view document_id,
                                  std::string_view patient_id, std::string_view payload,
                                  std::optional<std::string_view> expected_updated_at,
                                  const Clock& clock) {
  return with_database_site("annotation_repository::save", [&] {
    validate_drawing_layer(payload);

    Connection connection = pool->acquire();
    Transaction transaction(connection, TransactionBehavior::Immediate);

    const auto owner = connection.query_optional<std::string>(kDocumentPatient, document_id);
    if (!owner) throw AppError::not_found(kLayerDocumentMissingMessage);
    if (*owner != patient_id) throw AppError::validation(kLayerDocumentOtherPatientMessage);

    const auto stored = connection.query_optional<std::string>(kStoredToken, document_id);
    const RowToken token = next_row_token(clock, stored);
    switch (token.fault) {
      case RowTokenFault::None:
        break;
      case RowTokenFault::Unreadable:
        throw AppError::validation(kLayerTokenUnreadableMessage);
      case RowTokenFault::CannotAdvance:
        throw AppError::validation(kLayerTokenExhaustedMessage);
    }

    if (!stored) {
      if (expected_updated_at) throw AppError::conflict(kLayerRemovedMessage);
      connection.execute(kInsert, document_id, patient_id, payload, token.text);
    } else if (!expected_updated_at) {
      throw AppError::conflict(kLayerSavedElsewhereMessage);
    } else if (*stored != *expected_updated_at) {
      throw AppError::conflict(kLayerChangedMessage);
    } else {
      connection.execute(kUpdate, patient_id, payload, token.text, document_id);
    }

    std::optional<records::DocumentAnnotations> saved =
        read_layer(connection, kSelectByDocument, document_id, std::nullopt);
    if (!saved) throw AppError::database("the saved drawing layer could not be read back");
    transaction.commit();
    return std::move(*saved);
  });
}

}  // namespace annotation_repository
}  // namespace keldrin::db
