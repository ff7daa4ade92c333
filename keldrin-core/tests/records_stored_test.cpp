#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/records/annotation_object.hpp"
#include "keldrin/core/records/cephalo_settings.hpp"
#include "keldrin/core/records/client_profile.hpp"
#include "keldrin/core/records/crop_ratio_preset.hpp"
#include "keldrin/core/records/model_group.hpp"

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

constexpr std::string_view kComponent =
    R"({"symbolId":"bracket","material":"metal","cx":1,"cy":2,"width":3,"height":4,)"
    R"("angle":0,"z":1})";

std::string component_with(std::string_view extra) {
  std::string text(kComponent);
  text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

TEST(StoredRecords, ReadingFailuresNameTheirCause) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {read_outcome<std::vector<ModelGroupMember>>,
       R"([{"documentId":"d","name":"n","parts":[],"colour":"red"}])",
       "unknown field `colour`, expected one of `documentId`, `name`, `sourceSha256`, "
       "`componentAlgorithm`, `parts`"},
      {read_outcome<ModelGroupMember>, R"({"documentId":"d","name":"n"})", "missing field `parts`"},
      {read_outcome<ModelGroupMember>, R"({"documentId":"d","name":"n","parts":null})",
       "invalid type: null, expected a sequence"},
      {read_outcome<ModelGroupPart>, R"({"id":"p","name":"n","components":[],"colour":1})",
       "unknown field `colour`, expected one of `id`, `name`, `components`"},
      {read_outcome<ModelGroupPart>, R"({"id":"p","name":"n","components":[-1]})",
       "invalid value: integer `-1`, expected u32"},
      {read_outcome<ModelGroupPart>, R"({"id":"p","name":"n","components":[4294967296]})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_outcome<ModelGroupPart>, R"({"id":"p","name":"n","components":[1,2.0]})",
       "invalid type: floating point `2.0`, expected u32"},
      {read_outcome<ModelGroupMember>, R"(["d","n",null,null])",
       "invalid length 4, expected struct ModelGroupMember with 5 elements"},
      // An array must reach sourceSha256 even though an object may leave it out.
      {read_outcome<ModelGroupMember>, R"(["d","n"])",
       "invalid length 2, expected struct ModelGroupMember with 5 elements"},
      {read_outcome<ModelGroupPart>, R"(["p","n"])",
       "invalid length 2, expected struct ModelGroupPart with 3 elements"},
      // `color` is defaulted: a short array passes it and fails at the required `cx`.
      {read_outcome<AnnotationObjectComponent>, R"(["bracket","metal"])",
       "invalid length 3, expected struct AnnotationObjectComponent with 13 elements"},
      {read_outcome<AnnotationObjectComponent>, R"(["bracket","metal",null,1,2,3,4,0])",
       "invalid length 8, expected struct AnnotationObjectComponent with 13 elements"},
      {read_outcome<AnnotationObjectComponent>, component_with(R"("hollow":"yes")"),
       R"(invalid type: string "yes", expected a boolean)"},
      {read_outcome<AnnotationObjectComponent>, component_with(R"("cx":null)"),
       "duplicate field `cx`"},
      {read_outcome<AnnotationObject>, R"({"id":"custom:1","name":"n","width":10})",
       "missing field `components`"},
      {read_outcome<AnnotationObject>, R"(["custom:1","n",10])",
       "invalid length 3, expected struct AnnotationObject with 4 elements"},
      {read_outcome<AnnotationObjectCollection>, R"({"objects":[]})",
       "missing field `schemaVersion`"},
      {read_outcome<AnnotationObjectCollection>, R"({"schemaVersion":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {read_outcome<AnnotationObjectCollection>, "[]",
       "invalid length 0, expected struct AnnotationObjectCollection with 2 elements"},
      {read_outcome<CephaloSettings>, R"({"autoPullOnFocus":null})",
       "invalid type: null, expected a boolean"},
      {read_outcome<CephaloSettings>, R"({"importRules":[{"pattern":null}]})",
       "invalid type: null, expected a string"},
      {read_outcome<ClientProfile>,
       R"({"id":"c","label":"Praxis","certFingerprint":null,"host":"h"})",
       "invalid type: null, expected a string"},
      {read_outcome<ClientProfile>, R"(["c","Praxis"])",
       "invalid length 2, expected struct ClientProfile with 4 elements"},
      {read_outcome<std::vector<CropRatioPreset>>, R"([{"id":"a","label":"4:3","w":4,"h":3}])",
       "missing field `showInCrop`"},
      {read_outcome<CropRatioPreset>, R"({"id":"a","label":"4:3","w":4.5,"h":3,"showInCrop":true})",
       "invalid type: floating point `4.5`, expected u32"},
      {read_outcome<CropRatioPreset>, R"(["a","4:3",4,3])",
       "invalid length 4, expected struct CropRatioPreset with 5 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.message) << c.input;
  }
}

