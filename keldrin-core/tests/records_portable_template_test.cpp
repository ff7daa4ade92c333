#include "keldrin/core/records/portable_template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "keldrin/core/records/document_template.hpp"

namespace keldrin::records {
namespace {

template <class T>
std::string read_outcome(std::string_view text) {
  try {
    json::from_json_text<T>(text);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "ok";
}

constexpr std::string_view kDocumentEntry =
    R"({"kind":"document","name":"Befund","outputFormat":"docx","fileBase64":"UEsDBA=="})";

// kDocumentEntry with extra members spliced in before its closing brace.
std::string document_entry_with(std::string_view extra) {
  std::string text(kDocumentEntry);
  text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

const PortableDocumentTemplate& as_document(const TemplateFileEntry& entry) {
  return std::get<PortableDocumentTemplate>(entry);
}

TEST(PortableTemplateRecord, MinimalDocumentEntryReadsEmptyAndWritesWithoutTableSlots) {
  const auto entry = json::from_json_text<TemplateFileEntry>(kDocumentEntry);
  ASSERT_TRUE(std::holds_alternative<PortableDocumentTemplate>(entry));
  const auto& doc = as_document(entry);
  EXPECT_EQ(doc.name, "Befund");
  EXPECT_TRUE(doc.image_slots.empty());
  EXPECT_FALSE(doc.table_slots);
  EXPECT_TRUE(doc.custom_fields.empty());
  EXPECT_EQ(json::to_json_text(doc),
            R"({"name":"Befund","outputFormat":"docx","imageSlots":[],"customFields":[],)"
            R"("fileBase64":"UEsDBA=="})");
  // The exchange file form: pretty, two-space indent, `kind` first.
  EXPECT_EQ(json::to_json_text(entry, /*pretty=*/true),
            "{\n"
            "  \"kind\": \"document\",\n"
            "  \"name\": \"Befund\",\n"
            "  \"outputFormat\": \"docx\",\n"
            "  \"imageSlots\": [],\n"
            "  \"customFields\": [],\n"
            "  \"fileBase64\": \"UEsDBA==\"\n"
            "}");
}

TEST(PortableTemplateRecord, TableSlotsAreWrittenOnlyWhenTheyHoldASlot) {
  struct Case {
    const char* extra;
    bool has_value;
    const char* written_table_slots;  // nullptr: key left out
  };
  const Case cases[] = {
      {R"("tableSlots":null)", false, nullptr},
      {R"("tableSlots":[])", true, nullptr},
      {R"("tableSlots":[{"tag":"kd-table-1","source":"last"}])", true,
       R"("tableSlots":[{"tag":"kd-table-1","source":"last","caption":"","tagPath":null}])"},
  };
  for (const auto& c : cases) {
    const auto doc =
        as_document(json::from_json_text<TemplateFileEntry>(document_entry_with(c.extra)));
    EXPECT_EQ(doc.table_slots.has_value(), c.has_value) << c.extra;
    const std::string written = json::to_json_text(doc);
    if (c.written_table_slots == nullptr) {
      EXPECT_EQ(written.find("tableSlots"), std::string::npos) << written;
      EXPECT_FALSE(json::from_json_text<PortableDocumentTemplate>(written).table_slots);
    } else {
      EXPECT_NE(written.find(c.written_table_slots), std::string::npos) << written;
    }
  }
}

TEST(PortableTemplateRecord, EntryReadingFailuresNameTheirCause) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {document_entry_with(R"("imageSlots":null)"), "invalid type: null, expected a sequence"},
      {document_entry_with(R"("customFields":null)"), "invalid type: null, expected a sequence"},
      {document_entry_with(R"("notes":"x")"),
       "unknown field `notes`, expected one of `name`, `outputFormat`, `imageSlots`, "
       "`tableSlots`, `customFields`, `fileBase64`"},
      {document_entry_with(R"("Name":"x")"),
       "unknown field `Name`, expected one of `name`, `outputFormat`, `imageSlots`, "
       "`tableSlots`, `customFields`, `fileBase64`"},
      {document_entry_with(R"("name":"again")"), "duplicate field `name`"},
      {document_entry_with(R"("imageSlots":[{"tag":"a","source":"last","tagPath":)"
                           R"({"rootId":"r","names":["x"],"id":"n1"}}])"),
       "unknown field `id`, expected `rootId` or `names`"},
      {document_entry_with(
           R"("imageSlots":[{"tag":"a","source":"last","requiredRatioW":4294967296}])"),
       "invalid value: integer `4294967296`, expected u32"},
      {document_entry_with(R"("imageSlots":[{"tag":"a","source":"last","requiredRatioH":-1}])"),
       "invalid value: integer `-1`, expected u32"},
      {document_entry_with(R"("imageSlots":[{"tag":"a","source":"last","requiredRatioW":4.0}])"),
       "invalid type: floating point `4.0`, expected u32"},
      // A caption may be left out (empty) but, when given, must be a text.
      {document_entry_with(R"("imageSlots":[{"tag":"a","source":"last","caption":null}])"),
       "invalid type: null, expected a string"},
      {document_entry_with(R"("tableSlots":[{"tag":"kd-table-1","source":"last","caption":null}])"),
       "invalid type: null, expected a string"},
      {document_entry_with(R"("customFields":[{"scope":"patient","label":"Kasse"}])"),
       "missing field `token`"},
      {document_entry_with(
           R"("tableSlots":[{"tag":"kd-table-1","source":"last","tagNodeId":"n"}])"),
       "unknown field `tagNodeId`, expected one of `tag`, `source`, `caption`, `tagPath`"},
      {document_entry_with(R"("imageSlots":[["a","last","",1,1,["r",["x"],"extra"]]])"),
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind":"screenshot","template":{"name":"N","background":"#ffffff",)"
       R"("textColor":"#000000","logoPosition":"topLeft"}})",
       "missing field `id`"},
      {R"({"kind":"screenshot","template":{"id":"tpl:1","name":"N","background":"#ffffff",)"
       R"("textColor":"#000000","logoPosition":"topLeft","textBoxes":[{"text":"t","x":0,)"
       R"("y":0,"rotation":0,"fontSize":0.1,"fontFamily":"sans","color":"#000000",)"
       R"("background":"#ffffff"}]}})",
       "missing field `id`"},
      {R"({"kind":"screenshot"})", "missing field `template`"},
      {R"({"kind":"screenshot","template":null})",
       "invalid type: null, expected struct ScreenshotTemplate"},
      {R"({"name":"Befund","outputFormat":"docx","fileBase64":""})", "missing field `kind`"},
      {R"({"kind":"document","kind":"document","name":"B","outputFormat":"docx","fileBase64":""})",
       "duplicate field `kind`"},
      {R"({"kind":"letter","name":"B"})",
       "unknown variant `letter`, expected `document` or `screenshot`"},
      {R"({"kind":1,"name":"B"})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["document","B","docx",[],null,[],""])",
       "invalid type: sequence, expected internally tagged enum TemplateFileEntry"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<TemplateFileEntry>(c.input), c.message) << c.input;
  }
}

TEST(PortableTemplateRecord, PositionalFormsAndTheirLengths) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {read_outcome<PortableDocumentTemplate>, R"(["B","docx",[]])",
       "invalid length 5, expected struct PortableDocumentTemplate with 6 elements"},
      {read_outcome<PortableDocumentTemplate>, R"(["B","docx",[],null,[],"UEs="])", "ok"},
      {read_outcome<PortableDocumentTemplate>, R"(["B","docx",[],null,[],"UEs=",1])",
       "invalid length 7, expected 6 elements in sequence"},
      {read_outcome<PortableImageSlot>, R"(["a"])",
       "invalid length 1, expected struct PortableImageSlot with 6 elements"},
      {read_outcome<PortableTableSlot>, R"(["kd-table-1","last","c",null,"x"])",
       "invalid length 5, expected 4 elements in sequence"},
      {read_outcome<PortableScreenshotTemplate>, "[]",
       "invalid length 0, expected struct PortableScreenshotTemplate with 4 elements"},
      {read_outcome<PortableCustomField>, R"(["patient","Kasse"])",
       "invalid length 2, expected struct PortableCustomField with 3 elements"},
      {read_outcome<TagPath>, R"(["r"])",
       "invalid length 1, expected struct TagPath with 2 elements"},
      {read_outcome<DocumentTemplate>, R"(["t1","B","docx",{}])",
       "invalid length 4, expected struct DocumentTemplate with 6 elements"},
      {read_outcome<DocumentTemplate>, R"(["t1","B","docx",[],3])", "ok"},
      {read_outcome<TemplateConfig>, "[]", "ok"},
      {read_outcome<TemplateConfig>, R"([[],null,{},1])",
       "invalid length 4, expected fewer elements in array"},
      {read_outcome<ImageSlot>, R"(["a"])",
       "invalid length 1, expected struct ImageSlot with 6 elements"},
      {read_outcome<TableSlot>, R"(["kd-table-1","last"])",
       "invalid length 2, expected struct TableSlot with 4 elements"},
      {read_outcome<TableSlot>, R"(["kd-table-1","last","n1"])", "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.message) << c.input;
  }

