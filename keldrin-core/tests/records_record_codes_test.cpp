#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/records/external_tool.hpp"
#include "keldrin/core/records/import_job_payload_field.hpp"
#include "keldrin/core/records/sync_failure_code.hpp"
#include "keldrin/core/records/template_file_summary.hpp"
#include "keldrin/core/util/json_value.hpp"
#include "keldrin/core/util/json_writer.hpp"
#include "keldrin/core/util/record.hpp"

namespace keldrin::records {
namespace {

TEST(SyncFailureCodes, EveryCodeRoundTripsThroughItsName) {
  const std::vector<std::pair<SyncFailureCode, std::string>> codes = {
      {SyncFailureCode::InvalidFormat, R"("invalid_format")"},
      {SyncFailureCode::TooLarge, R"("too_large")"},
      {SyncFailureCode::Stale, R"("stale")"},
      {SyncFailureCode::Invalidated, R"("invalidated")"},
      {SyncFailureCode::Ambiguous, R"("ambiguous")"},
      {SyncFailureCode::Io, R"("io")"},
      {SyncFailureCode::NotRecorded, R"("not_recorded")"},
  };
  for (const auto& [code, text] : codes) {
    std::string out;
    json::Writer writer(out);
    write_sync_failure_code(writer, code);
    EXPECT_EQ(out, text);
    EXPECT_EQ(read_sync_failure_code(json::parse(out)), code) << text;
  }
}

TEST(SyncFailureCodes, ReadsTheStringAndTheDatalessObjectFormOnly) {
  struct Case {
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {R"("io")", true},
      {R"({"io":null})", true},
      {" { \"io\" : null } ", true},
      {R"("IO")", false},
      {R"("not-recorded")", false},
      {R"("sideways")", false},
      {R"(" io")", false},
      {"5", false},
      {"null", false},
      {R"({"io":1})", false},
      {R"({"io":{}})", false},
      {R"({"io":null,"stale":null})", false},
      {R"({})", false},
      {R"({"IO":null})", false},
      {R"(["io"])", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    if (k.reads) {
      EXPECT_EQ(read_sync_failure_code(json::parse(k.text)), SyncFailureCode::Io);
    } else {
      EXPECT_THROW(read_sync_failure_code(json::parse(k.text)), json::ReadError);
    }
  }
  try {
    sync_failure_code_from_name("Stale");
    ADD_FAILURE();
  } catch (const json::ReadError& error) {
    EXPECT_EQ(error.bare_message(),
              "unknown variant `Stale`, expected one of `invalid_format`, `too_large`, `stale`, "
              "`invalidated`, "
              "`ambiguous`, `io`, `not_recorded`");
  }
}

TEST(SyncFailureCodes, TravelAsSnakeCaseThroughTheRecordLayer) {
  const std::vector<std::pair<SyncFailureCode, std::string>> cases = {
      {SyncFailureCode::InvalidFormat, "\"invalid_format\""},
      {SyncFailureCode::TooLarge, "\"too_large\""},
      {SyncFailureCode::Stale, "\"stale\""},
      {SyncFailureCode::Invalidated, "\"invalidated\""},
      {SyncFailureCode::Ambiguous, "\"ambiguous\""},
      {SyncFailureCode::Io, "\"io\""},
      {SyncFailureCode::NotRecorded, "\"not_recorded\""},
  };
  for (const auto& [code, text] : cases) {
    EXPECT_EQ(json::to_json_text(code), text);
    EXPECT_EQ(json::from_json_text<SyncFailureCode>(text), code);
  }
  EXPECT_THROW(json::from_json_text<SyncFailureCode>("\"NotRecorded\""), json::ReadError);
}

TEST(ImportJobPayloadKeys, MatchExactlyOrAreIgnored) {
  const std::vector<std::string> keys = {"staging",   "dest",          "storedFilename",
                                         "nodeIds",   "skipSmartTags", "batchId",
                                         "fileIndex", "documentId",    "runNames"};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(import_job_payload_field(keys[i]), static_cast<ImportJobPayloadField>(i)) << keys[i];
  }
  for (const char* ignored : {"storedfilename", "StoredFilename", "staging ", "", "extra"}) {
    EXPECT_EQ(import_job_payload_field(ignored), std::nullopt) << ignored;
  }
}

TEST(ExternalTools, MalformedEntriesAreDroppedOneByOne) {
  const json::Value list = json::parse(
      R"([{"id":"a","name":"Viewer","exePath":"/usr/bin/v","argsTemplate":"{files}","sendIdentity":true},)"
      R"(7, null, ["b","Other","/opt/o"], {"name":"NoPath"}, {"name":"N","exePath":"/x","sendIdentity":"yes"},)"
      R"({"name":"N","exePath":"/x","id":null}, {"name":"Minimal","exePath":"/m","note":"by hand"}])");
  const std::vector<ExternalTool> tools = parse_external_tools(list.items());
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0], (ExternalTool{"a", "Viewer", "/usr/bin/v", "{files}", true}));
  EXPECT_EQ(tools[1], (ExternalTool{"b", "Other", "/opt/o", "", false}));
  EXPECT_EQ(tools[2], (ExternalTool{"", "Minimal", "/m", "", false}));
  EXPECT_TRUE(parse_external_tools({}).empty());
}

TEST(TemplateFileSummaries, KindNameAndOutputFormatOnlyForDocuments) {
  PortableDocumentTemplate document;
  document.name = "Letter";
  document.output_format = "docx";
  PortableScreenshotTemplate screenshot;
  screenshot.screenshot_template.name = "Layout";
  const std::vector<TemplateFileEntrySummary> summaries =
      summarize_template_file_entries({TemplateFileEntry(screenshot), TemplateFileEntry(document)});
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(json::to_json_text(summaries),
            R"([{"kind":"screenshot","name":"Layout"},)"
            R"({"kind":"document","name":"Letter","outputFormat":"docx"}])");
}

}  // namespace
}  // namespace keldrin::records
