#include "keldrin/core/templates/exchange_entries.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/templates/template_exchange_file.hpp"
#include "keldrin/core/util/encoding.hpp"
#include "templates_test_helpers.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;
using records::CustomFieldDefinition;
using records::TagPath;
using records::TaxNode;
using Strings = std::vector<std::string>;

constexpr char kIdA[] = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr char kIdB[] = "bbbbbbbb-0000-4000-8000-000000000002";
constexpr char kIdC[] = "cccccccc-0000-4000-8000-000000000003";

std::string token(const std::string& id) { return "cf_field_" + id; }

CustomFieldDefinition field(std::string id, std::string label, std::string scope = "patient") {
  CustomFieldDefinition d;
  d.id = std::move(id);
  d.label = std::move(label);
  d.scope = std::move(scope);
  d.field_type = "text";
  return d;
}

TaxNode node(std::string id, std::string name, std::optional<std::string> parent, std::string scope,
             std::vector<TaxNode> children = {}) {
  TaxNode n;
  n.id = std::move(id);
  n.name = std::move(name);
  n.parent_id = std::move(parent);
  n.scope = std::move(scope);
  n.children = std::move(children);
  return n;
}

std::vector<TaxNode> taxonomy() {
  return {node("pat-root", "Photos", std::nullopt, "patient",
               {node("pat-front", "Front", "pat-root", "patient")}),
          node("doc-root", "Photos", std::nullopt, "document",
               {node("doc-front", "Front", "doc-root", "document"),
                node("doc-side", "Side", "doc-root", "document")})};
}

