#pragma once
// The rule for the labels of a patient relation type (the forward label shown on the
// relation's source patient, the reverse label on its target): a label must hold more than
// white space, and is stored without the white space around it. Pure; safe on any thread.

#include <string>
#include <string_view>

namespace keldrin::db::patient_relation_repository {

// `label` without White_Space (Unicode's property: tab to carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) at either end;
// white space inside is kept. Nothing left throws ValidationError
// "a relation type needs a <side> label", `side` being "forward" or "reverse".
std::string require_label(std::string_view label, std::string_view side);

}  // namespace keldrin::db::patient_relation_repository
