#include "keldrin/core/documents/drawing_layers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_test_helpers.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/result_row.hpp"
#include "keldrin/core/documents/documents.hpp"
#include "keldrin/core/documents/row_decoders.hpp"

namespace keldrin::db {
namespace {

namespace layers = annotation_repository;
using documenttest::add_patient;
using documenttest::error_of;
using documenttest::FixedClock;
using documenttest::new_document;
using records::DocumentAnnotations;

// A valid layer of exactly `size` bytes: the padding member makes up the length.
std::string layer_of_size(std::size_t size) {
  const std::string head = R"({"schemaVersion":1,"marks":[],"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(DrawingLayerCheck, AcceptsWhatTheEditorWritesAndNamesEachFault) {
  const std::string too_large = "the drawing layer is too large (262145 bytes, limit 262144)";
  struct Case {
    std::string name;
    std::string payload;
    std::size_t marks = 0;
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"empty marks", R"({"schemaVersion":1,"marks":[]})", 0},
      {"three marks, other members kept",
       R"({"marks":[{},{"k":1},[]],"schemaVersion":7,"view":{"zoom":2}})", 3},
      {"largest version", R"({"schemaVersion":9223372036854775807,"marks":[1]})", 1},
      {"repeated version: refused, never resolved",
       R"({"schemaVersion":0,"schemaVersion":2,"marks":[]})", 0, kDrawingLayerRepeatedKeyMessage},
      {"repeated marks", R"({"schemaVersion":1,"marks":[1],"marks":[]})", 0,
       kDrawingLayerRepeatedKeyMessage},
      {"repeated other member", R"({"schemaVersion":1,"marks":[],"view":1,"view":2})", 0},
      {"exactly at the limit", layer_of_size(kMaxDrawingLayerBytes), 0},
      {"one byte over", layer_of_size(kMaxDrawingLayerBytes + 1), 0, too_large},
      {"over the limit though not JSON", std::string(kMaxDrawingLayerBytes + 1, '{'), 0, too_large},
      {"not JSON",
       R"({"schemaVersion":1,"marks":[]})"
       "x",
       0, kDrawingLayerNotJsonMessage},
      {"empty text", "", 0, kDrawingLayerNotJsonMessage},
      {"array", R"([{"schemaVersion":1,"marks":[]}])", 0, kDrawingLayerNotObjectMessage},
      {"bare string", R"("layer")", 0, kDrawingLayerNotObjectMessage},
      {"version 0", R"({"schemaVersion":0,"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"version -1", R"({"schemaVersion":-1,"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"version 1.5", R"({"schemaVersion":1.5,"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"version 1.0", R"({"schemaVersion":1.0,"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"version 1e0", R"({"schemaVersion":1e0,"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"version as text", R"({"schemaVersion":"1","marks":[]})", 0,
       kDrawingLayerSchemaVersionMessage},
      {"version past 64 bits", R"({"schemaVersion":9223372036854775808,"marks":[]})", 0,
       kDrawingLayerSchemaVersionMessage},
      {"no version", R"({"marks":[]})", 0, kDrawingLayerSchemaVersionMessage},
      {"no marks", R"({"schemaVersion":1})", 0, kDrawingLayerMarksMessage},
      {"marks an object", R"({"schemaVersion":1,"marks":{}})", 0, kDrawingLayerMarksMessage},
      {"marks null", R"({"schemaVersion":1,"marks":null})", 0, kDrawingLayerMarksMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(validate_drawing_layer(c.payload), c.marks);
    } else {
      const AppError error = error_of([&] { validate_drawing_layer(c.payload); });
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), c.error);
    }
  }
}

class DbDrawingLayers : public ::testing::Test {
 protected:
  testing::TempVault vault;
  const std::shared_ptr<Pool>& pool() { return vault.pool(); }
  std::string patient = add_patient(*vault.pool());
  std::string document =
      document_repository::create_with_new_id(vault.pool(), new_document(patient)).id;

  std::optional<std::string> stored_row(const std::string& document_id) {
    Connection c = pool()->acquire();
    return c.query_optional<std::string>(
        "SELECT patient_id || '|' || payload || '|' || updated_at FROM document_annotations WHERE "
        "document_id = ?",
        document_id);
  }
  void put_row(const std::string& payload, const std::string& updated_at) {
    Connection c = pool()->acquire();
    c.execute(
        "INSERT INTO document_annotations (document_id, patient_id, payload, updated_at) VALUES "
        "(?, ?, ?, ?)",
        document, patient, payload, updated_at);
  }
};

const std::string kLayerA = R"({"schemaVersion":1,"marks":[{"symbol":"implant"}]})";
const std::string kLayerB = R"({"schemaVersion":1,"marks":[]})";

TEST_F(DbDrawingLayers, SavesInOneMillisecondGetTokensOneMillisecondApart) {
  FixedClock clock("2024-05-01T12:00:00.500Z");
  EXPECT_EQ(layers::get(pool(), document, patient), std::nullopt);

  const DocumentAnnotations first =
      layers::save(pool(), document, patient, kLayerA, std::nullopt, clock.clock());
  EXPECT_EQ(first, (DocumentAnnotations{document, patient, kLayerA, "2024-05-01T12:00:00.500Z"}));

  const DocumentAnnotations second =
      layers::save(pool(), document, patient, kLayerB, first.updated_at, clock.clock());
  EXPECT_EQ(second.updated_at, "2024-05-01T12:00:00.501Z");
  EXPECT_EQ(second.payload, kLayerB);
  EXPECT_EQ(layers::get(pool(), document, patient), second);

  // The first token is spent: the stale editor conflicts and the layer stays.
  const AppError stale = error_of(
      [&] { layers::save(pool(), document, patient, kLayerA, first.updated_at, clock.clock()); });
  EXPECT_EQ(stale.kind(), ErrorKind::Conflict);
  EXPECT_EQ(stale.message(), kLayerChangedMessage);

  // The clock moved on: it is taken as it is.
  clock.now += std::chrono::seconds(3);
  EXPECT_EQ(
      layers::save(pool(), document, patient, kLayerA, second.updated_at, clock.clock()).updated_at,
      "2024-05-01T12:00:03.500Z");
}