TEST(ExchangeEntries, FindsStandaloneLowercaseTokensOnly) {
  const std::string a = token(kIdA);
  struct Case {
    std::string text;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"Dear " + a + ", " + a + " and " + token(kIdB), {a, token(kIdB)}},
      {"x" + a, {}},
      {a + "x", {}},
      {a + "-", {}},
      {"cf_field_AAAAAAAA-0000-4000-8000-000000000001", {}},
      {"cf_field_" + a, {}},  // the inner prefix follows "_", an identifier character
      {"<w:t val=\"" + a + "\"/>", {a}},
      {a.substr(0, 44), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(distinct_custom_field_tokens(c.text), c.expected) << c.text;
}

TEST(ExchangeEntries, PackageScanFindsTokensSplitAcrossRunsAndSkipsBrokenDirectories) {
  const std::string a = token(kIdA), b = token(kIdB), c = token(kIdC);
  const std::string split =
      "<w:r><w:t>cf_field_</w:t></w:r><w:r><w:t>" + std::string(kIdB) + "</w:t></w:r>";
  const auto zip = make_zip({{"word/document.xml", "<w:p w:val=\"" + a + "\">" + split + "</w:p>"},
                             {"word/media/note.txt", c},
                             {"word/footer1.XML", c, false}});
  EXPECT_EQ(package_custom_field_tokens(zip), (Strings{a, b, c}));

  auto claims_more = zip;
  claims_more[claims_more.size() - 22 + 10] += 1;
  claims_more[claims_more.size() - 22 + 8] += 1;
  EXPECT_EQ(package_custom_field_tokens(claims_more), Strings{});
  EXPECT_EQ(package_custom_field_tokens(std::vector<std::uint8_t>(21, 0)), Strings{});
}

TEST(ExchangeEntries, DocumentTemplateCarriesPathsFieldsAndFile) {
  records::DocumentTemplate stored;
  stored.name = "Letter";
  stored.output_format = "docx";
  stored.config.image_slots = {{"p1", "last", "doc-front", "Photo of " + token(kIdC), 4, 3},
                               {"p2", "last", "deleted-node", "", std::nullopt, std::nullopt},
                               {"p3", "manualPick", std::nullopt, "", std::nullopt, std::nullopt}};
  stored.config.table_slots =
      std::vector<records::TableSlot>{{"kd-table-1", "initial", "doc-side", ""}};
  const std::string alias_token = token("dddddddd-0000-4000-8000-000000000004");
  stored.config.custom_field_aliases = std::map<std::string, std::string>{{alias_token, kIdB}};
  const auto file =
      make_zip({{"word/document.xml", token(kIdA) + " " + alias_token + " " + token(kIdA)}});
  const std::vector<CustomFieldDefinition> fields{
      field(kIdA, "Allergies"), field(kIdB, "Ort", "document"), field(kIdC, "Tooth", "document")};

  const records::PortableDocumentTemplate portable =
      portable_document_template(stored, file, taxonomy(), fields);
  EXPECT_EQ(portable.name, "Letter");
  EXPECT_EQ(portable.image_slots[0].tag_path, (TagPath{"doc-root", {"Photos", "Front"}}));
  EXPECT_EQ(portable.image_slots[0].required_ratio_w, 4u);
  EXPECT_EQ(portable.image_slots[1].tag_path, std::nullopt);
  EXPECT_EQ(portable.image_slots[2].tag_path, std::nullopt);
  ASSERT_TRUE(portable.table_slots);
  EXPECT_EQ(portable.table_slots->at(0).tag_path, (TagPath{"doc-root", {"Photos", "Side"}}));
  EXPECT_EQ(portable.custom_fields,
            (std::vector<records::PortableCustomField>{{"patient", "Allergies", token(kIdA)},
                                                       {"document", "Ort", alias_token},
                                                       {"document", "Tooth", token(kIdC)}}));
  EXPECT_EQ(util::base64_decode(portable.file_base64), file);

  // A field deleted from the vault is not carried.
  const auto without_a =
      portable_document_template(stored, file, taxonomy(), {field(kIdC, "Tooth", "document")});
  EXPECT_EQ(without_a.custom_fields.size(), 1u);
}

TEST(ExchangeEntries, AtMost64CustomFieldsInDiscoveryOrder) {
  std::vector<std::string> tokens;
  std::vector<CustomFieldDefinition> fields;
  for (int i = 0; i < 70; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    tokens.push_back(token(id));
    fields.push_back(field(id, "F" + std::to_string(i)));
  }
  const auto portable = portable_custom_fields(tokens, std::nullopt, fields);
  ASSERT_EQ(portable.size(), 64u);
  EXPECT_EQ(portable.front().label, "F0");
  EXPECT_EQ(portable.back().label, "F63");
}

TEST(ExchangeEntries, ScreenshotTemplateLosesLocalIdsAndCarriesItsBackground) {
  records::ScreenshotTemplate stored;
  stored.id = "tpl:x";
  stored.name = "Compare";
  records::ScreenshotTextBox box;
  box.id = "box:1";
  box.text = "Patient " + token(kIdA);
  stored.text_boxes = {box};
  stored.background_image = records::ScreenshotBackgroundImage{"bg-123.png", 0, 0, 1, 1};
  const auto with = portable_screenshot_template(stored, BackgroundPicture{{1, 2, 3}, "image/png"},
                                                 {field(kIdA, "Name")});
  EXPECT_EQ(with.screenshot_template.id, "");
  EXPECT_EQ(with.screenshot_template.text_boxes[0].id, "");
  EXPECT_EQ(with.screenshot_template.text_boxes[0].text, box.text);
  EXPECT_EQ(with.screenshot_template.background_image->file, "");
  EXPECT_EQ(with.background_base64, "AQID");
  EXPECT_EQ(with.background_mime, "image/png");
  EXPECT_EQ(with.custom_fields.size(), 1u);
  const auto without = portable_screenshot_template(stored, std::nullopt, {});
  EXPECT_FALSE(without.background_base64);
  EXPECT_FALSE(without.background_mime);
  EXPECT_TRUE(without.custom_fields.empty());

  const records::ScreenshotTemplate fresh = fresh_screenshot_ids(with.screenshot_template);
  EXPECT_TRUE(fresh.id.starts_with("tpl:"));
  EXPECT_EQ(fresh.id.size(), 40u);
  EXPECT_TRUE(fresh.text_boxes[0].id.starts_with("box:"));
  EXPECT_NE(fresh.id.substr(4), fresh.text_boxes[0].id.substr(4));
}

TEST(ExchangeEntries, TagPathsResolveByRootIdThenByName) {
  std::vector<TaxNode> local = taxonomy();
  local[1].name = "Bilder";  // renamed root, same id
  local.push_back(node("doc-root-2", "Scans", std::nullopt, "document",
                       {node("scan-x", "X-Ray", "doc-root-2", "document")}));
  struct Case {
    TagPath path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{"doc-root", {"Photos", "Front"}}, "doc-front"},
      {{"other-id", {"SCANS", "x-ray"}}, "scan-x"},
      {{"other-id", {"Photos", "Front"}},
       std::nullopt},                            // the only "Photos" root left is the patient one
      {{"doc-root", {"Photos"}}, std::nullopt},  // a root never resolves
      {{"pat-root", {"Photos", "Front"}}, std::nullopt},  // not document scope
      {{"doc-root", {"Photos", "Missing"}}, std::nullopt},
      {{"doc-root", {}}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_tag_path(local, c.path), c.expected) << c.path.names.size();

  const std::vector<records::PortableImageSlot> images{
      {"a", "last", "", std::nullopt, std::nullopt, TagPath{"doc-root", {"Photos"}}},
      {"b", "initial", "", std::nullopt, std::nullopt, TagPath{"doc-root", {"Photos", "Side"}}},
      {"c", "manualPick", "", std::nullopt, std::nullopt, std::nullopt}};
  const BoundImageSlots bound = bind_image_slots(images, local);
  EXPECT_EQ(bound.unresolved, Strings{"a"});
  EXPECT_EQ(bound.slots[0].source, "manualPick");
  EXPECT_EQ(bound.slots[0].tag_node_id, std::nullopt);
  EXPECT_EQ(bound.slots[1].tag_node_id, "doc-side");
  EXPECT_EQ(bound.slots[2].source, "manualPick");

  const auto tables = bind_table_slots(
      {{"kd-table-1", "last", "", TagPath{"doc-root", {"Photos", "Side"}}}}, local);
  ASSERT_TRUE(std::holds_alternative<std::vector<records::TableSlot>>(tables));
  EXPECT_EQ(std::get<std::vector<records::TableSlot>>(tables)[0].tag_node_id, "doc-side");
  EXPECT_EQ(std::get<EntrySkip>(bind_table_slots(
                {{"kd-table-1", "last", "", TagPath{"doc-root", {"Photos"}}}}, local)),
            EntrySkip::UnresolvedTableTags);
  EXPECT_EQ(
      std::get<EntrySkip>(bind_table_slots({{"kd-table-1", "last", "", std::nullopt}}, local)),
      EntrySkip::UnresolvedTableTags);
}

TEST(ExchangeEntries, PortablePathsWalkUpToTheRootAndStopAtSixtyFiveNames) {
  // A chain n0 (root) <- n1 <- ... <- n70, each named after its depth.
  TaxonomyIndex chain;
  for (int depth = 0; depth <= 70; ++depth) {
    chain["n" + std::to_string(depth)] = TaxonomyIndexEntry{
        "name " + std::to_string(depth),
        depth == 0 ? std::nullopt : std::optional<std::string>("n" + std::to_string(depth - 1))};
  }
  TaxonomyIndex broken = chain;
  broken.erase("n3");
  TaxonomyIndex looped;
  looped["x"] = TaxonomyIndexEntry{"x", std::string("y")};
  looped["y"] = TaxonomyIndexEntry{"y", std::string("x")};

  struct Case {
    const TaxonomyIndex* index;
    std::string node;
    std::optional<std::size_t> names;  // the path's length, or no path
  };
  const TaxonomyIndex empty;
  const Case cases[] = {
      {&chain, "n0", 1u},           {&chain, "n2", 3u},
      {&chain, "n64", 65u},         {&chain, "n65", std::nullopt},
      {&chain, "zz", std::nullopt}, {&broken, "n5", std::nullopt},
      {&broken, "n2", 3u},          {&looped, "x", std::nullopt},
      {&empty, "n0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node);
    const std::optional<TagPath> path = portable_tag_path(*c.index, c.node);
    ASSERT_EQ(path.has_value(), c.names.has_value());
    if (!path) continue;
    ASSERT_EQ(path->names.size(), *c.names);
    EXPECT_EQ(path->root_id, "n0");
    for (std::size_t i = 0; i < path->names.size(); ++i)
      EXPECT_EQ(path->names[i], "name " + std::to_string(i));
  }
}

TEST(ExchangeEntries, SlotsTravelWithTheirPathAndComeBackBoundOrDowngraded) {
  const TaxonomyIndex index = build_taxonomy_index(taxonomy());
  const TagPath front{"doc-root", {"Photos", "Front"}};
  struct ImageCase {
    std::optional<std::string> node;
    std::optional<TagPath> path;
  };
  for (const ImageCase& c : {ImageCase{"doc-front", front}, ImageCase{std::nullopt, std::nullopt},
                             ImageCase{"deleted-node", std::nullopt}}) {
    const records::ImageSlot slot{"p1", "last", c.node, "Cap", 4, 3};
    EXPECT_EQ(portable_image_slot(slot, index),
              (records::PortableImageSlot{"p1", "last", "Cap", 4, 3, c.path}));
  }
  EXPECT_EQ(portable_table_slot({"kd-table-1", "initial", "doc-front", "T"}, index),
            (records::PortableTableSlot{"kd-table-1", "initial", "T", front}));
  EXPECT_EQ(portable_table_slot({"kd-table-1", "initial", "deleted-node", "T"}, index).tag_path,
            std::nullopt);
  EXPECT_EQ(
      portable_table_slot({"kd-table-1", "initial", "doc-front", "T"}, TaxonomyIndex{}).tag_path,
      std::nullopt);

  struct BackCase {
    std::string source;
    std::optional<TagPath> path;
    std::string bound_source;
    std::optional<std::string> node;
    bool listed;
  };
  const TagPath elsewhere{"other-root", {"Nowhere", "Front"}};
  const std::vector<BackCase> cases = {
      {"last", front, "last", "doc-front", false},
      {"initial", front, "initial", "doc-front", false},
      {"last", elsewhere, "manualPick", std::nullopt, true},
      {"initial", std::nullopt, "manualPick", std::nullopt, true},
      {"manualPick", elsewhere, "manualPick", std::nullopt, false},
      {"Last", elsewhere, "Last", std::nullopt, false},  // only the exact words need a node
  };
  for (const BackCase& c : cases) {
    SCOPED_TRACE(c.source);
    std::vector<std::string> unresolved{"earlier"};
    const records::ImageSlot slot =
        image_slot_from_portable({"p9", c.source, "Cap", 16, 9, c.path}, taxonomy(), unresolved);
    EXPECT_EQ(slot, (records::ImageSlot{"p9", c.bound_source, c.node, "Cap", 16, 9}));
    EXPECT_EQ(unresolved, (c.listed ? Strings{"earlier", "p9"} : Strings{"earlier"}));
  }
}

TEST(ExchangeEntries, CustomFieldsMatchByScopeAndLabelAndTokensAreRewritten) {
  const std::string remote_ort = token("eeeeeeee-0000-4000-8000-000000000005");
  const std::string remote_gone = token("ffffffff-0000-4000-8000-000000000006");
  const std::vector<CustomFieldDefinition> local{field(kIdB, "Ort", "document"),
                                                 field(kIdA, "ORT", "patient"),
                                                 field(kIdC, "Tooth", "document")};
  const CustomFieldMatch match = match_custom_fields(
      {{"patient", "Ort", remote_ort},
       {"document", "Renamed", token(kIdC)},  // the id still exists here: left alone
       {"patient", "Tooth", token(kIdC)},     // same: the label differs, the id is known
       {"patient", "Allergies", remote_gone},
       {"document", "Allergies", remote_gone}},
      local);
  EXPECT_EQ(match.token_map, (std::map<std::string, std::string>{{remote_ort, kIdA}}));
  EXPECT_EQ(match.unmatched_labels, Strings{"Allergies"});
  EXPECT_EQ(rewrite_custom_field_tokens(
                "At " + remote_ort + ", " + remote_gone + "; x" + remote_ort, match.token_map),
            "At " + token(kIdA) + ", " + remote_gone + "; x" + remote_ort);
}

TEST(ExchangeEntries, DecodingRefusesNonCanonicalOrOversizedBase64) {
  records::PortableDocumentTemplate entry;
  entry.file_base64 = "AQID";
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decode_template_file_bytes(entry)),
            (std::vector<std::uint8_t>{1, 2, 3}));
  entry.file_base64 = "AQ==";
  EXPECT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(decode_template_file_bytes(entry)));
  for (const std::string bad : {"AQ=", "AQ", "AR==", "A=Q=", "AQ*="}) {
    entry.file_base64 = bad;
    EXPECT_EQ(std::get<EntrySkip>(decode_template_file_bytes(entry)), EntrySkip::Damaged) << bad;
  }
  entry.file_base64 = std::string(kMaxExchangeFileBase64, 'A');
  EXPECT_EQ(std::get<EntrySkip>(decode_template_file_bytes(entry)), EntrySkip::TooLarge);
  entry.file_base64 = std::string(34'952'536, 'A');  // 26,214,402 bytes: over 25 MiB once decoded
  EXPECT_EQ(std::get<EntrySkip>(decode_template_file_bytes(entry)), EntrySkip::TooLarge);

  records::PortableScreenshotTemplate shot;
  EXPECT_EQ(std::get<std::optional<BackgroundPicture>>(decode_background_picture(shot)),
            std::nullopt);
  shot.background_mime = "image/png";
  EXPECT_EQ(std::get<EntrySkip>(decode_background_picture(shot)), EntrySkip::Damaged);
  shot.background_base64 = "AQID";
  const auto picture = std::get<std::optional<BackgroundPicture>>(decode_background_picture(shot));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->mime, "image/png");
  shot.background_base64 = std::string(5'592'412, 'A');
  EXPECT_EQ(std::get<EntrySkip>(decode_background_picture(shot)), EntrySkip::TooLarge);
}

