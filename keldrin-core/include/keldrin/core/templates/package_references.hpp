#pragma once
// How references inside a template package (relationship targets, ODF links) name package
// parts, and which references are still in use, so that an old picture is only dropped
// when nothing refers to it any more. Part names are zip entry names: no leading "/".

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>

#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

// An ASCII letter, then letters, digits, "+", "-" or ".", then ":" ("C:/x" counts).
bool has_uri_scheme(std::string_view text);

// The part a relationship target names from `base` ("word"), or nullopt for an empty
// target, one with a scheme, one that climbs above the root or one that names the root.
std::optional<std::string> resolve_relationship_target(std::string_view base,
                                                       std::string_view target);

// nullopt when the text holds no "%" or decoding fails (bad escape, not UTF-8).
std::optional<std::string> percent_decode_reference(std::string_view text);

// Every part name a reference may denote: as written, without query or fragment, percent
// decoded, with backslashes as "/", each resolved strictly and leniently.
std::set<std::string> reference_candidates(std::optional<std::string_view> base,
                                           std::string_view reference);

// Members of `ids` that some attribute of the part still holds as its whole value; nullopt
// when a value cannot be decoded.
std::optional<std::unordered_set<std::string>> still_referenced_ids(
    const XmlIndex& index, const std::set<std::string>& ids);

// Package paths that the XML and RDF parts of an ODF package refer to, with
// `content_text` in place of "content.xml". Throws the kind's invalid-file error.
std::unordered_set<std::string> collect_odf_references(TemplatePackage& package,
                                                       std::string_view content_text);

// Ends in ".xml" or ".rels", any case ("[Content_Types].xml" is one).
bool is_xml_part_name(std::string_view name);

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix);
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix);
bool equal_ascii_ci(std::string_view a, std::string_view b);
std::string ascii_lower(std::string_view text);

}  // namespace keldrin::templates
