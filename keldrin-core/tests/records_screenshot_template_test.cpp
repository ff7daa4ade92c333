#include "keldrin/core/records/screenshot_template.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace keldrin::records {
namespace {

// The bare message of reading T from text, or "ok".
template <class T>
std::string read_outcome(std::string_view text) {
  try {
    json::from_json_text<T>(text);
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
  return "ok";
}

constexpr std::string_view kMinimal =
    R"({"id":"tpl:1","name":"N","background":"#ffffff","textColor":"#000000",)"
    R"("logoPosition":"topLeft"})";

// kMinimal with extra members spliced in before its closing brace.
std::string minimal_with(std::string_view extra) {
  std::string text(kMinimal);
  text.insert(text.size() - 1, "," + std::string(extra));
  return text;
}

const char* const kTextBox =
    R"({"id":"box:1","text":"t","x":0.1,"y":0.2,"rotation":0,"fontSize":0.05,)"
    R"("fontFamily":"sans","color":"#000000","background":"#ffffff"})";

TEST(ScreenshotTemplateRecord, MinimalTemplateTakesDefaultsAndWritesAllEighteenKeys) {
  const auto t = json::from_json_text<ScreenshotTemplate>(kMinimal);
  EXPECT_EQ(t.id, "tpl:1");
  EXPECT_FALSE(t.header_text);
  EXPECT_FALSE(t.footer_text);
  EXPECT_FALSE(t.logo_mime);
  EXPECT_FALSE(t.logo_base64);
  EXPECT_TRUE(t.show_dates);
  EXPECT_TRUE(t.show_elapsed);
  EXPECT_FALSE(t.logo_box);
  EXPECT_TRUE(t.text_boxes.empty());
  EXPECT_FALSE(t.date_caption);
  EXPECT_FALSE(t.elapsed_caption);
  EXPECT_FALSE(t.cells);
  EXPECT_FALSE(t.stage_aspect);
  EXPECT_FALSE(t.background_image);
  EXPECT_EQ(json::to_json_text(t),
            R"({"id":"tpl:1","name":"N","headerText":null,"footerText":null,)"
            R"("background":"#ffffff","textColor":"#000000","logoPosition":"topLeft",)"
            R"("logoMime":null,"logoBase64":null,"showDates":true,"showElapsed":true,)"
            R"("logoBox":null,"textBoxes":[],"dateCaption":null,"elapsedCaption":null,)"
            R"("cells":null,"stageAspect":null,"backgroundImage":null})");
}

TEST(ScreenshotTemplateRecord, CellsDistinguishNoValueFromAnEmptyList) {
  struct Case {
    const char* extra;  // spliced into the minimal template; "" for none
    bool has_cells;
    const char* written;
  };
  const Case cases[] = {
      {"", false, R"("cells":null)"},
      {R"("cells":null)", false, R"("cells":null)"},
      {R"("cells":[])", true, R"("cells":[])"},
      {R"("cells":[{"x":0,"y":0,"width":1,"height":0.5,"order":255}])", true,
       R"("cells":[{"x":0.0,"y":0.0,"width":1.0,"height":0.5,"order":255}])"},
      {R"("cells":[[0,0,1,1]])", true,
       R"("cells":[{"x":0.0,"y":0.0,"width":1.0,"height":1.0,"order":null}])"},
  };
  for (const auto& c : cases) {
    const std::string input = *c.extra ? minimal_with(c.extra) : std::string(kMinimal);
    const auto t = json::from_json_text<ScreenshotTemplate>(input);
    EXPECT_EQ(t.cells.has_value(), c.has_cells) << c.extra;
    EXPECT_NE(json::to_json_text(t).find(c.written), std::string::npos) << c.extra;
  }
}

TEST(ScreenshotTemplateRecord, ReadingFailuresNameTheirCause) {
  struct Case {
    std::string input;
    const char* message;
  };
  const Case cases[] = {
      {minimal_with(R"("textBoxes":null)"), "invalid type: null, expected a sequence"},
      {R"({"ID":"tpl:1","name":"N","background":"#fff","textColor":"#000","logoPosition":"a"})",
       "missing field `id`"},
      {minimal_with(R"("name":"N")"), "duplicate field `name`"},
      {minimal_with(R"("showDates":null)"), "invalid type: null, expected a boolean"},
      {minimal_with(R"("stageAspect":"wide")"), R"(invalid type: string "wide", expected f64)"},
      {minimal_with(R"("logoBox":"topLeft")"),
       R"(invalid type: string "topLeft", expected struct ScreenshotLogoBox)"},
      {minimal_with(R"("logoBox":{"x":0,"y":0})"), "missing field `size`"},
      {minimal_with(R"("cells":[{"x":0,"y":0,"width":1,"height":1,"order":256}])"),
       "invalid value: integer `256`, expected u8"},
      {minimal_with(R"("cells":[{"x":0,"y":0,"width":1,"height":1,"order":-1}])"),
       "invalid value: integer `-1`, expected u8"},
      {minimal_with(R"("cells":[{"x":0,"y":0,"width":1,"height":1,"order":1.5}])"),
       "invalid type: floating point `1.5`, expected u8"},
      {minimal_with(R"("cells":[{"x":0,"y":0,"width":1,"height":1,"order":1e0}])"),
       "invalid type: floating point `1.0`, expected u8"},
      // The first failing element fails the list and the template.
      {minimal_with(R"("textBoxes":[)" + std::string(kTextBox) + R"(,{"text":"t"}])"),
       "missing field `id`"},
      {minimal_with(R"("dateCaption":{"x":0,"y":0,"rotation":0,"fontSize":0.1,"color":"#000000",)"
                    R"("background":"#ffffff"})"),
       "missing field `fontFamily`"},
      {minimal_with(R"("backgroundImage":{"file":7,"x":0,"y":0,"width":1,"height":1})"),
       "invalid type: integer `7`, expected a string"},
      {R"(["tpl:1","N",null,null,"#fff","#000"])",
       "invalid length 6, expected struct ScreenshotTemplate with 18 elements"},
      {R"(["tpl:1","N",null])",
       "invalid length 4, expected struct ScreenshotTemplate with 18 elements"},
      {R"("tpl:1")", R"(invalid type: string "tpl:1", expected struct ScreenshotTemplate)"},
      {"null", "invalid type: null, expected struct ScreenshotTemplate"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_outcome<ScreenshotTemplate>(c.input), c.message) << c.input;
  }
}

TEST(ScreenshotTemplateRecord, CollectionNeedsItsVersionAndDefaultsItsLayouts) {
  struct Case {
    std::string input;
    std::string outcome;  // "version N, M layouts" or the refusal
  };
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1})", "version 1, 0 layouts"},
      {"[1]", "version 1, 0 layouts"},
      {R"({"schemaVersion":-2,"templates":[]})", "version -2, 0 layouts"},
      {R"({"templates":[]})", "missing field `schemaVersion`"},
      {"[]", "invalid length 0, expected struct ScreenshotTemplateCollection with 2 elements"},
      {R"({"schemaVersion":1,"templates":null})", "invalid type: null, expected a sequence"},
      {R"({"schemaVersion":1.0})", "invalid type: floating point `1.0`, expected i64"},
  };
  for (const Case& c : cases) {
    std::string outcome;
    try {
      const auto read = json::read_record_from_text<ScreenshotTemplateCollection>(c.input);
      outcome = "version " + std::to_string(read.schema_version) + ", " +
                std::to_string(read.templates.size()) + " layouts";
    } catch (const json::ReadError& e) {
      outcome = e.bare_message();
    }
    EXPECT_EQ(outcome, c.outcome) << c.input;
  }
}