TEST(ExchangeEntries, UniqueNamesStayWithinTheirLimit) {
  const auto used_of = [](Strings names) {
    std::set<std::string> used;
    for (const auto& n : names) used.insert(template_name_key(n));
    return used;
  };
  EXPECT_EQ(
      unique_template_name("Brief", kDocumentTemplateNameLimit, used_of({"brief", "Brief (2)"})),
      "Brief (3)");
  EXPECT_EQ(unique_template_name("  Brief  ", kDocumentTemplateNameLimit, used_of({"Other"})),
            "Brief");

  // The two-byte letter straddles byte 1024: the cut steps back before it, then makes room
  // for the suffix.
  const std::string long_name = std::string(1023, 'a') + "\xC3\xA4" + "b";
  const std::string base = unique_template_name(long_name, kDocumentTemplateNameLimit, {});
  EXPECT_EQ(base, std::string(1023, 'a'));
  const std::string second =
      unique_template_name(long_name, kDocumentTemplateNameLimit, used_of({base}));
  EXPECT_EQ(second, std::string(1020, 'a') + " (2)");

  std::string eighty_five;
  for (int i = 0; i < 85; ++i) eighty_five += "\xC3\xA9";  // é
  const std::string cut = unique_template_name(eighty_five, kScreenshotTemplateNameLimit, {});
  EXPECT_EQ(cut.size(), 160u);
  const std::string suffixed =
      unique_template_name(eighty_five, kScreenshotTemplateNameLimit, used_of({cut}));
  EXPECT_EQ(suffixed.size(), 76u * 2 + 4);
  EXPECT_TRUE(suffixed.ends_with(" (2)"));
  EXPECT_EQ(remaining_limit(kScreenshotTemplateNameLimit, eighty_five),
            (NameLimit{NameLimit::Unit::Characters, 0}));
}

}  // namespace
}  // namespace keldrin::templates