TEST(StoredRecords, ModelGroupMemberWritesSourceDigestAlwaysAndAlgorithmOnlyWhenKnown) {
  const auto members = json::from_json_text<std::vector<ModelGroupMember>>(
      R"([{"documentId":"d1","name":"OK","parts":[]},)"
      R"({"documentId":"d2","name":"UK","sourceSha256":"ab","componentAlgorithm":"cc-v1",)"
      R"("parts":[{"id":"p1","name":"Zahn 11","components":[0,4294967295]}]}])");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_FALSE(members[0].source_sha256);
  EXPECT_FALSE(members[0].component_algorithm);
  EXPECT_TRUE(members[0].parts.empty());
  EXPECT_EQ(members[1].parts.at(0).components, (std::vector<std::uint32_t>{0, 4294967295u}));
  const std::string written = json::to_json_text(members);
  EXPECT_EQ(written,
            R"([{"documentId":"d1","name":"OK","sourceSha256":null,"parts":[]},)"
            R"({"documentId":"d2","name":"UK","sourceSha256":"ab","componentAlgorithm":"cc-v1",)"
            R"("parts":[{"id":"p1","name":"Zahn 11","components":[0,4294967295]}]}])");
  EXPECT_EQ(json::to_json_text(json::from_json_text<std::vector<ModelGroupMember>>(written)),
            written);
  // Positional: all five places, sourceSha256 may hold null.
  const auto positional = json::from_json_text<ModelGroupMember>(R"(["d","n",null,null,[]])");
  EXPECT_FALSE(positional.source_sha256);
}

TEST(StoredRecords, ModelGroupMemberTextIsTakenWholeOrRefused) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const std::string member = R"({"documentId":"d","name":"n","parts":[]})";
  const Case cases[] = {
      {"[]", true},
      {"[] \t\r\n", true},
      {"[] x", false},
      {"[" + member + "]", true},
      {R"([{"documentI\u0064":"d","name":"n","parts":[]}])", true},
      {R"([{"DocumentId":"d","name":"n","parts":[]}])", false},
      {R"([{"documentId":"d","name":"n","sourceSha256":null,"sourceSha256":"a","parts":[]}])",
       false},
      {R"([{"documentId":"d","name":"n","sourceSha256":null,"componentAlgorithm":null,"parts":[]}])",
       true},
      {R"([{"documentId":null,"name":"n","parts":[]}])", false},
      {R"([{"documentId":"d","name":"n","parts":[{"id":"p","name":"q","components":[0,4294967295]}]}])",
       true},
      {R"([{"documentId":"d","name":"n","parts":[{"id":"p","name":"q","components":[1e2]}]}])",
       false},
      {R"([{"documentId":"d","name":"n","parts":[{"id":"p","name":"q"}]}])", false},
      {R"([["d","n",null,null,[["p","q",[3]]]]])", true},
      {R"([["d","n",null,null,[],"extra"]])", false},
      {R"([["d","n",null,null,[["p","q",[3],4]]]])", false},
      {"[" + member + R"(,"not a member"])", false},
      {"[" + member + R"(,{"documentId":"d","name":"n","parts":[],"x":1}])", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_outcome<std::vector<ModelGroupMember>>(c.text) == "ok", c.accepted) << c.text;
  }
}