  const auto slot = json::from_json_text<PortableImageSlot>(R"(["a","initial"])");
  EXPECT_EQ(slot.caption, "");
  EXPECT_FALSE(slot.required_ratio_w);
  EXPECT_FALSE(slot.required_ratio_h);
  EXPECT_FALSE(slot.tag_path);
}

TEST(PortableTemplateRecord, PictureSlotDefaultsAndUnsignedRange) {
  const auto slot = json::from_json_text<PortableImageSlot>(R"({"tag":"a","source":"last"})");
  EXPECT_EQ(slot.caption, "");
  EXPECT_FALSE(slot.tag_path);
  EXPECT_EQ(json::to_json_text(slot),
            R"({"tag":"a","source":"last","caption":"","requiredRatioW":null,)"
            R"("requiredRatioH":null,"tagPath":null})");
  const auto widest = json::from_json_text<PortableImageSlot>(
      R"({"tag":"a","source":"last","requiredRatioW":4294967295,"requiredRatioH":0})");
  EXPECT_EQ(widest.required_ratio_w, 4294967295u);
  EXPECT_EQ(widest.required_ratio_h, 0u);
  // The reader does not count names; the import checks refuse an empty path.
  const auto path = json::from_json_text<TagPath>(R"({"rootId":"r","names":[]})");
  EXPECT_TRUE(path.names.empty());
}

TEST(DocumentTemplateRecord, StoredFormSkipsUnknownKeysAndWritesItsOwnShape) {
  // An empty object is a configuration; it is written with only its picture slots.
  const auto empty = json::from_json_text<TemplateConfig>(R"({"future":[1,{"a":2}]})");
  EXPECT_TRUE(empty.image_slots.empty());
  EXPECT_FALSE(empty.table_slots);
  EXPECT_FALSE(empty.custom_field_aliases);
  EXPECT_EQ(json::to_json_text(empty), R"({"imageSlots":[]})");

  const auto config = json::from_json_text<TemplateConfig>(
      R"({"imageSlots":[{"tag":"a","source":"last","caption":"c"}],"tableSlots":[],)"
      R"("customFieldAliases":{"b":"2","a":"1","B":"0"}})");
  ASSERT_TRUE(config.table_slots);
  EXPECT_EQ(json::to_json_text(config),
            R"({"imageSlots":[{"tag":"a","source":"last","tagNodeId":null,"caption":"c",)"
            R"("requiredRatioW":null,"requiredRatioH":null}],"tableSlots":[],)"
            R"("customFieldAliases":{"B":"0","a":"1","b":"2"}})");

  const auto tpl = json::from_json_text<DocumentTemplate>(
      R"({"id":"t1","notes":"x","name":"B","outputFormat":"odt","config":{},"version":-1})");
  EXPECT_EQ(tpl.version, -1);
  EXPECT_FALSE(tpl.file_sha256);
  EXPECT_EQ(
      json::to_json_text(tpl),
      R"({"id":"t1","name":"B","outputFormat":"odt","config":{"imageSlots":[]},"version":-1})");

  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {read_outcome<DocumentTemplate>,
       R"({"id":"t1","name":"B","outputFormat":"odt","config":{},"version":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {read_outcome<DocumentTemplate>, R"({"id":"t1","name":"B","outputFormat":"odt","version":1})",
       "missing field `config`"},
      {read_outcome<TableSlot>, R"({"tag":"kd-table-1","source":"last"})",
       "missing field `tagNodeId`"},
      {read_outcome<ImageSlot>, R"({"tag":"a","source":"last"})", "ok"},
      {read_outcome<TemplateConfig>, R"({"imageSlots":null})",
       "invalid type: null, expected a sequence"},
      {read_outcome<TemplateConfig>, R"({"tableSlots":null,"customFieldAliases":null})", "ok"},
      {read_outcome<TemplateConfig>, R"({"customFieldAliases":{"a":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.message) << c.input;
  }
}

TEST(PortableTemplateRecord, FullEntriesReadBackToTheSameRecordsAndBytes) {
  PortableDocumentTemplate doc;
  doc.name = "Kieferorthopädischer \"Befund\"";
  doc.output_format = "docx";
  doc.image_slots = {
      {"img1", "manualPick", "Datum cf_field_x", 4, 3, TagPath{"root", {"Röntgen", "OPG"}}},
      {"img2", "last", "", std::nullopt, std::nullopt, std::nullopt}};
  doc.table_slots =
      std::vector<PortableTableSlot>{{"kd-table-1", "initial", "t", TagPath{"r", {}}}};
  doc.custom_fields = {{"patient", "Kasse", "cf_field_0123"}};
  doc.file_base64 = "UEsDBBQ=";

  PortableScreenshotTemplate shot;
  shot.screenshot_template.id = "tpl:1";
  shot.screenshot_template.name = "Vergleich";
  shot.screenshot_template.background = "#ffffff";
  shot.screenshot_template.text_color = "#000000";
  shot.screenshot_template.logo_position = "bottomLeft";
  shot.screenshot_template.cells = std::vector<ScreenshotCell>{};
  shot.background_base64 = "/9j/4A==";
  shot.background_mime = "image/jpeg";

  for (const TemplateFileEntry& entry : {TemplateFileEntry{doc}, TemplateFileEntry{shot}}) {
    for (bool pretty : {false, true}) {
      const std::string written = json::to_json_text(entry, pretty);
      const auto back = json::from_json_text<TemplateFileEntry>(written);
      EXPECT_EQ(back, entry) << written;
      EXPECT_EQ(json::to_json_text(back, pretty), written);
    }
  }
  EXPECT_EQ(json::to_json_text(TemplateFileEntry{shot}).substr(0, 35),
            R"({"kind":"screenshot","template":{"i)");
  EXPECT_EQ(template_entry_kind(TemplateFileEntry{shot}), "screenshot");
  EXPECT_EQ(template_entry_kind(TemplateFileEntry{doc}), "document");

  // Entries may carry `kind` anywhere; the record sees the other members only.
  const auto moved = json::from_json_text<TemplateFileEntry>(
      R"({"name":"B","outputFormat":"docx","kind":"document","fileBase64":"x"})");
  EXPECT_EQ(as_document(moved).file_base64, "x");
}

TEST(PortableTemplateRecord, TextInputFailuresCarryTheirPosition) {
  try {
    json::from_json_text<TemplateFileEntry>(
        "{\n  \"kind\": \"document\",\n  \"name\": \"B\",\n  \"extra\": 1\n}");
    FAIL() << "unknown key accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(e.message(),
              "unknown field `extra`, expected one of `name`, `outputFormat`, `imageSlots`, "
              "`tableSlots`, `customFields`, `fileBase64` at line 4 column 9");
  }
}

}  // namespace
}  // namespace keldrin::records
