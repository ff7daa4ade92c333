#include "keldrin/core/templates/template_exchange_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/util/record.hpp"
#include "outcome.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::outcome;
using records::PortableDocumentTemplate;
using records::PortableScreenshotTemplate;
using records::TemplateFileEntry;

constexpr char kToken[] = "cf_field_0123abcd-0123-4567-89ab-0123456789ab";

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

PortableDocumentTemplate document(std::string name = "Letter", std::string format = "docx") {
  PortableDocumentTemplate d;
  d.name = std::move(name);
  d.output_format = std::move(format);
  d.image_slots.push_back(
      {"photo", "last", "Front", 4, 3, records::TagPath{"root-1", {"Photos", "Front"}}});
  d.custom_fields.push_back({"patient", "Allergies", kToken});
  d.file_base64 = "UEsDBA==";
  return d;
}

PortableScreenshotTemplate screenshot(bool with_background = false) {
  PortableScreenshotTemplate s;
  s.screenshot_template.name = "Before/after";
  s.screenshot_template.background = "#000000";
  s.screenshot_template.text_color = "#ffffff";
  s.screenshot_template.logo_position = "topLeft";
  if (with_background) {
    s.screenshot_template.background_image = records::ScreenshotBackgroundImage{"", 0, 0, 1, 1};
    s.background_base64 = "iVBORw==";
    s.background_mime = "image/png";
  }
  return s;
}

std::string entry_json(const TemplateFileEntry& e) { return json::to_json_text(e); }

std::string file_with(const std::vector<std::string>& entries, std::string version = "1",
                      std::string extra = "") {
  std::string text =
      "{\"kind\":\"keldrin-templates\",\"schemaVersion\":" + version + extra + ",\"templates\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
  return text + "]}";
}

std::string file_outcome(const std::string& text) {
  return outcome([&] { decode_templates_file(bytes_of(text)); });
}

TEST(TemplateExchangeFile, WrittenFileIsPrettyAndReadsBackTheSameEntries) {
  PortableDocumentTemplate with_table = document("Report", "odt");
  with_table.table_slots =
      std::vector<records::PortableTableSlot>{{"kd-table-1", "last", "Rows", std::nullopt}};
  const std::vector<TemplateFileEntry> entries{document(), with_table, screenshot(true)};
  const std::vector<std::uint8_t> bytes = encode_templates_file(entries);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.starts_with(
      "{\n  \"kind\": \"keldrin-templates\",\n  \"schemaVersion\": 2,\n  \"exportedAt\": \""))
      << text.substr(0, 120);
  EXPECT_EQ(text.back(), '}');
  const ParsedTemplateFile parsed = decode_templates_file(bytes);
  EXPECT_EQ(parsed.exported_at.size(), 24u);
  EXPECT_NE(text.find(parsed.exported_at), std::string::npos);
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_EQ(std::get<PortableDocumentTemplate>(parsed.entries[0].outcome), document());
  EXPECT_EQ(std::get<PortableDocumentTemplate>(parsed.entries[1].outcome), with_table);
  EXPECT_EQ(std::get<PortableScreenshotTemplate>(parsed.entries[2].outcome), screenshot(true));
  EXPECT_EQ(template_entry_summaries(parsed.entries),
            (std::vector<TemplateEntrySummary>{{"Letter", false, "docx"},
                                               {"Report", false, "odt"},
                                               {"Before/after", true, std::nullopt}}));
  // Without table slots the file is version 1.
  const std::vector<std::uint8_t> plain = encode_templates_file({document()});
  EXPECT_NE(std::string(plain.begin(), plain.end()).find("\"schemaVersion\": 1,"),
            std::string::npos);
}

