#include "keldrin/core/templates/template_repository.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/util/record.hpp"
#include "outcome.hpp"
#include "taxonomy_test_helpers.hpp"
#include "temp_vault.hpp"

namespace keldrin::templates {
namespace {

using keldrin::testing::outcome;
using records::DocumentTemplate;
using records::TemplateConfig;

constexpr char kModified[] =
    "Conflict: This template was modified by another session. Please reload and try again.";
constexpr char kAlias[] = "cf_field_0123abcd-0123-4567-89ab-0123456789ab";
constexpr char kField[] = "0123abcd-0123-4567-89ab-0123456789ab";

class TemplateRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    db::Connection c = connection();
    taxonomytest::insert_node(c, "doc-root", std::nullopt, "document");
    taxonomytest::insert_node(c, "doc-child", "doc-root", "document");
  }
  db::Pool& pool() { return *vault_.pool(); }
  db::Connection connection() { return vault_.pool()->acquire(); }
  void create(const std::string& id, const std::string& name, const TemplateConfig& config = {},
              const std::string& format = "docx") {
    const ValidatedDefinition d =
        validate_template_definition(pool(), name, format, config, std::nullopt);
    template_repository::create(pool(), id, d.name, format, d.config_text);
  }
  // Rows as an older build or a damaged restore may have left them.
  template <class Name, class Config, class Version>
  void insert_raw(const std::string& id, const Name& name, const std::string& format,
                  const Config& config, const Version& version) {
    connection().execute(
        "INSERT INTO document_templates (id, name, output_format, config, version, created_at, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, 'x', 'x')",
        id, name, format, config, version);
  }
  std::vector<std::string> listed_names() {
    std::vector<std::string> names;
    for (const DocumentTemplate& t : template_repository::list(pool())) names.push_back(t.name);
    return names;
  }
  keldrin::testing::TempVault vault_;
};

TEST_F(TemplateRepository, CreateGetUpdateDeleteWithVersions) {
  const TemplateConfig config{
      {},
      std::vector<records::TableSlot>{{"kd-table-1", "last", "doc-child", "Rows"}},
      std::map<std::string, std::string>{{kAlias, kField}}};
  create("t1", " Report ", config);
  DocumentTemplate stored = template_repository::get(pool(), "t1");
  EXPECT_EQ(stored, (DocumentTemplate{"t1", "Report", "docx", config, 0, std::nullopt}));
  EXPECT_EQ(connection().query_one<std::string>("SELECT created_at FROM document_templates"),
            connection().query_one<std::string>("SELECT updated_at FROM document_templates"));

  const DocumentTemplate updated =
      template_repository::update(pool(), "t1", "Letter ", "odt", config, 0);
  EXPECT_EQ(updated, (DocumentTemplate{"t1", "Letter", "odt", config, 1, std::nullopt}));
  EXPECT_EQ(template_repository::get(pool(), "t1"), updated);

  EXPECT_EQ(outcome([&] { template_repository::update(pool(), "t1", "Other", "docx", {}, 0); }),
            kModified);
  EXPECT_EQ(outcome([&] { template_repository::remove(pool(), "t1", 0); }), kModified);
  EXPECT_EQ(template_repository::get(pool(), "t1"), updated);  // refusals changed nothing
  EXPECT_EQ(outcome([&] { template_repository::update(pool(), "nope", "X", "docx", {}, 0); }),
            "NotFound: template nope not found");
  EXPECT_EQ(outcome([&] { template_repository::remove(pool(), "nope", 0); }),
            "NotFound: template nope not found");
  template_repository::remove(pool(), "t1", 1);
  EXPECT_EQ(outcome([&] { template_repository::get(pool(), "t1"); }), "NotFound: template t1");
}