TEST_F(DbDrawingLayers, StoredTokenDecidesTheNextOne) {
  FixedClock clock("2024-05-01T12:00:00.000Z");
  struct Case {
    std::string name;
    std::string stored;
    std::optional<std::string> token;  // none: the save fails with `error`
    std::string error = "";
  };
  const std::vector<Case> cases = {
      {"in the future", "2030-01-01T00:00:00.000Z", "2030-01-01T00:00:00.001Z"},
      {"same instant", "2024-05-01T12:00:00.000Z", "2024-05-01T12:00:00.001Z"},
      {"in the past", "2024-05-01T11:59:59.999Z", "2024-05-01T12:00:00.000Z"},
      {"other form, sorts before", "2024-05-01 11:00:00", "2024-05-01T12:00:00.000Z"},
      {"unreadable", "zzz", std::nullopt, kLayerTokenUnreadableMessage},
      {"other form, sorts after", "2024-05-01T12:00:00.000Z+", std::nullopt,
       kLayerTokenUnreadableMessage},
      {"end of the range", "9999-12-31T23:59:59.999Z", std::nullopt, kLayerTokenExhaustedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Connection conn = pool()->acquire();
      conn.execute("DELETE FROM document_annotations");
    }
    put_row(kLayerA, c.stored);
    if (c.token) {
      EXPECT_EQ(
          layers::save(pool(), document, patient, kLayerB, c.stored, clock.clock()).updated_at,
          *c.token);
    } else {
      const AppError error = error_of(
          [&] { layers::save(pool(), document, patient, kLayerB, c.stored, clock.clock()); });
      EXPECT_EQ(error.kind(), ErrorKind::ValidationError);
      EXPECT_EQ(error.message(), c.error);
      EXPECT_EQ(stored_row(document), patient + "|" + kLayerA + "|" + c.stored);
    }
  }
}

TEST_F(DbDrawingLayers, RefusedSavesChangeNothing) {
  const std::string other_patient = add_patient(*pool());
  const std::string others_document =
      document_repository::create_with_new_id(pool(), new_document(other_patient)).id;
  const std::string fresh_document =
      document_repository::create_with_new_id(pool(), new_document(patient)).id;
  const DocumentAnnotations saved = layers::save(pool(), document, patient, kLayerA, std::nullopt);
  const std::string missing = util::new_uuid_v4();

  struct Case {
    std::string name;
    std::string document_id;
    std::string patient_id;
    std::string payload;
    std::optional<std::string> expected;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"bad payload", document, patient, "[]", saved.updated_at, ErrorKind::ValidationError,
       kDrawingLayerNotObjectMessage},
      {"missing document", missing, patient, kLayerB, std::nullopt, ErrorKind::NotFound,
       kLayerDocumentMissingMessage},
      {"another patient's document", others_document, patient, kLayerB, std::nullopt,
       ErrorKind::ValidationError, kLayerDocumentOtherPatientMessage},
      {"first save with a token", fresh_document, patient, kLayerB, saved.updated_at,
       ErrorKind::Conflict, kLayerRemovedMessage},
      {"no token over a layer", document, patient, kLayerB, std::nullopt, ErrorKind::Conflict,
       kLayerSavedElsewhereMessage},
      {"stale token", document, patient, kLayerB, "2000-01-01T00:00:00.000Z", ErrorKind::Conflict,
       kLayerChangedMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AppError error = error_of([&] {
      layers::save(pool(), c.document_id, c.patient_id, c.payload,
                   c.expected ? std::optional<std::string_view>(*c.expected) : std::nullopt);
    });
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(stored_row(document), patient + "|" + kLayerA + "|" + saved.updated_at);
    EXPECT_EQ(stored_row(c.document_id == document ? fresh_document : c.document_id), std::nullopt);
  }
  // A layer is read only for its own patient.
  EXPECT_EQ(layers::get(pool(), document, other_patient), std::nullopt);
  EXPECT_EQ(layers::get(pool(), document, patient), saved);
}

TEST_F(DbDrawingLayers, LayerGoesWithItsDocumentAndDecodesAnyStoredPayload) {
  put_row("", "2024-01-01T00:00:00.000Z");
  // The decoder takes the payload as stored; only saves check it.
  EXPECT_EQ(layers::get(pool(), document, patient),
            (DocumentAnnotations{document, patient, "", "2024-01-01T00:00:00.000Z"}));
  document_repository::remove(pool(), document);
  EXPECT_EQ(stored_row(document), std::nullopt);
}

TEST(DrawingLayerRecords, JsonCarriesThePayloadAsText) {
  const DocumentAnnotations a{"d", "p", R"({"schemaVersion":1,"marks":[]})", "t"};
  const std::string text = json::to_json_text(a);
  EXPECT_EQ(
      text,
      R"({"documentId":"d","patientId":"p","payload":"{\"schemaVersion\":1,\"marks\":[]}","updatedAt":"t"})");
  EXPECT_EQ(json::from_json_text<DocumentAnnotations>(text), a);
  const auto args = json::from_json_text<records::SaveDocumentAnnotationsArgs>(
      R"({"patientId":"p","documentId":"d","payload":"{}"})");
  EXPECT_EQ(args.expected_updated_at, std::nullopt);
}

}  // namespace
}  // namespace keldrin::db