TEST(TemplateExchangeFile, RefusesFilesItCannotRecogniseWithTheirMessage) {
  const std::string good = entry_json(document());
  const std::string not_file = "ValidationError: not a Keldrin template file";
  std::vector<std::string> many(533, good);
  std::vector<std::string> one_bad_kind(531, good);
  one_bad_kind.push_back("{\"kind\":\"library\",\"name\":\"x\"}");
  struct Case {
    std::string text, expected;
  };
  const std::vector<Case> cases = {
      {file_with({good}), "ok"},
      {file_with({good}, "2"), "ok"},
      {file_with({good}, "3"),
       "ValidationError: This template file was written by a newer Keldrin version."},
      {file_with({good}, "0"), not_file},
      {file_with({good}, "-1"), not_file},
      {file_with({good}, "1.0"), not_file},
      {file_with({good}, "1", ",\"exportedAt\":\"2025-03-07T14:05:09.042Z\""), "ok"},
      {file_with({good}, "1", ",\"extra\":null"), not_file},
      {file_with({good}, "1", ",\"schemaVersion\":1"), not_file},
      {file_with({good}) + "x", not_file},
      {file_with({good}) + " \n", "ok"},
      {"{\"kind\":\"other\",\"schemaVersion\":1,\"templates\":[" + good + "]}", not_file},
      {"[]", not_file},
      {file_with({}), "ValidationError: a template file holds 1 to 532 templates"},
      {file_with(many), "ValidationError: a template file holds 1 to 532 templates"},
      {file_with(one_bad_kind), not_file},
      {file_with({"{\"name\":\"no kind\"}"}), not_file},
  };
  for (const Case& c : cases) EXPECT_EQ(file_outcome(c.text), c.expected) << c.text.substr(0, 200);
}

TEST(TemplateExchangeFile, SizeLimitIsExactly64MiB) {
  std::string text = file_with({entry_json(document())});
  std::string at_limit = text + std::string(kMaxExchangeFileBytes - text.size(), ' ');
  EXPECT_EQ(file_outcome(at_limit), "ok");
  at_limit.push_back(' ');
  EXPECT_EQ(file_outcome(at_limit), "ValidationError: the template file is larger than 64 MB");
}

