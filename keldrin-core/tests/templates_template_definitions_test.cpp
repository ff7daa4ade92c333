#include "keldrin/core/templates/template_definitions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/record.hpp"
#include "outcome.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::outcome;
using records::ImageSlot;
using records::TableSlot;
using records::TemplateConfig;

constexpr char kId[] = "0123abcd-0123-4567-89ab-0123456789ab";

ImageSlot image(std::string tag, std::string source = "manualPick",
                std::optional<std::string> node = std::nullopt) {
  return ImageSlot{std::move(tag), std::move(source), std::move(node), "",
                   std::nullopt,   std::nullopt};
}
TableSlot table(std::string tag, std::string node = "doc-child") {
  return TableSlot{std::move(tag), "last", node, ""};
}

class TemplateDefinitions : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection c = vault_.pool()->acquire();
    taxonomytest::insert_node(c, "doc-root", std::nullopt, "document");
    taxonomytest::insert_node(c, "doc-child", "doc-root", "document");
    taxonomytest::insert_node(c, "pat-root", std::nullopt, "patient");
    taxonomytest::insert_node(c, "pat-child", "pat-root", "patient");
  }
  std::string check(std::string name, std::string format, const TemplateConfig& config,
                    std::optional<std::string> id = std::nullopt) {
    return outcome([&] { validate_template_definition(*vault_.pool(), name, format, config, id); });
  }
  void insert(const std::string& id, const std::string& name) {
    vault_.pool()->acquire().execute(
        "INSERT INTO document_templates (id, name, output_format, config, version, created_at, "
        "updated_at) "
        "VALUES (?, ?, 'docx', '{}', 0, 'x', 'x')",
        id, name);
  }
  keldrin::testing::TempVault vault_;
};