TEST(StoredRecords, DrawingComponentLeavesOutOptionalMembersWithoutValue) {
  struct Case {
    std::string input;
    const char* written;
  };
  const std::string eight =
      R"({"symbolId":"bracket","material":"metal","cx":1.0,"cy":2.0,"width":3.0,"height":4.0,)"
      R"("angle":0.0,"z":1.0)";
  const Case cases[] = {
      {std::string(kComponent), "}"},
      {component_with(R"("hollow":null,"color":null,"d":null,"opacity":null,"strokeWidth":null)"),
       "}"},
      {component_with(R"("colour":"#ff0000","opacity":0.5)"), R"(,"opacity":0.5})"},
      {component_with(R"("hollow":false,"strokeWidth":1)"),
       R"(,"strokeWidth":1.0,"hollow":false})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_json_text(json::from_json_text<AnnotationObjectComponent>(c.input)),
              eight + c.written)
        << c.input;
  }
  const auto bare = json::from_json_text<AnnotationObjectComponent>(kComponent);
  EXPECT_FALSE(bare.color);
  EXPECT_FALSE(bare.d);
  EXPECT_FALSE(bare.opacity);
  EXPECT_FALSE(bare.stroke_width);
  EXPECT_FALSE(bare.hollow);

  AnnotationObjectComponent drawn = bare;
  drawn.symbol_id = "path";
  drawn.color = "#aabbcc";
  drawn.d = "M0 0L1 1Z";
  drawn.opacity = 1;
  drawn.stroke_width = 0.25;
  drawn.hollow = true;
  const std::string written = json::to_json_text(drawn);
  EXPECT_EQ(written,
            R"({"symbolId":"path","material":"metal","color":"#aabbcc","cx":1.0,"cy":2.0,)"
            R"("width":3.0,"height":4.0,"angle":0.0,"z":1.0,"d":"M0 0L1 1Z","opacity":1.0,)"
            R"("strokeWidth":0.25,"hollow":true})");
  EXPECT_EQ(json::from_json_text<AnnotationObjectComponent>(written), drawn);
  // Positional: nine places through `z`, with `color` holding a value or null.
  EXPECT_EQ(
      json::from_json_text<AnnotationObjectComponent>(R"(["bracket","metal",null,1,2,3,4,0,1])"),
      bare);
}

TEST(StoredRecords, ExportedDrawingObjectFileIsPrettyAndLeavesTheIdBehind) {
  AnnotationObject object{"custom:1", "Bogen", 120, {}};
  AnnotationObjectComponent shape;
  shape.symbol_id = "wire";
  shape.material = "enamel";
  shape.width = 10;
  shape.height = 2.5;
  shape.opacity = 0.5;
  object.components.push_back(shape);
  EXPECT_EQ(annotation_object_file_text(object),
            "{\n"
            "  \"name\": \"Bogen\",\n"
            "  \"width\": 120.0,\n"
            "  \"components\": [\n"
            "    {\n"
            "      \"symbolId\": \"wire\",\n"
            "      \"material\": \"enamel\",\n"
            "      \"cx\": 0.0,\n"
            "      \"cy\": 0.0,\n"
            "      \"width\": 10.0,\n"
            "      \"height\": 2.5,\n"
            "      \"angle\": 0.0,\n"
            "      \"z\": 0.0,\n"
            "      \"opacity\": 0.5\n"
            "    }\n"
            "  ]\n"
            "}");
  const auto file = json::from_json_text<AnnotationObjectFile>(annotation_object_file_text(object));
  EXPECT_EQ(file.components, object.components);
}

TEST(StoredRecords, SettingsRecordsTakeTheirDefaults) {
  const auto settings = json::from_json_text<CephaloSettings>("{}");
  EXPECT_TRUE(settings.push_node_ids.empty());
  EXPECT_TRUE(settings.import_node_ids.empty());
  EXPECT_TRUE(settings.import_rules.empty());
  EXPECT_TRUE(settings.auto_pull_on_focus);
  EXPECT_EQ(json::to_json_text(settings),
            R"({"pushNodeIds":[],"importNodeIds":[],"importRules":[],"autoPullOnFocus":true})");
  const auto rule = json::from_json_text<CephaloImportRule>(R"({"other":1})");
  EXPECT_EQ(rule.pattern, "");
  EXPECT_TRUE(rule.node_ids.empty());
  EXPECT_EQ(json::to_json_text(rule), R"({"pattern":"","nodeIds":[]})");

  CephaloSettings full{{"n1"}, {"n2", "n3"}, {{"*_lat.png", {"n4"}}}, false};
  const std::string written = json::to_json_text(full);
  EXPECT_EQ(json::from_json_text<CephaloSettings>(written), full);

  struct Case {
    const char* input;
    const char* written;
  };
  const Case profiles[] = {
      {R"({"id":"c","label":"Praxis","host":"10.0.0.2:8443"})",
       R"({"id":"c","label":"Praxis","host":"10.0.0.2:8443"})"},
      {R"({"id":"c","label":"Praxis","host":"h","certFingerprint":""})",
       R"({"id":"c","label":"Praxis","host":"h"})"},
      {R"(["c","Praxis","h","AB:CD"])",
       R"({"id":"c","label":"Praxis","host":"h","certFingerprint":"AB:CD"})"},
  };
  for (const auto& c : profiles) {
    EXPECT_EQ(json::to_json_text(json::from_json_text<ClientProfile>(c.input)), c.written)
        << c.input;
  }

  const auto presets = json::from_json_text<std::vector<CropRatioPreset>>(
      R"([{"id":"a","label":"4:3","w":4,"h":3,"showInCrop":true,"legacy":1}])");
  EXPECT_EQ(json::to_json_text(presets),
            R"([{"id":"a","label":"4:3","w":4,"h":3,"showInCrop":true}])");
}

TEST(StoredRecords, StoredSettingsRowsFallBackWhenMissingOrUnreadable) {
  struct Case {
    std::optional<std::string_view> row;
    std::int64_t schema_version;
    std::size_t objects;
    std::size_t presets;
    bool auto_pull;
  };
  const Case cases[] = {
      {std::nullopt, 1, 0, 0, true},
      {"", 1, 0, 0, true},
      {"{not json", 1, 0, 0, true},
      {R"({"objects":[]})", 1, 0, 0, true},
      {R"({"schemaVersion":2})", 2, 0, 0, true},
      {R"({"schemaVersion":3,"autoPullOnFocus":false,"objects":[{"id":"custom:1","name":"n",)"
       R"("width":10,"components":[]}]})",
       3, 1, 0, false},
  };
  for (const auto& c : cases) {
    const auto collection = annotation_objects_from_stored(c.row);
    EXPECT_EQ(collection.schema_version, c.schema_version) << c.row.value_or("<absent>");
    EXPECT_EQ(collection.objects.size(), c.objects) << c.row.value_or("<absent>");
    EXPECT_EQ(cephalo_settings_from_stored(c.row).auto_pull_on_focus, c.auto_pull)
        << c.row.value_or("<absent>");
    EXPECT_EQ(crop_ratio_presets_from_stored(c.row).size(), c.presets);
  }
  const auto presets = crop_ratio_presets_from_stored(
      R"([{"id":"a","label":"1:1","w":1,"h":1,"showInCrop":false}])");
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].label, "1:1");
  EXPECT_TRUE(crop_ratio_presets_from_stored(R"([{"id":"a"}])").empty());
  EXPECT_EQ(cephalo_settings_from_stored(R"({"pushNodeIds":["n1"]})").push_node_ids,
            std::vector<std::string>{"n1"});
  EXPECT_EQ(cephalo_settings_from_stored(R"({"pushNodeIds":"n1"})"), CephaloSettings{});
}

}  // namespace
}  // namespace keldrin::records
