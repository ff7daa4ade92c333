#include "keldrin/core/api/export_report_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_body_cases.hpp"

namespace keldrin::api {
namespace {

using apitest::BodyCase;
using apitest::expect_outcomes;
using apitest::read_body;
using apitest::read_refusal;

TEST(ExportReportArgs, BodiesReadOrFailWithTheReadersMessage) {
  const auto selection = &read_refusal<ExportSelectionArgs>;
  const auto screenshot = &read_refusal<ReportScreenshotExportArgs>;
  const auto templates = &read_refusal<ReportTemplateExportArgs>;
  const std::string head = R"({"patientId":"p","documentIds":["d"],"usedTemplate":true,)";
  const std::vector<BodyCase> cases = {
      {selection, R"({"documentIds":[],"extra":1})", "ok"},
      {selection, "{}", "missing field `documentIds`"},
      {selection, "[]", "invalid length 0, expected struct ExportSelectionArgs with 1 element"},
      {screenshot, head + R"("byteCount":0,"more":[]})", "ok"},
      {screenshot, head + R"("destination":"file"})", "missing field `byteCount`"},
      {screenshot, head + R"("byteCount":-1})",
       "byteCount: invalid value: integer `-1`, expected u64"},
      {screenshot, head + R"("byteCount":1.5})",
       "byteCount: invalid type: floating point `1.5`, expected u64"},
      {screenshot, head + R"("byteCount":1,"destination":null})",
       "destination: invalid type: null, expected variant identifier"},
      {screenshot, head + R"("byteCount":1,"destination":3})",
       "destination: invalid type: integer `3`, expected variant identifier"},
      {screenshot, R"(["p",[],1,false])", "ok"},
      {screenshot, R"(["p",[],1])",
       "invalid length 3, expected struct ReportScreenshotExportArgs with 5 elements"},
      {templates, "{}", "ok"},
      {templates, "[]", "ok"},
      {templates, R"({"patientId":"p"})",
       "patientId: unknown field `patientId`, expected `documentIds` or `screenshotCount`"},
      {templates, R"({"screenshotCount":4294967296})",
       "screenshotCount: invalid value: integer `4294967296`, expected u32"},
      {templates, R"({"screenshotCount":-1})",
       "screenshotCount: invalid value: integer `-1`, expected u32"},
      {templates, R"({"documentIds":null})",
       "documentIds: invalid type: null, expected a sequence"},
  };
  expect_outcomes(cases);
}

TEST(ExportReportArgs, AnyDestinationTextReadsAndOnlyTheClipboardIsOne) {
  struct Case {
    const char* destination;  // the JSON value, or nullptr for none
    ScreenshotDestination expected;
  };
  const std::vector<Case> cases = {
      {nullptr, ScreenshotDestination::File},
      {R"("file")", ScreenshotDestination::File},
      {R"("clipboard")", ScreenshotDestination::Clipboard},
      {R"({"clipboard":null})", ScreenshotDestination::Clipboard},
      {R"("Clipboard")", ScreenshotDestination::Other},
      {R"("printer")", ScreenshotDestination::Other},
  };
  for (const Case& c : cases) {
    std::string body = R"({"patientId":"p","documentIds":[],"byteCount":5,"usedTemplate":false)";
    if (c.destination != nullptr) body += std::string(R"(,"destination":)") + c.destination;
    body += "}";
    EXPECT_EQ(read_body<ReportScreenshotExportArgs>(body).destination, c.expected) << body;
  }
  const ReportScreenshotExportArgs report{
      "p", {"a", "b"}, 18446744073709551615u, true, ScreenshotDestination::Clipboard};
  EXPECT_EQ(json::to_json_text(report),
            R"({"patientId":"p","documentIds":["a","b"],"byteCount":18446744073709551615,)"
            R"("usedTemplate":true,"destination":"clipboard"})");
  EXPECT_EQ(read_body<ReportScreenshotExportArgs>(json::to_json_text(report)), report);
  const ReportTemplateExportArgs templates{{"t1"}, 3};
  EXPECT_EQ(json::to_json_text(templates), R"({"documentIds":["t1"],"screenshotCount":3})");
  EXPECT_EQ(read_body<ReportTemplateExportArgs>(json::to_json_text(templates)), templates);
}

}  // namespace
}  // namespace keldrin::api
