#pragma once
// The relationships parts (".rels") of an OOXML template in memory: read once, edited
// (a picture relationship added per edited part, thumbnails dropped) and written back only
// where they changed, as splices of their text or, for a new part, a minimal document.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

inline constexpr std::string_view kPackageRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr std::string_view kImageRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

struct PackageRelationship {
  bool from_document = false;  // read from the part, not added in memory
  std::size_t element = 0;     // its Relationship element when from_document
  std::string id;
  std::string type;
  std::string target;
  bool external = false;  // TargetMode exactly "External"
};

struct RelsPart {
  std::string base_folder;
  std::optional<XmlIndex> document;  // absent for a part created in memory
  std::vector<PackageRelationship> relationships;
  std::set<std::size_t> removed;  // indices of dead relationships

  bool live(std::size_t i) const { return !removed.contains(i); }
};

using RelsMap = std::map<std::string, RelsPart>;

// Every relationships part of the package by path. Throws the kind's invalid-file error for
// a part that is unreadable, does not parse, or holds an undecodable Id, Type, Target or
// TargetMode; read errors propagate.
RelsMap read_relationship_parts(TemplatePackage& package);

// "dir/name" gives "dir/_rels/name.rels"; "name" gives "_rels/name.rels".
std::string relationships_part_name(std::string_view part);

// The part stored under `name`, inserted empty (no document) when the map has none.
RelsPart& relationships_record_entry(RelsMap& map, const std::string& name);

bool is_picture_relationship_type(std::string_view type);
bool is_thumbnail_relationship_type(std::string_view type);

// The id of a live, internal picture relationship to `target_part`, or of a new one
// ("rIdKdPh" and the smallest free number) appended with a relative target.
std::string ensure_picture_relationship(RelsPart& part, std::string_view target_part);

// Marks the live thumbnail relationships dead; answers the internal ones' targets as written.
std::vector<std::string> remove_thumbnail_relationships(RelsPart& part);

bool relationship_points_to_picture(const RelsPart& part, std::string_view id,
                                    std::string_view part_name);
bool is_picture_relationship_id(const RelsPart& part, std::string_view id);

struct SerializedRels {
  bool failed = false;
  std::optional<std::string> text;  // nullopt with !failed: unchanged
};
SerializedRels serialize_relationship_part(const RelsPart& part);

// `<Relationship Id=".." Type=".." Target=".."/>` for each, values escaped for double quotes.
std::string relationship_elements_text(const std::vector<PackageRelationship>& relationships);

// The header, footer and chart parts of a Word document's main part, from the text of
// "word/_rels/document.xml.rels"; nullopt when the part is not a plain relationships part or
// one of those relationships has an unusable target.
std::optional<std::vector<std::string>> main_document_part_targets(std::string_view rels_text);

}  // namespace keldrin::templates