TEST_F(TemplateRepository, NameClashesAndUniqueIndexRace) {
  create("t1", "Report");
  create("t2", "Other");
  EXPECT_EQ(outcome([&] { create("t3", "REPORT"); }),
            "ValidationError: a template named \"REPORT\" already exists");
  // A writer whose check passed before another took the name meets the unique index.
  EXPECT_EQ(outcome([&] { template_repository::create(pool(), "t3", "rePort", "docx", "{}"); }),
            "ValidationError: a template named \"rePort\" already exists");
  EXPECT_EQ(outcome([&] { template_repository::update(pool(), "t2", "report", "docx", {}, 0); }),
            "ValidationError: a template named \"report\" already exists");
  EXPECT_EQ(template_repository::update(pool(), "t1", "REPORT", "docx", {}, 0).name, "REPORT");
  EXPECT_EQ(connection().query_one<std::int64_t>("SELECT COUNT(*) FROM document_templates"), 2);
}

TEST_F(TemplateRepository, GetRefusesUnsafeIdsBeforeAnyQuery) {
  for (const std::string& id : {std::string(), std::string(129, 'a'), std::string("CON"),
                                std::string(".."), std::string("a/b"), std::string("a:b")}) {
    EXPECT_EQ(outcome([&] { template_repository::get(pool(), id); }),
              "ValidationError: template id is invalid")
        << id;
  }
  insert_raw("a:b", "Colon", "docx", "{}", 0);
  insert_raw("neg", "Negative", "docx", "{}", -1);
  insert_raw("textv", "TextVersion", "docx", "{}", "one");  // the column never holds null
  EXPECT_EQ(outcome([&] { template_repository::get(pool(), "neg"); }), "NotFound: template neg");
  EXPECT_EQ(outcome([&] { template_repository::get(pool(), "textv"); }),
            "NotFound: template textv");
  EXPECT_EQ(listed_names(), std::vector<std::string>{});
}

TEST_F(TemplateRepository, ListRestoresDamagedRows) {
  std::string three_hundred = "{\"imageSlots\":[";
  for (int i = 0; i < 300; ++i)
    three_hundred += std::string(i ? "," : "") + "{\"tag\":\"p" + std::to_string(i) +
                     "\",\"source\":\"manualPick\"}";
  three_hundred +=
      std::string(
          "],\"tableSlots\":[{\"tag\":\"kd-table-1\",\"source\":\"last\",\"tagNodeId\":\"n\","
          "\"caption\":\"\"}],\"customFieldAliases\":{\"") +
      kAlias + "\":\"" + kField + "\"}}";
  insert_raw("n1", "Number", "docx", 42, 0);
  insert_raw("n2", "EmptyObject", "docx", "{}", 0);
  insert_raw("n3", "Blank", "docx", "  ", 0);
  insert_raw("n4", "TooMany", "docx", three_hundred, 0);
  insert_raw("n5", "  ", "pdf", "{}", 0);
  insert_raw("n6", "BrokenJson", "docx",
             std::string("{\"customFieldAliases\":{\"") + kAlias + "\":\"" + kField +
                 "\"},\"imageSlots\":7",
             0);
  std::map<std::string, DocumentTemplate> by_id;
  for (DocumentTemplate& t : template_repository::list(pool())) by_id[t.id] = t;
  ASSERT_EQ(by_id.size(), 6u);
  EXPECT_EQ(by_id["n1"].config, damaged_template_config());
  EXPECT_EQ(by_id["n1"].config.image_slots.size(), 257u);
  EXPECT_EQ(by_id["n2"].config, TemplateConfig{});
  EXPECT_EQ(by_id["n3"].config, TemplateConfig{});
  EXPECT_TRUE(is_damaged_template_config(by_id["n4"].config));
  ASSERT_TRUE(by_id["n4"].config.table_slots);
  EXPECT_EQ(by_id["n4"].config.table_slots->at(0).tag, "kd-table-1");
  EXPECT_EQ(by_id["n4"].config.custom_field_aliases,
            (std::map<std::string, std::string>{{kAlias, kField}}));
  EXPECT_EQ(by_id["n5"].name, "[Invalid restored template name]");
  EXPECT_EQ(by_id["n5"].output_format, "pdf");
  EXPECT_TRUE(is_damaged_template_config(by_id["n6"].config));
  EXPECT_FALSE(by_id["n6"].config.custom_field_aliases);  // the text is not JSON at all
  // A damaged configuration cannot be saved back unchanged.
  EXPECT_EQ(outcome([&] {
              template_repository::update(pool(), "n1", "Number", "docx", by_id["n1"].config, 0);
            }),
            "ValidationError: a template can have at most 256 image slots");
}