TEST_F(TemplateDefinitions, RefusesEachBadDefinitionWithItsMessage) {
  auto with_images = [](std::size_t n) {
    TemplateConfig c;
    for (std::size_t i = 0; i < n; ++i) c.image_slots.push_back(image("p" + std::to_string(i)));
    return c;
  };
  auto with_tables = [](std::vector<TableSlot> t, std::vector<ImageSlot> i = {}) {
    TemplateConfig c;
    c.image_slots = std::move(i);
    c.table_slots = std::move(t);
    return c;
  };
  auto with_ratio = [](std::optional<std::uint32_t> w, std::optional<std::uint32_t> h) {
    ImageSlot s = image("p");
    s.required_ratio_w = w;
    s.required_ratio_h = h;
    return TemplateConfig{{s}, std::nullopt, std::nullopt};
  };
  auto with_aliases = [](std::map<std::string, std::string> a) {
    return TemplateConfig{{}, std::nullopt, a};
  };
  const std::string ok_token = std::string("cf_field_") + kId;
  const std::string upper_token = "cf_field_0123ABCD-0123-4567-89AB-0123456789AB";
  std::map<std::string, std::string> many;
  for (int i = 0; i < 65; ++i) {
    char buf[13];
    std::snprintf(buf, sizeof buf, "%012d", i);
    many[std::string("cf_field_0123abcd-0123-4567-89ab-") + buf] = kId;
  }

  struct Case {
    std::string name, format;
    TemplateConfig config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"  Report  ", "docx", {}, "ok"},
      {"   ", "docx", {}, "ValidationError: a template needs a name"},
      {std::string(1024, 'n'), "docx", {}, "ok"},
      {std::string(1025, 'n'), "docx", {}, "ValidationError: the template name is too long"},
      {"R", "DOCX", {}, "ValidationError: the \"DOCX\" format is not available yet"},
      {"R", ".docx", {}, "ValidationError: the \".docx\" format is not available yet"},
      {"R", "pptx", with_images(256), "ok"},
      {"R", "docx", with_images(257),
       "ValidationError: a template can have at most 256 image slots"},
      {"R", "docx", with_tables(std::vector<TableSlot>(65, table("kd-table-1"))),
       "ValidationError: a template can have at most 64 table slots"},
      {"R", "docx", with_tables({table("kd-table-1"), table("kd-table-9999")}), "ok"},
      {"R", "docx", with_tables({table("kd-table-01")}),
       "ValidationError: invalid table placeholder tag"},
      {"R", "docx", with_tables({table("kd-table-0")}),
       "ValidationError: invalid table placeholder tag"},
      {"R", "docx", with_tables({table("kd-table-10000")}),
       "ValidationError: invalid table placeholder tag"},
      // Refused before the lookup of the unknown node.
      {"R", "docx", with_tables({table("kd-table-2", "nowhere")}, {image("kd-table-2")}),
       "ValidationError: duplicate slot tag: kd-table-2"},
      {"R", "docx", with_tables({TableSlot{"kd-table-1", "first", "doc-child", ""}}),
       "ValidationError: unknown table source"},
      {"R", "docx", with_tables({table("kd-table-1", "  ")}),
       "ValidationError: a table must choose a valid tag group"},
      {"R", "docx",
       with_tables({TableSlot{"kd-table-1", "last", "doc-child", std::string(201, 'c')}}),
       "ValidationError: a table slot caption is too long"},
      {"R", "pptx", with_tables({table("kd-table-1")}),
       "ValidationError: table slots require a Word or Writer template"},
      {"R", "pptx", with_tables({}), "ok"},
      {"R", "odt", with_tables({table("kd-table-1")}), "ok"},
      {"R", "docx", with_tables({table("kd-table-1", "doc-root")}),
       "ValidationError: a table must use a non-root document-scope tag"},
      {"R", "docx", with_tables({table("kd-table-1", "pat-child")}),
       "ValidationError: a table must use a non-root document-scope tag"},
      {"R", "docx", with_tables({table("kd-table-1", "nowhere")}),
       "NotFound: taxonomy node nowhere"},
      {"R", "docx", {{image(" ")}}, "ValidationError: an image slot is missing its tag"},
      {"R",
       "docx",
       {{image(std::string(201, 't'))}},
       "ValidationError: an image slot tag is too long"},
      {"R",
       "docx",
       {{ImageSlot{"p", "manualPick", std::nullopt, std::string(501, 'c'), {}, {}}}},
       "ValidationError: an image slot caption is too long"},
      {"R",
       "docx",
       {{image("p", "manualPick", std::string(129, 'i'))}},
       "ValidationError: an image slot tag id is too long"},
      {"R", "docx", {{image("p"), image("p")}}, "ValidationError: duplicate image tag: p"},
      {"R", "docx", {{image("p", "first")}}, "ValidationError: unknown image source: first"},
      {"R", "docx", with_ratio(1, std::nullopt),
       "ValidationError: an image slot's required format needs both a width and a height"},
      {"R", "docx", with_ratio(1, 20), "ok"},
      {"R", "docx", with_ratio(20, 1), "ok"},
      {"R", "docx", with_ratio(1, 21),
       "ValidationError: an image slot's required format ratio must be between 1:20 and 20:1"},
      {"R", "docx", with_ratio(0, 1),
       "ValidationError: an image slot's required format must be between 1 and 10000 on each side"},
      {"R", "docx", {{image("p", "manualPick", "nowhere")}}, "ok"},
      {"R",
       "docx",
       {{image("p", "initial", " ")}},
       "ValidationError: an initial/last image must choose a tag group"},
      {"R", "docx", {{image("p", "last", "nowhere")}}, "NotFound: taxonomy node nowhere"},
      {"R",
       "docx",
       {{image("p", "last", "doc-root")}},
       "ValidationError: an image cannot target a root category; pick a specific tag"},
      {"R",
       "docx",
       {{image("p", "initial", "pat-child")}},
       "ValidationError: an image must use a document-scope tag"},
      {"R", "docx", {{image("p", "initial", "doc-child")}}, "ok"},
      {"R", "docx", with_aliases({{ok_token, kId}}), "ok"},
      {"R", "docx", with_aliases({}), "ok"},
      {"R", "docx", with_aliases({{upper_token, kId}}),
       "ValidationError: a custom-field token mapping is malformed"},
      {"R", "docx", with_aliases({{ok_token, "0123ABCD-0123-4567-89ab-0123456789ab"}}),
       "ValidationError: a custom-field token mapping is malformed"},
      {"R", "docx", with_aliases(many),
       "ValidationError: a template can map at most 64 custom-field tokens"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.name, c.format, c.config), c.expected)
        << c.name.substr(0, 20) << " " << c.format;
  }
}

