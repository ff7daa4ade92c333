#include "keldrin/core/records/document_template.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrin::records {
namespace {

// The bare message of the refusal, or "" when the slot reads.
std::string slot_refusal(const std::string& text, ImageSlot* out = nullptr) {
  try {
    ImageSlot slot = json::from_json_text<ImageSlot>(text);
    if (out) *out = slot;
    return "";
  } catch (const json::ReadError& e) {
    return e.bare_message();
  }
}

TEST(ImageSlotRecord, ReadsItsSixFieldsAndRefusesWhatIsNoSlot) {
  struct Case {
    std::string text;
    std::string refusal;  // "" reads
  };
  const std::vector<Case> cases = {
      {R"({"source":"last"})", "missing field `tag`"},
      {"{}", "missing field `tag`"},
      {R"({"tag":"a"})", "missing field `source`"},
      {R"({"tag":"a","source":"last","caption":null})", "invalid type: null, expected a string"},
      {R"({"tag":null,"source":"last"})", "invalid type: null, expected a string"},
      {R"({"tag":"a","source":"last","requiredRatioW":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"tag":"a","source":"last","requiredRatioH":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"tag":"a","source":"last","requiredRatioW":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      // A key that differs in letter case is another key: skipped, so `tag` is missing.
      {R"({"Tag":"a","source":"last"})", "missing field `tag`"},
      {R"({"tag":"a","tag":"a","source":"last"})", "duplicate field `tag`"},
      {R"(["a"])", "invalid length 1, expected struct ImageSlot with 6 elements"},
      {"[]", "invalid length 0, expected struct ImageSlot with 6 elements"},
      {R"("a")", "invalid type: string \"a\", expected struct ImageSlot"},
      {"null", "invalid type: null, expected struct ImageSlot"},
      {"5", "invalid type: integer `5`, expected struct ImageSlot"},
      {"true", "invalid type: boolean `true`, expected struct ImageSlot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(slot_refusal(c.text), c.refusal);
  }
  // Seven elements are one too many.
  EXPECT_NE(slot_refusal(R"(["a","s",null,"",null,null,null])"), "");
}

TEST(ImageSlotRecord, AbsentKeysTakeTheirDefaultsAndValuesStayAsStored) {
  const ImageSlot minimal{"a", "last", std::nullopt, "", std::nullopt, std::nullopt};
  struct Case {
    std::string text;
    ImageSlot slot;
  };
  const std::vector<Case> cases = {
      {R"({"tag":"a","source":"last"})", minimal},
      {R"(["a","last"])", minimal},
      {R"(["a","last",null,"",null,null])", minimal},
      {R"({"tag":"a","source":"last","tagNodeId":null})", minimal},
      // Undeclared keys, whatever they hold, are skipped; members after them still count.
      {R"({"tag":"a","x":{"y":[1,{"z":[[]]}]},"Caption":5,"source":"last"})", minimal},
      // The reader checks types only: a blank node id, a zero side and any source stay.
      {R"({"tag":"a","source":"sideways","tagNodeId":"","caption":"c","requiredRatioW":0})",
       ImageSlot{"a", "sideways", "", "c", 0, std::nullopt}},
      {R"(["t","initial","n1","Cap {x}",4294967295,3])",
       ImageSlot{"t", "initial", "n1", "Cap {x}", 4294967295u, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ImageSlot slot;
    ASSERT_EQ(slot_refusal(c.text, &slot), "");
    EXPECT_EQ(slot, c.slot);
  }
}

TEST(ImageSlotRecord, ABadSlotFailsTheWholeConfiguration) {
  EXPECT_EQ(json::from_json_text<TemplateConfig>("{}"), TemplateConfig{});
  try {
    json::from_json_text<TemplateConfig>(
        R"({"imageSlots":[{"tag":"a","source":"last"},{"tag":"b"}],"customFieldAliases":{}})");
    ADD_FAILURE() << "read a configuration with a broken slot";
  } catch (const json::ReadError& e) {
    EXPECT_EQ(e.bare_message(), "missing field `source`");
  }
  // The stored form: every key, absent values as null.
  TemplateConfig config;
  config.image_slots.push_back(ImageSlot{"a", "last", std::nullopt, "", 4, std::nullopt});
  EXPECT_EQ(json::to_json_text(config),
            R"({"imageSlots":[{"tag":"a","source":"last","tagNodeId":null,"caption":"",)"
            R"("requiredRatioW":4,"requiredRatioH":null}]})");
}

}  // namespace
}  // namespace keldrin::records