namespace keldrin::templates {
namespace {

// A template travels out through an exchange file and is bound again in another vault
// whose taxonomy and custom fields carry other ids.
TEST(ExchangeEntries, TemplateSurvivesTheWholeTripIntoAnotherVault) {
  const std::string remote_field = "aaaaaaaa-0000-4000-8000-00000000000a";
  records::DocumentTemplate stored;
  stored.name = "Brief";
  stored.output_format = "odt";
  stored.config.image_slots = {{"p1", "last", "doc-front", "", std::nullopt, std::nullopt}};
  stored.config.table_slots =
      std::vector<records::TableSlot>{{"kd-table-1", "last", "doc-side", "Visits"}};
  const auto file = make_zip({{"content.xml", "<text:p>" + token(remote_field) + "</text:p>"}});
  const records::PortableDocumentTemplate portable =
      portable_document_template(stored, file, taxonomy(), {field(remote_field, "Ort")});

  const ParsedTemplateFile parsed = decode_templates_file(encode_templates_file({portable}));
  const auto& received = std::get<records::PortableDocumentTemplate>(parsed.entries.at(0).outcome);
  EXPECT_EQ(received, portable);

  std::vector<TaxNode> local{node("L-root", "photos", std::nullopt, "document",
                                  {node("L-front", "front", "L-root", "document"),
                                   node("L-side", "SIDE", "L-root", "document")})};
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(decode_template_file_bytes(received)), file);
  EXPECT_EQ(bind_image_slots(received.image_slots, local).slots.at(0).tag_node_id, "L-front");
  EXPECT_EQ(
      std::get<std::vector<records::TableSlot>>(bind_table_slots(*received.table_slots, local))
          .at(0)
          .tag_node_id,
      "L-side");
  const CustomFieldMatch match = match_custom_fields(received.custom_fields, {field(kIdB, "ORT")});
  EXPECT_EQ(match.token_map, (std::map<std::string, std::string>{{token(remote_field), kIdB}}));
  EXPECT_TRUE(match.unmatched_labels.empty());
}

}  // namespace
}  // namespace keldrin::templates