TEST(TemplateExchangeFile, DamagedOrOversizedEntriesAreSetAsideByThemselves) {
  const auto with = [](auto change) {
    PortableDocumentTemplate d = document();
    change(d);
    return entry_json(d);
  };
  const auto table = [](std::string tag) {
    return [tag](PortableDocumentTemplate& d) {
      d.table_slots = std::vector<records::PortableTableSlot>{{tag, "last", "", std::nullopt}};
    };
  };
  std::string extra_member = entry_json(document());
  extra_member.insert(extra_member.size() - 1, ",\"extra\":1");
  std::string unknown_in_template = entry_json(screenshot());
  unknown_in_template.replace(unknown_in_template.find("\"name\""), 6, "\"futureKey\":1,\"name\"");
  PortableScreenshotTemplate mime_without_picture = screenshot();
  mime_without_picture.background_mime = "image/png";
  mime_without_picture.background_base64 = "iVBORw==";
  PortableScreenshotTemplate big_background = screenshot(true);
  big_background.background_base64 = std::string(kMaxExchangeBackgroundBase64, 'A');
  PortableScreenshotTemplate gif_background = screenshot(true);
  gif_background.background_mime = "image/gif";

  struct Case {
    std::string entry;
    std::string expected;  // "ok", "damaged" or "tooLarge"
  };
  const std::vector<Case> cases = {
      {with(table("kd-table-9999")), "ok"},
      {with(table("kd-table-0")), "damaged"},
      {with(table("kd-table-01")), "damaged"},
      {with(table("kd-table-10000")), "damaged"},
      {with(table("photo")), "damaged"},
      {with([](PortableDocumentTemplate& d) {
         d.output_format = "pptx";
         d.table_slots =
             std::vector<records::PortableTableSlot>{{"kd-table-1", "last", "", std::nullopt}};
       }),
       "damaged"},
      {with([](PortableDocumentTemplate& d) { d.output_format = "DOCX"; }), "damaged"},
      {with([](PortableDocumentTemplate& d) { d.image_slots.resize(257, d.image_slots[0]); }),
       "damaged"},
      {with([](PortableDocumentTemplate& d) { d.image_slots[0].tag_path->names.clear(); }),
       "damaged"},
      {with([](PortableDocumentTemplate& d) {
         d.image_slots[0].tag_path->root_id = std::string(129, 'r');
       }),
       "damaged"},
      {with([](PortableDocumentTemplate& d) {
         d.custom_fields[0].token = "cf_field_0123ABCD-0123-4567-89ab-0123456789ab";
       }),
       "damaged"},
      {with([](PortableDocumentTemplate& d) { d.custom_fields[0].scope = "library"; }), "damaged"},
      {with([](PortableDocumentTemplate& d) { d.custom_fields[0].label = " "; }), "damaged"},
      {with([](PortableDocumentTemplate& d) {
         d.file_base64 = std::string(kMaxExchangeFileBase64 - 1, 'A');
       }),
       "ok"},
      {with([](PortableDocumentTemplate& d) {
         d.file_base64 = std::string(kMaxExchangeFileBase64, 'A');
       }),
       "tooLarge"},
      // Malformed and too large: the first failing check decides.
      {with([](PortableDocumentTemplate& d) {
         d.output_format = "pdf";
         d.file_base64 = std::string(kMaxExchangeFileBase64, 'A');
       }),
       "damaged"},
      {extra_member, "damaged"},
      {entry_json(screenshot()), "ok"},
      {unknown_in_template, "damaged"},
      {entry_json(mime_without_picture), "damaged"},
      {entry_json(gif_background), "damaged"},
      {entry_json(big_background), "tooLarge"},
  };
  // Each case beside a good entry, which stays usable: a bad entry spoils only itself.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ParsedTemplateFile parsed =
        decode_templates_file(bytes_of(file_with({cases[i].entry, entry_json(document("Good"))})));
    ASSERT_EQ(parsed.entries.size(), 2u);
    const auto& result = parsed.entries[0].outcome;
    std::string got = "ok";
    if (const auto* skipped = std::get_if<SkippedEntry>(&result)) {
      got = *skipped == SkippedEntry::Damaged ? "damaged" : "tooLarge";
    }
    EXPECT_EQ(got, cases[i].expected) << "case " << i;
    EXPECT_FALSE(parsed.entries[0].name.empty()) << "case " << i;
    EXPECT_TRUE(std::holds_alternative<PortableDocumentTemplate>(parsed.entries[1].outcome))
        << "case " << i;
  }
}

TEST(TemplateExchangeFile, DisplayNameIsCutOnACharacterBoundary) {
  std::string name = std::string(1023, 'a') + "\xC3\xA4" + "tail";
  std::string entry = entry_json(document(name));
  entry.insert(entry.size() - 1, ",\"extra\":1");  // damaged entries keep their name too
  const ParsedTemplateFile parsed = decode_templates_file(bytes_of(file_with({entry})));
  EXPECT_EQ(parsed.entries[0].name, std::string(1023, 'a'));
  EXPECT_TRUE(std::holds_alternative<SkippedEntry>(parsed.entries[0].outcome));
}

