#include "keldrin/core/api/export_report_args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_test_helpers.hpp"

namespace keldrin::api {
namespace {

using apitest::read_body;
using apitest::read_refusal;

struct BodyCase {
  std::function<std::string(std::string_view)> read;
  std::string body;
  std::string outcome;  // "ok" or the reader's message
};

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
      {screenshot, head + R"("byteCount":-1})", "invalid value: integer `-1`, expected u64"},
      {screenshot, head + R"("byteCount":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {screenshot, head + R"("byteCount":1,"destination":null})",
       "invalid type: null, expected variant identifier"},
      {screenshot, head + R"("byteCount":1,"destination":3})",
       "invalid type: integer `3`, expected variant identifier"},
      {screenshot, R"(["p",[],1,false])", "ok"},
      {screenshot, R"(["p",[],1])",
       "invalid length 3, expected struct ReportScreenshotExportArgs with 5 elements"},
      {templates, "{}", "ok"},
      {templates, "[]", "ok"},
      {templates, R"({"patientId":"p"})",
       "unknown field `patientId`, expected `documentIds` or `screenshotCount`"},
      {templates, R"({"screenshotCount":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {templates, R"({"screenshotCount":-1})", "invalid value: integer `-1`, expected u32"},
      {templates, R"({"documentIds":null})", "invalid type: null, expected a sequence"},
  };
  for (const BodyCase& c : cases) EXPECT_EQ(c.read(c.body), c.outcome) << c.body;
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