TEST(ScreenshotTemplateRecord, PositionalFormEndsAfterAnyMemberFromTheLastRequiredOne) {
  struct Case {
    std::string (*read)(std::string_view);
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {read_outcome<ScreenshotTextBox>,
       R"(["box:1","t",0,0,0,0.1,"sans",false,"left","#000000",1,"#ffffff"])", "ok"},
      {read_outcome<ScreenshotTextBox>,
       R"(["box:1","t",0,0,0,0.1,"sans",false,"left","#000000",1])",
       "invalid length 11, expected struct ScreenshotTextBox with 13 elements"},
      {read_outcome<ScreenshotCaption>, R"([0,0,0,0.1,"sans",false,"left","#000000",1,"#fff"])",
       "ok"},
      {read_outcome<ScreenshotCaption>, R"([0,0,0,0.1,"sans"])",
       "invalid length 7, expected struct ScreenshotCaption with 11 elements"},
      {read_outcome<ScreenshotCell>, "[0,0,1,1]", "ok"},
      {read_outcome<ScreenshotCell>, "[0,0,1]",
       "invalid length 3, expected struct ScreenshotCell with 5 elements"},
      {read_outcome<ScreenshotLogoBox>, "[0,0]",
       "invalid length 2, expected struct ScreenshotLogoBox with 3 elements"},
      {read_outcome<ScreenshotBackgroundImage>, R"(["bg.png",0,0,1])",
       "invalid length 4, expected struct ScreenshotBackgroundImage with 5 elements"},
      {read_outcome<ScreenshotCell>, "[0,0,1,1,2,3]",
       "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.read(c.input), c.message) << c.input;
  }

  const auto t = json::from_json_text<ScreenshotTemplate>(
      R"(["tpl:1","N",null,"foot","#ffffff","#000000","bottomRight"])");
  EXPECT_EQ(t.footer_text, "foot");
  EXPECT_EQ(t.logo_position, "bottomRight");
  EXPECT_TRUE(t.show_dates);
  EXPECT_TRUE(t.show_elapsed);
  EXPECT_TRUE(t.text_boxes.empty());
  EXPECT_FALSE(t.cells);
  EXPECT_FALSE(t.background_image);
}

TEST(ScreenshotTemplateRecord, TextBoxAndCaptionTakeTheirStyleDefaults) {
  const auto box = json::from_json_text<ScreenshotTextBox>(kTextBox);
  EXPECT_FALSE(box.bold);
  EXPECT_EQ(box.align, "center");
  EXPECT_EQ(box.opacity, 1.0);
  EXPECT_EQ(box.background_opacity, 0.0);
  const auto caption = json::from_json_text<ScreenshotCaption>(
      R"({"x":0,"y":0,"rotation":0,"fontSize":0.1,"fontFamily":"mono","color":"#000000",)"
      R"("background":"#ffffff"})");
  EXPECT_FALSE(caption.bold);
  EXPECT_EQ(caption.align, "center");
  EXPECT_EQ(caption.opacity, 1.0);
  EXPECT_EQ(caption.background_opacity, 0.0);
}

TEST(ScreenshotTemplateRecord, UnknownKeysAreSkippedWithTheirValues) {
  const auto t = json::from_json_text<ScreenshotTemplate>(
      minimal_with(R"("future":{"nested":[1,{"id":2}]},"more":[[],{}],"future":null)"));
  EXPECT_EQ(t, json::from_json_text<ScreenshotTemplate>(kMinimal));
}

TEST(ScreenshotTemplateRecord, NumbersAreWrittenInOneFormWhateverFormTheyWereGivenIn) {
  const auto from_integer = json::from_json_text<ScreenshotLogoBox>(R"({"x":1,"y":0,"size":0.1})");
  const auto from_float =
      json::from_json_text<ScreenshotLogoBox>(R"({"x":1.00,"y":0e0,"size":1e-1})");
  EXPECT_EQ(from_integer.x, 1.0);
  EXPECT_EQ(json::to_json_text(from_integer), R"({"x":1.0,"y":0.0,"size":0.1})");
  EXPECT_EQ(json::to_json_text(from_float), json::to_json_text(from_integer));
}

ScreenshotCaption caption(double y) {
  return {0.5, y, 0, 0.04, "hand", false, "right", "#aabbcc", 0.5, "#000000", 0.25};
}

TEST(ScreenshotTemplateRecord, FullCollectionWritesExactBytesAndReadsBackToThem) {
  ScreenshotTemplate t;
  t.id = "tpl:1";
  t.name = "Vorher/Nachher \"A\"";
  t.header_text = "Praxis\tDr. Ö";
  t.footer_text = "line\nbreak\x01";
  t.background = "#ffffff";
  t.text_color = "#000000";
  t.logo_position = "topRight";
  t.logo_mime = "image/png";
  t.logo_base64 = "iVBORw0KGgo=";
  t.show_dates = false;
  t.show_elapsed = true;
  t.logo_box = ScreenshotLogoBox{0.9, 0.05, 0.1};
  t.text_boxes = {
      {"box:1", "a\\b", 1, 0.5, -90, 0.05, "serif", true, "left", "#112233", 0.75, "#ffffff", 0}};
  t.date_caption = caption(0.1);
  t.elapsed_caption = caption(0.9);
  t.cells = std::vector<ScreenshotCell>{{0, 0, 0.5, 1, 1}, {0.5, 0, 0.5, 1, std::nullopt}};
  t.stage_aspect = 16.0 / 9.0;
  t.background_image = ScreenshotBackgroundImage{"bg-1.jpg", 0, 0, 1, 1e-7};
  ScreenshotTemplateCollection collection{1,
                                          {t, json::from_json_text<ScreenshotTemplate>(kMinimal)}};

  const std::string caption_text =
      R"({"x":0.5,"y":%,"rotation":0.0,"fontSize":0.04,"fontFamily":"hand","bold":false,)"
      R"("align":"right","color":"#aabbcc","opacity":0.5,"background":"#000000",)"
      R"("backgroundOpacity":0.25})";
  auto caption_at = [&](const char* y) {
    std::string s = caption_text;
    s.replace(s.find('%'), 1, y);
    return s;
  };
  const std::string expected =
      R"({"schemaVersion":1,"templates":[{"id":"tpl:1","name":"Vorher/Nachher \"A\"",)"
      R"("headerText":"Praxis\tDr. Ö","footerText":"line\nbreak\u0001",)"
      R"("background":"#ffffff","textColor":"#000000","logoPosition":"topRight",)"
      R"("logoMime":"image/png","logoBase64":"iVBORw0KGgo=","showDates":false,)"
      R"("showElapsed":true,"logoBox":{"x":0.9,"y":0.05,"size":0.1},)"
      R"("textBoxes":[{"id":"box:1","text":"a\\b","x":1.0,"y":0.5,"rotation":-90.0,)"
      R"("fontSize":0.05,"fontFamily":"serif","bold":true,"align":"left","color":"#112233",)"
      R"("opacity":0.75,"background":"#ffffff","backgroundOpacity":0.0}],)"
      R"("dateCaption":)" +
      caption_at("0.1") + R"(,"elapsedCaption":)" + caption_at("0.9") +
      R"(,"cells":[{"x":0.0,"y":0.0,"width":0.5,"height":1.0,"order":1},)"
      R"({"x":0.5,"y":0.0,"width":0.5,"height":1.0,"order":null}],)"
      R"("stageAspect":1.7777777777777777,)"
      R"("backgroundImage":{"file":"bg-1.jpg","x":0.0,"y":0.0,"width":1.0,"height":1e-7}},)" +
      json::to_json_text(collection.templates[1]) + "]}";

  const std::string written = json::to_json_text(collection);
  EXPECT_EQ(written, expected);
  const auto back = json::from_json_text<ScreenshotTemplateCollection>(written);
  EXPECT_EQ(back, collection);
  EXPECT_EQ(json::to_json_text(back), written);
}

TEST(ScreenshotTemplateRecord, TextAndParsedTreeGiveTheSameRecordsAndMessages) {
  const std::string good = minimal_with(std::string(R"("textBoxes":[)") + kTextBox + "]");
  EXPECT_EQ(json::from_value<ScreenshotTemplate>(json::parse(good)),
            json::from_json_text<ScreenshotTemplate>(good));

  const std::string bad = "{\n  \"id\": \"tpl:1\",\n  \"id\": \"tpl:2\"\n}";
  try {
    json::from_json_text<ScreenshotTemplate>(bad);
    FAIL() << "duplicate key accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
    EXPECT_EQ(e.message(), "duplicate field `id` at line 3 column 6");
  }
  // A tree built in memory carries no position.
  auto tree = json::Value::object();
  tree.members().push_back({"name", json::Value::string("N"), {}});
  try {
    json::from_value<ScreenshotTemplate>(tree);
    FAIL() << "missing id accepted";
  } catch (const AppError& e) {
    EXPECT_EQ(e.message(), "missing field `id`");
  }
}

TEST(ScreenshotTemplateRecord, NonFiniteNumbersAreWrittenAsNullAndDoNotReadBack) {
  ScreenshotCell cell{std::numeric_limits<double>::infinity(), NAN, 1, 1, std::nullopt};
  const std::string written = json::to_json_text(cell);
  EXPECT_EQ(written, R"({"x":null,"y":null,"width":1.0,"height":1.0,"order":null})");
  EXPECT_EQ(read_outcome<ScreenshotCell>(written), "invalid type: null, expected f64");
  auto t = json::from_json_text<ScreenshotTemplate>(kMinimal);
  t.stage_aspect = NAN;
  EXPECT_NE(json::to_json_text(t).find(R"("stageAspect":null)"), std::string::npos);
}

}  // namespace
}  // namespace keldrin::records
