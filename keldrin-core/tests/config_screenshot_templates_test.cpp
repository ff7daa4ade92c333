#include "keldrin/core/config/screenshot_templates_store.hpp"
#include "keldrin/core/util/input_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/config/config_repository.hpp"
#include "keldrin/core/config/screenshot_template_checks.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "outcome.hpp"
#include "temp_dir.hpp"
#include "temp_vault.hpp"

namespace keldrin::config {
namespace {

using records::ScreenshotBackgroundImage;
using records::ScreenshotCaption;
using records::ScreenshotTemplate;
using records::ScreenshotTemplateCollection;

// The stand-in for the local service: a real folder of background pictures whose names
// have the form "bg-<digits>.png", and a collection check that refuses schema version 99.
class Owner : public ScreenshotTemplateOwner {
 public:
  explicit Owner(db::Pool& pool) : pool_(pool) { std::filesystem::create_directories(folder()); }

  db::Pool& pool() const override { return pool_; }
  std::mutex& screenshot_template_lock() const override { return lock_; }
  void validate_screenshot_templates(
      const ScreenshotTemplateCollection& collection) const override {
    if (collection.schema_version == 99)
      throw AppError::validation("unsupported screenshot template schema version");
  }
  std::filesystem::path screenshot_background_path(std::string_view name) const override {
    if (!name.starts_with("bg-") || !name.ends_with(".png") || name.size() <= 7 ||
        name.substr(3, name.size() - 7).find_first_not_of("0123456789") != std::string_view::npos) {
      throw AppError::validation(std::string(kNotAStoredBackgroundNameMessage));
    }
    return folder() / std::string(name);
  }
  bool remove_screenshot_background(std::string_view name) const noexcept override {
    std::error_code ec;
    return std::filesystem::remove(folder() / std::string(name), ec);
  }

  std::filesystem::path folder() const { return dir_.path() / "backgrounds"; }
  void store(const std::string& name) const { std::ofstream(folder() / name) << "png"; }
  bool stored(const std::string& name) const { return std::filesystem::exists(folder() / name); }