TEST(TemplateFallbackSlots, OneBlankManualSlotPerNumberOfTheRange) {
  const records::ImageSlot blank{"", "manualPick", std::nullopt, "", std::nullopt, std::nullopt};
  struct Case {
    std::size_t first, last, count;
  };
  for (const Case& c : {Case{0, 256, 257}, Case{5, 5, 1}, Case{7, 6, 0}}) {
    SCOPED_TRACE(c.count);
    const std::vector<records::ImageSlot> slots =
        template_repository::fallback_image_slots(c.first, c.last);
    ASSERT_EQ(slots.size(), c.count);
    for (const records::ImageSlot& slot : slots) EXPECT_EQ(slot, blank);
  }
  EXPECT_EQ(damaged_template_config().image_slots,
            template_repository::fallback_image_slots(0, 256));
}

TEST_F(TemplateRepository, ListSortsByLowercasedNameKeepingInsertionOrderOfEqualKeys) {
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {"1", "b"}, {"2", "\xC3\xA4"}, {"3", "A"}, {"4", "\xC3\x84"}, {"5", "Zeta"}}) {
    insert_raw(id, name, "docx", "{}", 0);
  }
  // ä and Ä share a sort key (the index, folding ASCII only, lets both exist).
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"A", "b", "Zeta", "\xC3\xA4", "\xC3\x84"}));
}

TEST_F(TemplateRepository, ListRefusesThe513thRowEvenWhenUnusable) {
  {
    db::Connection c = connection();
    db::Statement insert = c.prepare(
        "INSERT INTO document_templates (id, name, config, version, created_at, updated_at) "
        "VALUES (?, ?, '{}', 0, 'x', 'x')");
    for (int i = 0; i < 512; ++i) {
      insert.reset();
      insert.bind_all("t" + std::to_string(i), "n" + std::to_string(i));
      insert.execute();
    }
  }
  EXPECT_EQ(template_repository::list(pool()).size(), 512u);
  insert_raw("bad", "Bad", "docx", "{}", -1);
  EXPECT_EQ(outcome([&] { template_repository::list(pool()); }),
            "ValidationError: the template catalog is too large");
}

TEST_F(TemplateRepository, ListRefusesMoreThan16MiBOfEncodedTemplates) {
  // Stored configurations are returned as stored, so long captions make each row about 1 MB.
  std::string config = "{\"imageSlots\":[";
  for (int i = 0; i < 250; ++i) {
    config += std::string(i ? "," : "") + "{\"tag\":\"p" + std::to_string(i) +
              "\",\"source\":\"manualPick\",\"caption\":\"" + std::string(4000, 'c') + "\"}";
  }
  config += "]}";
  ASSERT_LE(config.size(), 1'048'576u);
  for (int i = 0; i < 16; ++i)
    insert_raw("t" + std::to_string(i), "n" + std::to_string(i), "docx", config, 0);
  EXPECT_EQ(template_repository::list(pool()).size(), 16u);
  insert_raw("t16", "n16", "docx", config, 0);
  EXPECT_EQ(outcome([&] { template_repository::list(pool()); }),
            "ValidationError: the template catalog is too large");
}

