#pragma once
// Routines of the template exchange over stored records: finding the local tag node that an
// exchanged image slot names, telling whether stored JSON holds content its record drops,
// and merging name lists without repeats.

#include <optional>
#include <string>
#include <vector>

#include "keldrin/core/records/portable_template.hpp"
#include "keldrin/core/records/taxonomy.hpp"
#include "keldrin/core/util/json_value.hpp"

namespace keldrin::records {

// The id of the local document tag that `path` names, or nullopt. The start is the root
// whose id is `root_id` (its name then not compared), else the first document-scope root
// named by the first name (exactly, then ignoring letter case with full Unicode
// lower-casing); each further name picks the first child so named (exactly, then ignoring
// case). Only a non-root node of document scope is an answer, so a one-name path and an
// empty one never resolve.
std::optional<std::string> resolve_tag_path(const std::vector<TaxNode>& roots, const TagPath& path);

// Whether `a` holds content that `b` lacks: a key of an object that the other object lacks,
// or a list whose length differs, at any depth. Scalars are never compared, and values of
// different kinds answer false. Of a key repeated in an object, its last value counts.
bool json_has_extra_content(const json::Value& a, const json::Value& b);

// Appends each of `more` that `names` does not hold yet (byte equality), in order, so the
// result holds each name once, in order of first appearance.
void append_distinct_names(std::vector<std::string>& names, std::vector<std::string> more);

}  // namespace keldrin::records