TEST_F(TemplateDefinitions, AnswersTrimmedNameAndCompactConfig) {
  TemplateConfig config{{image("p", "initial", "doc-child")},
                        std::vector<TableSlot>{table("kd-table-1")},
                        std::nullopt};
  const ValidatedDefinition result =
      validate_template_definition(*vault_.pool(), "\t Report \n", "docx", config, std::nullopt);
  EXPECT_EQ(result.name, "Report");
  EXPECT_EQ(result.config_text,
            "{\"imageSlots\":[{\"tag\":\"p\",\"source\":\"initial\",\"tagNodeId\":\"doc-child\","
            "\"caption\":\"\","
            "\"requiredRatioW\":null,\"requiredRatioH\":null}],\"tableSlots\":[{\"tag\":\"kd-table-"
            "1\",\"source\":"
            "\"last\",\"tagNodeId\":\"doc-child\",\"caption\":\"\"}]}");
  EXPECT_EQ(json::from_json_text<TemplateConfig>(result.config_text), config);
}

TEST_F(TemplateDefinitions, NameClashIgnoresAsciiCaseOnlyAndNotOwnRow) {
  insert("t1", "Report");
  insert("t2", "\xC3\x84rzte");  // Ärzte
  EXPECT_EQ(check("report", "docx", {}),
            "ValidationError: a template named \"report\" already exists");
  EXPECT_EQ(check(" REPORT ", "docx", {}, "t2"),
            "ValidationError: a template named \"REPORT\" already exists");
  EXPECT_EQ(check("REPORT", "docx", {}, "t1"), "ok");
  EXPECT_EQ(check("\xC3\xA4rzte", "docx", {}), "ok");  // ärzte: LOWER folds ASCII only
}

TEST(TemplateDefinitionHelpers, RecognisesOnlyTheDuplicateNameRefusal) {
  EXPECT_TRUE(is_duplicate_template_name_error(duplicate_template_name_error("R")));
  EXPECT_FALSE(is_duplicate_template_name_error(AppError::validation("a template named \"R\"")));
  EXPECT_FALSE(is_duplicate_template_name_error(
      AppError::conflict("a template named \"R\" already exists")));
  EXPECT_FALSE(
      is_duplicate_template_name_error(AppError::validation("a template named \" already exists")));
}

TEST(TemplateDefinitionHelpers, MergeTakesStoredPartsOnlyWhenAbsent) {
  const std::map<std::string, std::string> stored_aliases{{std::string("cf_field_") + kId, kId}};
  const TemplateConfig stored{
      {image("old")}, std::vector<TableSlot>{table("kd-table-1")}, stored_aliases};
  TemplateConfig absent{{image("new")}, std::nullopt, std::nullopt};
  merge_optional_fields(absent, stored);
  EXPECT_EQ(absent, (TemplateConfig{{image("new")}, stored.table_slots, stored_aliases}));

  TemplateConfig emptied{{}, std::vector<TableSlot>{}, std::map<std::string, std::string>{}};
  merge_optional_fields(emptied, stored);
  EXPECT_EQ(emptied, (TemplateConfig{{}, std::vector<TableSlot>{}, std::nullopt}));
}

}  // namespace
}  // namespace keldrin::templates