TEST_F(TemplateRepository, CommitOfEditedFileMovesVersionAndRollsBackWhenStoreFails) {
  create("t1", "Report");
  const DocumentTemplate record = template_repository::get(pool(), "t1");
  std::vector<std::pair<std::int64_t, std::int64_t>> advances;
  std::vector<std::uint8_t> stored_bytes;
  TemplateFileCommitHooks hooks{
      [](std::span<const std::uint8_t> b, const TemplateConfig&) {
        std::vector<std::uint8_t> out(b.begin(), b.end());
        out.push_back('!');
        return out;
      },
      [&](const std::string&, std::int64_t, std::span<const std::uint8_t> b) {
        stored_bytes.assign(b.begin(), b.end());
        return std::string(64, 'a');
      },
      [&](std::int64_t from, std::int64_t to) { advances.emplace_back(from, to); }};
  const std::vector<std::uint8_t> bytes{'d', 'o', 'c'};
  const DocumentTemplate committed = commit_template_file(pool(), record, bytes, hooks);
  EXPECT_EQ(committed.version, 1);
  EXPECT_EQ(committed.file_sha256, std::string(64, 'a'));
  EXPECT_EQ(stored_bytes, (std::vector<std::uint8_t>{'d', 'o', 'c', '!'}));

  // A session behind the row: Conflict, nothing stored, row untouched.
  stored_bytes.clear();
  EXPECT_EQ(outcome([&] { commit_template_file(pool(), record, bytes, hooks); }), kModified);
  EXPECT_TRUE(stored_bytes.empty());
  EXPECT_EQ(template_repository::get(pool(), "t1").version, 1);

  hooks.store = [](const std::string&, std::int64_t, std::span<const std::uint8_t>) -> std::string {
    throw AppError::io("disk full");
  };
  DocumentTemplate current = template_repository::get(pool(), "t1");
  EXPECT_EQ(outcome([&] { commit_template_file(pool(), current, bytes, hooks); }),
            "IoError: disk full");
  const DocumentTemplate after = template_repository::get(pool(), "t1");
  EXPECT_EQ(after.version, 3);
  EXPECT_EQ(after.name, "Report");
  EXPECT_EQ(advances, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 3}}));

  hooks.prepare = [](std::span<const std::uint8_t>,
                     const TemplateConfig&) -> std::vector<std::uint8_t> {
    throw AppError::validation("template placeholder task failed");
  };
  EXPECT_EQ(outcome([&] { commit_template_file(pool(), after, bytes, hooks); }),
            "ValidationError: template placeholder task failed");
  EXPECT_EQ(template_repository::get(pool(), "t1").version, 3);
}

TEST_F(TemplateRepository, FailedRollbackAndFailedSessionAdvanceAreOnlyWarned) {
  create("t1", "Report");
  const DocumentTemplate record = template_repository::get(pool(), "t1");
  TemplateFileCommitHooks hooks{
      [](std::span<const std::uint8_t> b, const TemplateConfig&) {
        return std::vector<std::uint8_t>(b.begin(), b.end());
      },
      [&](const std::string&, std::int64_t, std::span<const std::uint8_t>) -> std::string {
        // Another session saves meanwhile, so the rollback meets a newer row.
        connection().execute("UPDATE document_templates SET version = version + 1 WHERE id = 't1'");
        throw AppError::io("disk full");
      },
      [](std::int64_t, std::int64_t) {}};
  const std::vector<std::uint8_t> bytes{'x'};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome([&] { commit_template_file(pool(), record, bytes, hooks); }),
            "IoError: disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: template t1 edit file write failed and the catalog rollback also failed "
            "(class=conflict); the "
            "row and stored file may disagree \xE2\x80\x94 re-save the edit.\n");

  const DocumentTemplate current = template_repository::get(pool(), "t1");
  hooks.store = [](const std::string&, std::int64_t, std::span<const std::uint8_t>) -> std::string {
    throw AppError::io("disk full");
  };
  hooks.advance_session = [](std::int64_t, std::int64_t) { throw AppError::not_found("session"); };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome([&] { commit_template_file(pool(), current, bytes, hooks); }),
            "IoError: disk full");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: template t1 edit rollback restored the row but its edit-session version "
            "could not be advanced "
            "(class=not_found).\n");
  EXPECT_EQ(template_repository::get(pool(), "t1").version, current.version + 2);
}

}  // namespace
}  // namespace keldrin::templates
