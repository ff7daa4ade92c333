#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "keldrin/core/records/node_selection.hpp"
#include "keldrin/core/records/restore_report.hpp"
#include "keldrin/core/records/secondary_door.hpp"

namespace keldrin::records {
namespace {

std::vector<std::string> keys_of(const std::string& json_text) {
  std::vector<std::string> keys;
  const json::Value parsed = json::parse(json_text);
  for (const auto& m : parsed.members()) keys.push_back(m.key);
  return keys;
}

template <class T>
std::string read_error(std::string_view text) {
  try {
    json::from_json_text<T>(text);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "no error";
}

RestoreVerificationReport full_report() {
  RestoreVerificationReport r;
  r.ok = true;
  r.subject = "backup";
  r.backup_kind = "full";
  r.checked_at = "2024-03-05T14:07:09.042Z";
  r.duration_ms = 1234;
  r.entries = 12;
  r.schema_version = 73;
  r.restorable_by_this_version = true;
  r.integrity_ok = true;
  // Inserted out of order; "\xc3\xa9lan" (élan) sorts after every ASCII key by its bytes.
  r.row_counts = {{"\xc3\xa9lan", 3}, {"beta", -1}, {"alpha", 2}, {"Zeta", 1}};
  r.documents_checked = 5;
  r.missing_files = 1;
  r.empty_files = 2;
  r.missing_thumbnails = 3;
  r.library_documents_checked = 4;
  r.audit_chain = "ok";
  r.audit_rows_verified = 99;
  r.problems = {"document \"x\" has no file"};
  r.warnings = {"w"};
  r.tag_stats = TagStatsCheck{"ok", true, 0, 7, 8, false, 9};
  return r;
}

TEST(RestoreReportRecord, FullReportIsWrittenInKeyOrderAndReadsBackToTheSameBytes) {
  const std::string expected =
      R"({"ok":true,"subject":"backup","backupKind":"full","checkedAt":"2024-03-05T14:07:09.042Z",)"
      R"("durationMs":1234,"entries":12,"schemaVersion":73,"restorableByThisVersion":true,)"
      R"("integrityOk":true,"foreignKeyViolations":0,)"
      "\"rowCounts\":{\"Zeta\":1,\"alpha\":2,\"beta\":-1,\"\xc3\xa9lan\":3},"
      R"("documentsChecked":5,"missingFiles":1,"emptyFiles":2,"missingThumbnails":3,)"
      R"("libraryDocumentsChecked":4,"auditChain":"ok","auditRowsVerified":99,)"
      R"("problems":["document \"x\" has no file"],"warnings":["w"],)"
      R"("tagStats":{"state":"ok","checked":true,"mismatches":0,"nodesChecked":7,)"
      R"("patientsChecked":8,"rebuildRequested":false,"durationMs":9}})";
  const std::string written = json::to_json_text(full_report());
  EXPECT_EQ(written, expected);
  EXPECT_EQ(json::to_json_text(json::from_json_text<RestoreVerificationReport>(written)), written);
}

TEST(RestoreReportRecord, AbsentKindAndTagStatsAreLeftOutAndEmptyCountsAreAnEmptyObject) {
  RestoreVerificationReport r = full_report();
  r.backup_kind.reset();
  r.tag_stats.reset();
  r.row_counts.clear();
  const std::string written = json::to_json_text(r);
  const auto keys = keys_of(written);
  ASSERT_EQ(keys.size(), 19u) << written;
  EXPECT_EQ(keys.front(), "ok");
  EXPECT_EQ(keys[2], "checkedAt");
  EXPECT_EQ(keys.back(), "warnings");
  EXPECT_NE(written.find(R"("rowCounts":{},)"), std::string::npos) << written;

  // Reading the short form back gives absent members again, not empty ones.
  auto back = json::from_json_text<RestoreVerificationReport>(written);
  EXPECT_FALSE(back.backup_kind);
  EXPECT_FALSE(back.tag_stats);
  EXPECT_EQ(json::to_json_text(back), written);
}

TEST(RestoreReportRecord, PrettyFormIndentsTwoSpacesPerLevel) {
  RestoreVerificationReport r;
  r.subject = "s";
  r.checked_at = "t";
  r.row_counts = {{"patients", 4}};
  r.problems = {"p"};
  r.tag_stats = TagStatsCheck{"skipped", false, 0, 0, 0, true, 0};
  const std::string expected = R"({
  "ok": false,
  "subject": "s",
  "checkedAt": "t",
  "durationMs": 0,
  "entries": 0,
  "schemaVersion": 0,
  "restorableByThisVersion": false,
  "integrityOk": false,
  "foreignKeyViolations": 0,
  "rowCounts": {
    "patients": 4
  },
  "documentsChecked": 0,
  "missingFiles": 0,
  "emptyFiles": 0,
  "missingThumbnails": 0,
  "libraryDocumentsChecked": 0,
  "auditChain": "",
  "auditRowsVerified": 0,
  "problems": [
    "p"
  ],
  "warnings": [],
  "tagStats": {
    "state": "skipped",
    "checked": false,
    "mismatches": 0,
    "nodesChecked": 0,
    "patientsChecked": 0,
    "rebuildRequested": true,
    "durationMs": 0
  }
})";
  EXPECT_EQ(json::to_json_text(r, /*pretty=*/true), expected);
}