 private:
  db::Pool& pool_;
  mutable std::mutex lock_;
  testing::TempDir dir_;
};

ScreenshotTemplate layout(std::string id, std::optional<std::string> background = std::nullopt) {
  ScreenshotTemplate t;
  t.id = std::move(id);
  t.name = "Layout";
  t.background = "#ffffff";
  t.text_color = "#000000";
  t.logo_position = "topLeft";
  if (background) t.background_image = ScreenshotBackgroundImage{*background, 0, 0, 1, 1};
  return t;
}

ScreenshotTemplateCollection collection_of(std::vector<ScreenshotTemplate> templates) {
  return ScreenshotTemplateCollection{1, std::move(templates)};
}

std::optional<std::string> stored_text(db::Pool& pool) {
  return get_config_value(pool, kScreenshotTemplatesKey);
}

constexpr std::string_view kValidLayout =
    R"({"id":"tpl:a","name":"A","background":"#ffffff","textColor":"#000000","logoPosition":"topLeft"})";

TEST(ScreenshotTemplatesStore, StoredTextsReadBackKeepingWhatStillReads) {
  const std::string valid(kValidLayout);
  struct Case {
    const char* what;
    std::optional<std::string> text;
    std::int64_t version;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"no row", std::nullopt, 1, {}},
      {"whole collection", R"({"schemaVersion":3,"templates":[)" + valid + "]}", 3, {"tpl:a"}},
      {"one damaged layout among valid ones",
       R"({"schemaVersion":2,"templates":[)" + valid + R"(,{"id":"tpl:b"},)" + valid + "]}",
       2,
       {"tpl:a", "tpl:a"}},
      {"version a fraction",
       R"({"schemaVersion":2.5,"templates":[)" + valid + R"(,7]})",
       1,
       {"tpl:a"}},
      {"version beyond 64 bits", R"({"schemaVersion":9223372036854775808,"templates":[7]})", 1, {}},
      {"negative version", R"({"schemaVersion":-4,"templates":[1]})", -4, {}},
      {"version a text", R"({"schemaVersion":"2","templates":[)" + valid + "]}", 1, {"tpl:a"}},
      // A value the collection does not declare is skipped, however deep it nests.
      {"deep undeclared value",
       R"({"schemaVersion":4,"note":)" + std::string(200, '[') + std::string(200, ']') +
           R"(,"templates":[)" + valid + "]}",
       4,
       {"tpl:a"}},
      {"templates not an array", R"({"schemaVersion":5,"templates":{}})", 5, {}},
      {"templates missing", R"({"schemaVersion":5})", 5, {}},
      {"not an object", "[1,2]", 1, {}},
      {"not JSON", "{", 1, {}},
      {"trailing text", R"({"schemaVersion":3,"templates":[]} x)", 1, {}},
      {"empty text", "", 1, {}},
      // A repeated key is refused, never resolved by letting one occurrence win.
      {"repeated templates key",
       R"({"schemaVersion":2,"templates":[)" + valid + R"(,7],"templates":[)" + valid + "]}",
       1,
       {}},
      {"repeated version key",
       R"({"schemaVersion":2,"schemaVersion":3,"templates":[)" + valid + "]}",
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ScreenshotTemplateCollection read = parse_screenshot_templates(c.text);
    EXPECT_EQ(read.schema_version, c.version);
    std::vector<std::string> ids;
    for (const auto& t : read.templates) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(ScreenshotTemplatesStore, StoredElementSurvivesWithoutItsBackgroundPicture) {
  const std::string valid(kValidLayout);
  const std::string with_picture =
      R"({"id":"tpl:p","name":"P","background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
      R"("backgroundImage":{"file":"bg.png","x":0,"y":0,"width":1,"height":1}})";
  struct Case {
    const char* what;
    std::string element;
    std::optional<std::string> id;
    bool picture;
  };
  const Case cases[] = {
      {"valid element", valid, "tpl:a", false},
      {"valid element with its picture", with_picture, "tpl:p", true},
      {"picture member of the wrong type",
       R"({"id":"tpl:b","name":"B","background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
       R"("backgroundImage":7})",
       "tpl:b", false},
      {"picture in an older shape",
       R"({"id":"tpl:c","name":"C","background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
       R"("backgroundImage":"bg.png"})",
       "tpl:c", false},
      {"still unreadable without the picture", R"({"id":"tpl:d","backgroundImage":7})",
       std::nullopt, false},
      {"a text", R"("tpl:e")", std::nullopt, false},
      {"an array", "[" + valid + "]", std::nullopt, false},
      {"null", "null", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto read = parse_stored_screenshot_template(json::parse(c.element));
    ASSERT_EQ(read.has_value(), c.id.has_value());
    if (!read) continue;
    EXPECT_EQ(read->id, *c.id);
    EXPECT_EQ(read->name.empty(), false);
    EXPECT_EQ(read->background_image.has_value(), c.picture);
  }
  // In a stored collection the salvaged layout keeps its place among the others.
  const auto collection = parse_screenshot_templates(
      R"({"schemaVersion":1,"templates":[)" + valid +
      R"(,{"id":"tpl:b","name":"B","background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
      R"("backgroundImage":7},{"id":"x"}]})");
  ASSERT_EQ(collection.templates.size(), 2u);
  EXPECT_EQ(collection.templates[1].id, "tpl:b");
  EXPECT_EQ(collection.templates[1].logo_position, "topLeft");
}

TEST(ScreenshotTemplatesStore, EncodingIsCompactAndTheDigestIsItsSha256) {
  EXPECT_EQ(encode_screenshot_templates(ScreenshotTemplateCollection{}),
            R"({"schemaVersion":1,"templates":[]})");
  EXPECT_EQ(screenshot_collection_digest(ScreenshotTemplateCollection{}),
            "32b8b558a3d5ba60eff8955b391aa2d0caad80eafe8b4372f5b35a4c09ff57c0");
  EXPECT_EQ(screenshot_collection_digest(ScreenshotTemplateCollection{-3, {}}),
            "97e22d317333d93fbceaf00ecb270ea0acf3483356fac5f2917969fae2c576d5");
  const std::string text =
      encode_screenshot_templates(collection_of({layout("tpl:a", "bg-1.png")}));
  EXPECT_EQ(text.find(' '), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"schemaVersion":1,"templates":[{"id":"tpl:a")")) << text;
  EXPECT_EQ(parse_screenshot_templates(text), collection_of({layout("tpl:a", "bg-1.png")}));
}

TEST(ScreenshotTemplatesStore, FirstSaveWithoutDigestCreatesTheRowAndReadsBack) {
  testing::TempVault vault;
  Owner owner(*vault.pool());
  EXPECT_EQ(screenshot_templates_config(*vault.pool()), ScreenshotTemplateCollection{});

  const auto saved = save_screenshot_templates(
      owner, collection_of({layout("tpl:a"), layout("tpl:b")}), std::nullopt);
  EXPECT_EQ(saved, (records::ScreenshotTemplatesSaved{2, 0, 0}));
  EXPECT_EQ(json::to_json_text(saved),
            R"({"templates":2,"droppedBackgrounds":0,"removedBackgrounds":0})");
  EXPECT_EQ(screenshot_templates_config(*vault.pool()),
            collection_of({layout("tpl:a"), layout("tpl:b")}));

  // A refusal of the collection check comes first and stores nothing.
  ScreenshotTemplateCollection refused = collection_of({});
  refused.schema_version = 99;
  EXPECT_EQ(testing::outcome([&] { save_screenshot_templates(owner, refused, std::nullopt); }),
            "ValidationError: unsupported screenshot template schema version");
  EXPECT_EQ(screenshot_templates_config(*vault.pool()).templates.size(), 2u);
}

TEST(ScreenshotTemplatesStore, ExpectedDigestMatchesIgnoringCaseAndSurroundingSpaceOnly) {
  testing::TempVault vault;
  Owner owner(*vault.pool());
  save_screenshot_templates(owner, collection_of({layout("tpl:a")}), std::nullopt);
  const std::string digest =
      screenshot_collection_digest(screenshot_templates_config(*vault.pool()));

  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string one_off = digest;
  one_off[10] = one_off[10] == '0' ? '1' : '0';
  const std::string conflict =
      "Conflict: The screenshot templates were changed by another session. Please reload and try "
      "again.";
  struct Case {
    const char* what;
    std::string expected;
    std::string outcome;
  };
  const Case cases[] = {
      {"exact", digest, "ok"},
      {"capitals", upper, "ok"},
      {"spaces around", "  " + digest + "\t\n", "ok"},
      {"one character different", one_off, conflict},
      {"one character short", digest.substr(1), conflict},
      {"a space inside", digest.substr(0, 10) + " " + digest.substr(11), conflict},
      {"empty", "", conflict},
  };
  int stored_as = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = *stored_text(*vault.pool());
    const std::string next_id = "tpl:" + std::to_string(++stored_as);
    const std::string outcome = testing::outcome(
        [&] { save_screenshot_templates(owner, collection_of({layout(next_id)}), c.expected); });
    EXPECT_EQ(outcome, c.outcome);
    if (c.outcome == "ok") {
      EXPECT_EQ(screenshot_templates_config(*vault.pool()).templates.at(0).id, next_id);
      // Put the row back so the next case compares against the same digest.
      set_config_value(*vault.pool(), kScreenshotTemplatesKey, before);
    } else {
      EXPECT_EQ(*stored_text(*vault.pool()), before);
    }
  }
}

TEST(ScreenshotTemplatesStore, BackgroundsAreCheckedWhenNewlyNamedAndRemovedWhenNoLongerNamed) {
  testing::TempVault vault;
  Owner owner(*vault.pool());
  owner.store("bg-1.png");
  owner.store("bg-2.png");
  std::filesystem::create_directories(owner.folder() / "bg-3.png");  // a folder, not a picture

  const auto save = [&](std::vector<ScreenshotTemplate> templates) {
    return save_screenshot_templates(owner, collection_of(std::move(templates)), std::nullopt);
  };
  const std::string not_stored =
      "ValidationError: a screenshot template refers to a background picture that is not stored";
  EXPECT_EQ(testing::outcome([&] { save({layout("tpl:a", "bg-9.png")}); }), not_stored);
  EXPECT_EQ(testing::outcome([&] { save({layout("tpl:a", "bg-3.png")}); }), not_stored);
  EXPECT_EQ(testing::outcome([&] { save({layout("tpl:a", "../bg-1.png")}); }),
            "ValidationError: not a stored background file name");
  EXPECT_EQ(stored_text(*vault.pool()), std::nullopt);

  // Two layouts share bg-1; a third uses bg-2.
  EXPECT_EQ(
      save({layout("tpl:a", "bg-1.png"), layout("tpl:b", "bg-1.png"), layout("tpl:c", "bg-2.png")}),
      (records::ScreenshotTemplatesSaved{3, 0, 0}));
  // Dropping bg-1 from one of the two drops nothing.
  EXPECT_EQ(save({layout("tpl:a"), layout("tpl:b", "bg-1.png"), layout("tpl:c", "bg-2.png")}),
            (records::ScreenshotTemplatesSaved{3, 0, 0}));
  EXPECT_TRUE(owner.stored("bg-1.png"));

  // bg-2 vanishes from disk; a layout that keeps it is not checked again.
  std::filesystem::remove(owner.folder() / "bg-2.png");
  EXPECT_EQ(save({layout("tpl:a"), layout("tpl:b", "bg-1.png"), layout("tpl:c", "bg-2.png")}),
            (records::ScreenshotTemplatesSaved{3, 0, 0}));

  // Dropping bg-1 from the last layout deletes it; dropping the vanished bg-2 counts as
  // dropped but not removed.
  EXPECT_EQ(save({layout("tpl:a"), layout("tpl:b"), layout("tpl:c")}),
            (records::ScreenshotTemplatesSaved{3, 2, 1}));
  EXPECT_FALSE(owner.stored("bg-1.png"));

  const auto dropped = dropped_screenshot_backgrounds(
      {layout("a", "x"), layout("b", "x"), layout("c", "y"), layout("d")},
      {layout("e", "y"), layout("f", "z")});
  EXPECT_EQ(dropped, std::vector<std::string>{"x"});
}

TEST(ScreenshotTemplatesStore, FailuresAfterTheChecksLeaveRowAndPicturesAlone) {
  testing::TempVault vault;
  db::Pool& pool = *vault.pool();
  Owner owner(pool);
  owner.store("bg-1.png");
  save_screenshot_templates(owner, collection_of({layout("tpl:a", "bg-1.png")}), std::nullopt);
  const std::string before = *stored_text(pool);

  // The preparation step sees the counts the save will answer; its failure ends the save.
  records::ScreenshotTemplatesSaved seen;
  EXPECT_EQ(testing::outcome([&] {
              save_screenshot_templates(owner, collection_of({layout("tpl:b"), layout("tpl:c")}),
                                        std::nullopt,
                                        [&](const records::ScreenshotTemplatesSaved& s) {
                                          seen = s;
                                          throw AppError::io("staging failed");
                                        });
            }),
            "IoError: staging failed");
  EXPECT_EQ(seen, (records::ScreenshotTemplatesSaved{2, 1, 0}));
  EXPECT_EQ(*stored_text(pool), before);
  EXPECT_TRUE(owner.stored("bg-1.png"));

  // A write that the database refuses: the dropped picture is not touched.
  {
    db::Connection connection = pool.acquire();
    connection.execute_batch(
        "CREATE TRIGGER refuse_templates BEFORE UPDATE ON app_config "
        "WHEN NEW.key = 'screenshot_templates' BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
  }
  const std::string outcome = testing::outcome(
      [&] { save_screenshot_templates(owner, collection_of({layout("tpl:b")}), std::nullopt); });
  EXPECT_NE(outcome.find("DatabaseError: "), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("refused by test"), std::string::npos) << outcome;
  EXPECT_EQ(*stored_text(pool), before);
  EXPECT_TRUE(owner.stored("bg-1.png"));
}

TEST(ScreenshotTemplatesStore, EncodedSizeLimitIsInclusive) {
  testing::TempVault vault;
  Owner owner(*vault.pool());
  ScreenshotTemplate big = layout("tpl:big");
  big.name.clear();
  const std::size_t base = encode_screenshot_templates(collection_of({big})).size();
  big.name.assign(kScreenshotTemplatesMaxBytes - base, 'n');
  ASSERT_EQ(encode_screenshot_templates(collection_of({big})).size(), 6'291'456u);

  EXPECT_EQ(testing::outcome(
                [&] { save_screenshot_templates(owner, collection_of({big}), std::nullopt); }),
            "ok");
  EXPECT_EQ(stored_text(*vault.pool())->size(), 6'291'456u);

  big.name.push_back('n');
  big.id = "tpl:bigger";
  EXPECT_EQ(testing::outcome(
                [&] { save_screenshot_templates(owner, collection_of({big}), std::nullopt); }),
            "ValidationError: the screenshot templates exceed the storage limit");
  EXPECT_EQ(screenshot_templates_config(*vault.pool()).templates.at(0).id, "tpl:big");
}

ScreenshotCaption valid_caption() {
  ScreenshotCaption c;
  c.x = 0.5;
  c.y = 0.5;
  c.rotation = 0;
  c.font_size = 0.05;
  c.font_family = "sans";
  c.align = "center";
  c.color = "#000000";
  c.background = "#FFFFFF";
  c.opacity = 1;
  c.background_opacity = 0;
  return c;
}

TEST(ScreenshotTemplateChecks, CaptionRulesInOrderWithTheCaptionsName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string position = "a screenshot date caption position is out of range";
  const std::string rotation = "a screenshot date caption rotation must be -180..=180 degrees";
  const std::string font_size = "a screenshot date caption font size is out of range";
  const std::string opacity = "a screenshot date caption opacity must be 0..=1";
  struct Case {
    const char* what;
    std::function<void(ScreenshotCaption&)> change;
    std::string message;  // "" passes
  };
  const Case cases[] = {
      {"valid", [](ScreenshotCaption&) {}, ""},
      {"corner positions",
       [](ScreenshotCaption& c) {
         c.x = 0;
         c.y = 1;
       },
       ""},
      {"x below 0", [](ScreenshotCaption& c) { c.x = -0.001; }, position},
      {"y not a number", [&](ScreenshotCaption& c) { c.y = nan; }, position},
      {"rotation -180", [](ScreenshotCaption& c) { c.rotation = -180; }, ""},
      {"rotation 180", [](ScreenshotCaption& c) { c.rotation = 180; }, ""},
      {"rotation 180.5", [](ScreenshotCaption& c) { c.rotation = 180.5; }, rotation},
      {"rotation infinite", [&](ScreenshotCaption& c) { c.rotation = -inf; }, rotation},
      {"font size 0.25", [](ScreenshotCaption& c) { c.font_size = 0.25; }, ""},
      {"font size 0.01", [](ScreenshotCaption& c) { c.font_size = 0.01; }, ""},
      {"font size 0.26", [](ScreenshotCaption& c) { c.font_size = 0.26; }, font_size},
      {"font size 0.009", [](ScreenshotCaption& c) { c.font_size = 0.009; }, font_size},
      {"font family", [](ScreenshotCaption& c) { c.font_family = "Sans"; },
       "invalid screenshot date caption font family"},
      {"alignment", [](ScreenshotCaption& c) { c.align = "justify"; },
       "invalid screenshot date caption alignment"},
      {"colour", [](ScreenshotCaption& c) { c.color = "#12345"; },
       "a screenshot date caption colour must be #RRGGBB"},
      {"background colour", [](ScreenshotCaption& c) { c.background = "ffffff"; },
       "a screenshot date caption colour must be #RRGGBB"},
      {"opacity not a number", [&](ScreenshotCaption& c) { c.opacity = nan; }, opacity},
      {"background opacity above 1", [](ScreenshotCaption& c) { c.background_opacity = 1.01; },
       opacity},
      {"first broken rule wins",
       [](ScreenshotCaption& c) {
         c.align = "x";
         c.rotation = 200;
         c.opacity = 2;
       },
       rotation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScreenshotCaption caption = valid_caption();
    c.change(caption);
    const std::string outcome =
        testing::outcome([&] { check_screenshot_caption(caption, "date"); });
    EXPECT_EQ(outcome, c.message.empty() ? "ok" : "ValidationError: " + c.message);
  }
  ScreenshotCaption elapsed = valid_caption();
  elapsed.x = 2;
  EXPECT_EQ(testing::outcome([&] { check_screenshot_caption(elapsed, "elapsed"); }),
            "ValidationError: a screenshot elapsed caption position is out of range");
}

TEST(ScreenshotTemplateChecks, HexColourIsHashAndSixAsciiHexDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"#a1B2c3", true},
      {"#000000", true},
      {"#FFFFFF", true},
      {"#12345", false},
      {"1234567", false},
      {"#1234567", false},
      {"", false},
      {"#12345g", false},
      {"#12 456", false},
      {"##12345", false},
      {"#12345\xd9", false},     // 7 bytes, the last not ASCII
      {"#1234\xc3\xa9", false},  // 7 bytes with "é"
      {std::string("#12345\0", 7), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_hex_color(c.text), c.ok);
  }
}

TEST(ScreenshotTemplateChecks, SaveSummaryWording) {
  struct Case {
    records::ScreenshotTemplatesSaved saved;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{3, 2, 2}, "saved 3 screenshot template(s); deleted 2 unreferenced background picture(s)"},
      {{0, 0, 0}, "saved 0 screenshot template(s); deleted 0 unreferenced background picture(s)"},
      {{3, 2, 1},
       "saved 3 screenshot template(s); 2 background picture(s) no longer referenced, 1 deleted"},
      {{12, 5, 0},
       "saved 12 screenshot template(s); 5 background picture(s) no longer referenced, 0 deleted"},
  };
  for (const Case& c : cases) EXPECT_EQ(screenshot_save_summary(c.saved), c.expected);
}

TEST(ScreenshotTemplateChecks, TemplatesWithDigestHashesTheCompactCollection) {
  // Known answers: SHA-256 of {"schemaVersion":1,"templates":[]} and of the same with 2.
  records::ScreenshotTemplateCollection empty;
  const records::ScreenshotTemplatesWithDigest answer = templates_with_digest(empty);
  EXPECT_EQ(answer.digest, "32b8b558a3d5ba60eff8955b391aa2d0caad80eafe8b4372f5b35a4c09ff57c0");
  EXPECT_EQ(answer.collection, empty);
  empty.schema_version = 2;
  EXPECT_EQ(screenshot_collection_digest(empty),
            "1928bddd6e70562e4c6d229d01ae313c80ac25462a1dda8b8f03f941c8b28e1c");

  // Any change of a template changes the digest; equal records give equal digests.
  records::ScreenshotTemplate layout;
  layout.id = "tpl:3f2504e0-4f89-11d3-9a0c-0305e82c3301";
  layout.name = "Pano";
  records::ScreenshotTemplateCollection one;
  one.templates.push_back(layout);
  records::ScreenshotTemplateCollection same = one;
  records::ScreenshotTemplateCollection renamed = one;
  renamed.templates[0].name = "Pano ";
  const std::string digest = templates_with_digest(one).digest;
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(templates_with_digest(same).digest, digest);
  EXPECT_NE(templates_with_digest(renamed).digest, digest);
  EXPECT_EQ(json::to_json_text(templates_with_digest(one))
                .rfind("{\"digest\":\"" + digest + "\",\"collection\":{", 0),
            0u);
}

}  // namespace
}  // namespace keldrin::config