TEST(TemplateExchangeFile, WritingRefusesCountsAndSizesBeyondTheLimits) {
  EXPECT_EQ(outcome([] { encode_templates_file({}); }),
            "ValidationError: choose 1 to 532 templates to export");
  EXPECT_EQ(outcome([] { encode_templates_file(std::vector<TemplateFileEntry>(533, document())); }),
            "ValidationError: choose 1 to 532 templates to export");

  PortableDocumentTemplate big = document();
  big.file_base64 = std::string(30'000'000, 'A');
  std::uint64_t total = 0;
  measure_template_entry(big, total);
  EXPECT_GT(total, 30'000'000u);
  measure_template_entry(big, total);
  const std::uint64_t before = total;
  EXPECT_EQ(outcome([&] { measure_template_entry(big, total); }),
            "ValidationError: the selected templates are larger than 64 MB together; export fewer "
            "at a time");
  EXPECT_EQ(total, before);
  EXPECT_EQ(outcome([&] {
              encode_templates_file({big, big, big});
            }),
            "ValidationError: the selected templates are larger than 64 MB together; export fewer "
            "at a time");

  // Compact sizes fit, but the pretty layout's indentation passes the limit.
  PortableDocumentTemplate slots = document();
  slots.file_base64.clear();
  slots.image_slots.assign(
      256, {std::string(200, 't'), "manualPick", std::string(500, 'c'), std::nullopt, std::nullopt,
            records::TagPath{"r", std::vector<std::string>(64, std::string(200, 'n'))}});
  std::uint64_t without_file = 0;
  measure_template_entry(slots, without_file);
  slots.file_base64 = std::string(kMaxExchangeFileBytes - without_file - 1000, 'A');
  std::uint64_t compact = 0;
  measure_template_entry(slots, compact);
  ASSERT_LE(compact, kMaxExchangeFileBytes);
  EXPECT_EQ(outcome([&] { encode_templates_file({slots}); }),
            "ValidationError: the selected templates are larger than 64 MB together; export fewer "
            "at a time");
}

TEST(TemplateExchangeRecords, HeaderSkipsWhatTheWholeFileRefuses) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string input;
    std::string header;   // read as the header: "kind/version" or the message
    std::string entries;  // read whole: the entry count or the message
  };
  const Case cases[] = {
      {R"({"kind":"keldrin-templates","schemaVersion":2,"exportedAt":"t","templates":[1,"a",{}]})",
       "keldrin-templates/2", "3"},
      {R"({"kind":"k","schemaVersion":1,"templates":[],"note":"x"})", "k/1",
       "unknown field `note`, expected one of `kind`, `schemaVersion`, `exportedAt`, `templates`"},
      {R"({"kind":"k","schemaVersion":1,"templates":[)" + deep + "]}", "k/1",
       "recursion limit exceeded"},
      {R"({"kind":"k","schemaVersion":1,"templates":[],"exportedAt":null})", "k/1",
       "invalid type: null, expected a string"},
      {R"({"kind":"k","templates":[]})", "missing field `schemaVersion`",
       "missing field `schemaVersion`"},
      {R"({"kind":"k","schemaVersion":-0,"templates":[]})",
       "invalid type: floating point `-0.0`, expected i64",
       "invalid type: floating point `-0.0`, expected i64"},
      {R"({"kind":"k","schemaVersion":9223372036854775808,"templates":[]})",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["k"])", "invalid length 1, expected struct EnvelopeHeader with 2 elements",
       "invalid length 1, expected struct RawTemplateFile with 4 elements"},
      {R"(["k",1,"t"])", "trailing characters",
       "invalid length 3, expected struct RawTemplateFile with 4 elements"},
      {R"({"kind":"k","kind":"k","schemaVersion":1,"templates":[]})", "duplicate field `kind`",
       "duplicate field `kind`"},
  };
  for (const Case& c : cases) {
    std::string header;
    std::string entries;
    try {
      const ExchangeFileHeader h = read_exchange_file_header(c.input);
      header = h.kind + "/" + std::to_string(h.schema_version);
    } catch (const json::ReadError& e) {
      header = e.bare_message();
    }
    try {
      entries = std::to_string(count_exchange_file_entries(c.input));
    } catch (const json::ReadError& e) {
      entries = e.bare_message();
    }
    EXPECT_EQ(header, c.header) << c.input;
    EXPECT_EQ(entries, c.entries) << c.input;
  }
}

}  // namespace
}  // namespace keldrin::templates
