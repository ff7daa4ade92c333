#include "keldrin/core/patients/relation_type_label.hpp"

#include <gtest/gtest.h>

#include "keldrin/core/app_error.hpp"
#include "outcome.hpp"

namespace keldrin::db::patient_relation_repository {
namespace {

std::string outcome_of(std::string_view label, std::string_view side) {
  std::string kept;
  const std::string outcome = testing::outcome([&] { kept = require_label(label, side); });
  return outcome == "ok" ? "ok: " + kept : outcome;
}

TEST(RelationTypeLabel, TrimsUnicodeWhiteSpaceAndRefusesNothingLeft) {
  struct Case {
    std::string label;
    std::string side;
    std::string outcome;
  };
  const Case cases[] = {
      {"  Parent\t", "forward", "ok: Parent"},
      {"\u3000Older sibling\u00a0", "forward", "ok: Older sibling"},
      {"Step\u2003child", "reverse", "ok: Step\u2003child"},  // inside stays
      {"\u200bX\u200b", "forward", "ok: \u200bX\u200b"},      // zero-width space is not White_Space
      {"\ufeffX", "forward", "ok: \ufeffX"},                  // nor is the byte order mark
      {" \t\r\n\v\f", "reverse", "ValidationError: a relation type needs a reverse label"},
      {"", "forward", "ValidationError: a relation type needs a forward label"},
      {"\u00a0", "forward", "ValidationError: a relation type needs a forward label"},
      {"\u3000", "reverse", "ValidationError: a relation type needs a reverse label"},
      {"\u0085\u1680\u2000\u200a\u2028\u2029\u202f\u205f", "forward",
       "ValidationError: a relation type needs a forward label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(outcome_of(c.label, c.side), c.outcome);
  }
}

}  // namespace
}  // namespace keldrin::db::patient_relation_repository