TEST(RestoreReportRecord, StatusRecordsWriteAbsentMembersAsNull) {
  struct Case {
    const char* name;
    std::string written;
    const char* expected;
  };
  DeepVerifyStatus after_run;
  after_run.last_run_epoch_ms = 1709647629042;
  RestoreVerificationReport small;
  small.subject = "backup";
  small.checked_at = "c";
  after_run.last_report = small;
  const Case cases[] = {
      {"deep verify before the first run", json::to_json_text(DeepVerifyStatus{}),
       R"({"lastRunEpochMs":null,"lastReport":null})"},
      {"deep verify after a run", json::to_json_text(after_run),
       R"({"lastRunEpochMs":1709647629042,"lastReport":{"ok":false,"subject":"backup",)"
       R"("checkedAt":"c","durationMs":0,"entries":0,"schemaVersion":0,)"
       R"("restorableByThisVersion":false,"integrityOk":false,"foreignKeyViolations":0,)"
       R"("rowCounts":{},"documentsChecked":0,"missingFiles":0,"emptyFiles":0,)"
       R"("missingThumbnails":0,"libraryDocumentsChecked":0,"auditChain":"",)"
       R"("auditRowsVerified":0,"problems":[],"warnings":[]}})"},
      {"mirror never run", json::to_json_text(MirrorStatus{}),
       R"({"lastOkAt":null,"lastError":null,"lastErrorAt":null})"},
      {"mirror failed", json::to_json_text(MirrorStatus{std::nullopt, "unreachable", "e"}),
       R"({"lastOkAt":null,"lastError":"unreachable","lastErrorAt":"e"})"},
      {"portable backup result",
       json::to_json_text(PortableBackupFolderResult{"kb-1.kdbackup", "differential", 10, 3, 4,
                                                     "2024-01-02T03:04:05.006Z", 1, 2, 0, true,
                                                     false, std::nullopt}),
       R"({"fileName":"kb-1.kdbackup","kind":"differential","bytesWritten":10,"entryCount":3,)"
       R"("durationMs":4,"createdAt":"2024-01-02T03:04:05.006Z","prunedCount":1,)"
       R"("prunedDeletedDocuments":2,"missingSourceDocuments":0,"baseRebaselined":true,)"
       R"("kitCopied":false,"baseRebaselineReason":null})"},
      {"selection without teeth", json::to_json_text(NodeSelection{"n1", {}}),
       R"({"nodeId":"n1","teeth":[]})"},
      {"selection with teeth", json::to_json_text(NodeSelection{"n1", {11, -3}}),
       R"({"nodeId":"n1","teeth":[11,-3]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected) << c.name;

  auto status = json::from_json_text<DeepVerifyStatus>(json::to_json_text(after_run));
  ASSERT_TRUE(status.last_report);
  EXPECT_EQ(status.last_report->subject, "backup");
  EXPECT_EQ(json::to_json_text(json::from_json_text<MirrorStatus>("{}")),
            R"({"lastOkAt":null,"lastError":null,"lastErrorAt":null})");
}

TEST(RestoreReportRecord, ReadingRefusesMalformedStatusFiles) {
  struct Case {
    std::string input;
    const char* message;
  };
  const std::string report_tail =
      R"("checkedAt":"c","durationMs":0,"entries":0,"schemaVersion":-5,)"
      R"("restorableByThisVersion":true,"integrityOk":false,"foreignKeyViolations":0,)"
      R"("rowCounts":{},"documentsChecked":0,"missingFiles":0,"emptyFiles":0,)"
      R"("missingThumbnails":0,"libraryDocumentsChecked":0,"auditChain":"ok",)"
      R"("auditRowsVerified":0,"problems":[],"warnings":[])";
  const Case cases[] = {
      {R"({"lastReport":{"ok":true,)" + report_tail + "}}", "missing field `subject`"},
      {R"({"lastReport":{"ok":true,"subject":"s","ok":true,)" + report_tail + "}}",
       "duplicate field `ok`"},
      {R"({"lastReport":{"ok":true,"subject":"s","backupKind":null,"tagStats":null,)" +
           report_tail + "}}",
       "no error"},
      {R"({"lastReport":{"ok":"yes","subject":"s",)" + report_tail + "}}",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"lastRunEpochMs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"lastRunEpochMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"lastReport":{"ok":true,"subject":"s",)" + report_tail +
           R"(,"rowCounts2":1,"tagStats":{"state":"x"}}})",
       "missing field `checked`"},
      {R"({"lastReport":[]})",
       "invalid length 0, expected struct RestoreVerificationReport with 21 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<DeepVerifyStatus>(c.input), c.message) << c.input;
  }
  // A negative schema version is a valid signed value.
  auto ok = json::from_json_text<DeepVerifyStatus>(R"({"lastReport":{"ok":true,"subject":"s",)" +
                                                   report_tail + "}}");
  EXPECT_EQ(ok.last_report->schema_version, -5);
}

// The bare refusal of the stored file's bytes read as T, or "no error".
template <class T>
std::string stored_refusal(std::string_view bytes) {
  try {
    json::read_record_from_bytes<T>(bytes);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "no error";
}

TEST(RestoreReportRecord, StatusFilesTakeEveryMemberInTheirPositionalForm) {
  struct Case {
    std::string input;
    std::string mirror;  // the refusal as MirrorStatus
    std::string deep;    // the refusal as DeepVerifyStatus
  };
  const std::vector<Case> cases = {
      {"{}", "no error", "no error"},
      {"[null,null,null]", "no error", "trailing characters"},
      {"[null,null]", "invalid length 2, expected struct MirrorStatus with 3 elements", "no error"},
      {"[null]", "invalid length 1, expected struct MirrorStatus with 3 elements",
       "invalid length 1, expected struct DeepVerifyStatus with 2 elements"},
      {R"({"lastError":"unreachable","lastError":"unknown"})", "duplicate field `lastError`",
       "no error"},
      {R"({"lastRunEpochMs":1.7e12})", "no error",
       "invalid type: floating point `1700000000000.0`, expected u64"},
      {R"({"lastOkAt":5})", "invalid type: integer `5`, expected a string", "no error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stored_refusal<MirrorStatus>(c.input), c.mirror) << c.input;
    EXPECT_EQ(stored_refusal<DeepVerifyStatus>(c.input), c.deep) << c.input;
  }
  EXPECT_EQ(json::read_record_from_bytes<MirrorStatus>(R"({"lastError":"sideways"})").last_error,
            "sideways");
}

TEST(RestoreReportRecord, ReportShapesCountsAndRepeatedTables) {
  RestoreVerificationReport report = full_report();
  report.backup_kind.reset();
  report.tag_stats.reset();
  const std::string written = json::to_json_text(report);
  EXPECT_EQ(json::to_json_text(json::read_record_from_bytes<RestoreVerificationReport>(written)),
            written);

  // The positional form: element 2 may be null, the twenty-first may be left off.
  const json::Value tree = json::parse(written);
  std::string positional = "[";
  for (std::size_t i = 0; i < tree.members().size(); ++i) {
    if (i == 2) positional += "null,";
    positional += json::to_json_text(tree.members()[i].value) + ",";
  }
  positional.back() = ']';
  EXPECT_EQ(json::to_json_text(json::read_record_from_bytes<RestoreVerificationReport>(positional)),
            written);
  EXPECT_EQ(stored_refusal<RestoreVerificationReport>(R"([true,"s"])"),
            "invalid length 3, expected struct RestoreVerificationReport with 21 elements");

  const auto with = [&](const std::string& key, const std::string& value) {
    std::string text = written;
    const std::size_t at = text.find("\"" + key + "\":");
    const std::size_t from = at + key.size() + 3;
    const std::size_t to =
        text.find_first_of(",}", value.front() == '{' ? text.find('}', from) : from);
    return text.substr(0, from) + value + text.substr(value.front() == '{' ? to + 1 : to);
  };
  EXPECT_EQ(stored_refusal<RestoreVerificationReport>(with("durationMs", "-1")),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(stored_refusal<RestoreVerificationReport>(with("problems", "null")),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(stored_refusal<RestoreVerificationReport>(
                with("rowCounts", R"({"users":9223372036854775808})")),
            "invalid value: integer `9223372036854775808`, expected i64");
  const RestoreVerificationReport twice = json::read_record_from_bytes<RestoreVerificationReport>(
      with("rowCounts", R"({"users":1,"users":-1})"));
  EXPECT_EQ(twice.row_counts, (std::map<std::string, std::int64_t>{{"users", -1}}));
}

TEST(SecondaryDoor, NamesMatchExactlyOrNotAtAll) {
  struct Case {
    std::string_view text;
    std::optional<SecondaryDoor> door;
  };
  const Case cases[] = {
      {"export_all", SecondaryDoor::ExportAll},
      {"export_patient", SecondaryDoor::ExportPatient},
      {"restore", SecondaryDoor::Restore},
      {"delete_patient", SecondaryDoor::DeletePatient},
      {"external_tools", SecondaryDoor::ExternalTools},
      {"audit_export", SecondaryDoor::AuditExport},
      {"security_settings", SecondaryDoor::SecuritySettings},
      {"Restore", std::nullopt},
      {"restore ", std::nullopt},
      {" restore", std::nullopt},
      {"export", std::nullopt},
      {"export_all_patients", std::nullopt},
      {"", std::nullopt},
      {std::string_view("restore\0", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secondary_door_from_name(c.text), c.door) << "[" << c.text << "]";
    if (c.door) {
      EXPECT_EQ(secondary_door_name(*c.door), c.text);
      EXPECT_EQ(json::to_json_text(*c.door), "\"" + std::string(c.text) + "\"");
    }
  }
}

}  // namespace
}  // namespace keldrin::records
