// Request bodies of documents, library, scenarios, tags and taxonomy as the host reads them:
// one pass over the body's bytes, the place of a failure named before it, the first value
// only, and every failure either the text's (a 400 answer) or the record's (a 422 answer).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/api/document_args.hpp"
#include "keldrin/core/api/export_report_args.hpp"
#include "keldrin/core/api/taxonomy_args.hpp"
#include "keldrin/core/records/patient.hpp"
#include "keldrin/core/records/scenarios.hpp"
#include "keldrin/core/records/search.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/util/json_codec.hpp"

namespace keldrin::api {
namespace {

using json::ReadFailure;
using json::ReadMode;

// "ok", or "syntax: <message>" / "data: <message>", the message as the host quotes it.
template <class T>
std::string host_outcome(std::string_view body) {
  try {
    json::read_record_from_bytes<T>(body, ReadMode::Host);
    return "ok";
  } catch (const json::ReadError& e) {
    return std::string(e.is_syntax() ? "syntax: " : "data: ") + e.message();
  }
}

struct HostCase {
  std::string (*read)(std::string_view);
  std::string body;
  std::string outcome;
};

TEST(HostModeRecords, BodiesFailWithTheirPlaceCategoryAndPosition) {
  const auto library = &host_outcome<records::GetLibraryTaxonomyArgs>;
  const auto scenario = &host_outcome<records::CreateScenarioArgs>;
  const auto search = &host_outcome<records::SearchRequest>;
  const auto crop = &host_outcome<CropImageArgs>;
  const auto patients = &host_outcome<records::PatientPageRequest>;
  const auto selections = &host_outcome<records::SetPatientTaxonomyArgs>;
  const std::string position =
      R"({"rotation":0,"flipHorizontal":false,"flipVertical":false,"nodeIds":[]})";
  const std::vector<HostCase> cases = {
      {library, "{}", "data: missing field `libraryDocumentId` at line 1 column 2"},
      {library, "[]",
       "data: invalid length 0, expected struct GetLibraryTaxonomyArgs with 1 element at line 1 "
       "column 2"},
      // The repeated key is refused at the key, before the body's early end is met.
      {library, R"({"libraryDocumentId":"a","libraryDocumentId":)",
       "data: duplicate field `libraryDocumentId` at line 1 column 44"},
      {library, R"({"libraryDocumentId":7})",
       "data: libraryDocumentId: invalid type: integer `7`, expected a string at line 1 column 22"},
      {library, "", "syntax: EOF while parsing a value at line 1 column 0"},
      {library, R"({"libraryDocumentId":"x"} and then words)", "ok"},
      {library, R"({"libraryDocumentId":"x")",
       "syntax: EOF while parsing an object at line 1 column 24"},
      {scenario,
       R"({"name":"S","positions":[)" + position + "," + position +
           R"(,{"rotation":90.5,"flipHorizontal":false,"flipVertical":false,"nodeIds":[]}]})",
       "data: positions[2].rotation: invalid type: floating point `90.5`, expected i32 at line 1 "
       "column 185"},
      {scenario, R"({"name":"S","positions":[)" + position + R"(,{"rotation":0}]})",
       "data: positions[1]: missing field `flipHorizontal` at line 1 column 111"},
      {scenario, R"({"name":"S","positions":[[0,false,false,["a",1]]]})",
       "data: positions[0][3][1]: invalid type: integer `1`, expected a string at line 1 column "
       "46"},
      {crop, R"({"patientId":"p","documentId":"d","crop":{"cx":0,"cy":0,"width":1,"height":"1"}})",
       "data: crop.height: invalid type: string \"1\", expected f32 at line 1 column 78"},
      {patients, R"({"dir":{"desc":null}})", "ok"},
      {patients, R"({"dir":7})", "syntax: dir: expected value at line 1 column 8"},
      {patients, R"({"limit":1,"page":2})",
       "data: page: unknown field `page`, expected one of `cursor`, `limit`, `sort`, `dir`, "
       "`quickFilter` at line 1 column 17"},
      {selections,
       R"({"patientId":"p","selections":[{"nodeId":"n","teeth":[11,"x"]}],)"
       R"("expectedVersion":1})",
       "data: selections[0].teeth[1]: invalid type: string \"x\", expected i64 at line 1 "
       "column 60"},
      {search, R"({"documentTaxonomyExpr":{"items":[{"kind":"tag","id":"a"}],"kind":"and"}})",
       "ok"},
      {search, R"({"patientTaxonomyExpr":{"kind":"Tag","id":"a"}})",
       "data: patientTaxonomyExpr.kind: unknown variant `Tag`, expected one of `tag`, `and`, "
       "`or`, `not` at line 1 column 36"},
      {search, R"({"patientTaxonomyExpr":{"kind":"not","item":null}})",
       "data: patientTaxonomyExpr.item: invalid type: null, expected internally tagged enum "
       "TaxExpr at line 1 column 48"},
      {search,
       R"({"documentTaxonomyExpr":{"kind":"or","items":[{"kind":"tag","id":"a"},)"
       R"({"id":"b","kind":"tag","label":"x"}]}})",
       "data: documentTaxonomyExpr.items[1].label: unknown field `label`, expected `id` at line 1 "
       "column 100"},
      {search, R"({"documentTaxonomyExpr":{"kind":"and","items":[{"kind":"tag","id":"a",}]}})",
       "syntax: documentTaxonomyExpr.items[0]: trailing comma at line 1 column 71"},
  };
  for (const HostCase& c : cases) EXPECT_EQ(c.read(c.body), c.outcome) << c.body;
}

TEST(HostModeRecords, ReadValuesMatchTheStoredReaders) {
  const auto request = json::read_record_from_bytes<ReportScreenshotExportArgs>(
      R"({"patientId":"p","documentIds":[],"byteCount":1,"usedTemplate":true,)"
      R"("destination":{"clipboard":null}} {"ignored":true})",
      ReadMode::Host);
  EXPECT_EQ(request.destination, ScreenshotDestination::Clipboard);
  const auto expr = json::read_record_from_bytes<records::TaxExpr>(
      R"({"items":[["not",["tag","n"]]],"kind":"or"})", ReadMode::Host);
  EXPECT_EQ(expr, records::TaxExpr::any_of({records::TaxExpr::negate(records::TaxExpr::tag("n"))}));
}

}  // namespace
}  // namespace keldrin::api
