#include "keldrin/core/templates/relationships.hpp"

#include <algorithm>
#include <unordered_map>

#include "keldrin/core/templates/package_references.hpp"
#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/util/input_checks.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kIdPrefix = "rIdKdPh";
constexpr std::string_view kHeaderType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/header";
constexpr std::string_view kFooterType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer";
constexpr std::string_view kChartType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/chart";

std::vector<std::string_view> split_keep_empty(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find('/', start);
    parts.push_back(
        text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

std::string relative_target(std::string_view base, std::string_view target) {
  const auto from = split_keep_empty(base);
  const auto to = split_keep_empty(target);
  std::size_t shared = 0;
  while (shared < from.size() && shared + 1 < to.size() && from[shared] == to[shared]) ++shared;
  std::string out;
  for (std::size_t i = shared; i < from.size(); ++i) out += "../";
  for (std::size_t i = shared; i < to.size(); ++i) {
    if (i > shared) out += '/';
    out += to[i];
  }
  return out;
}

}  // namespace

bool is_picture_relationship_type(std::string_view type) {
  return type == kImageRelationshipType ||
         type == "http://purl.oclc.org/ooxml/officeDocument/relationships/image" ||
         type == "http://schemas.microsoft.com/office/2007/relationships/hdphoto";
}

bool is_thumbnail_relationship_type(std::string_view type) {
  return type ==
             "http://schemas.openxmlformats.org/package/2006/relationships/metadata/thumbnail" ||
         type ==
             "http://schemas.openxmlformats.org/officeDocument/2006/relationships/metadata/"
             "thumbnail";
}

RelsMap read_relationship_parts(TemplatePackage& package) {
  RelsMap map;
  for (const ZipEntry& entry : package.entries()) {
    if (!is_relationships_part_name(entry.name)) continue;
    auto text = package.read_text(entry.name);
    if (!text) throw invalid_template_file_error(package.kind());
    auto index = parse_xml_index(std::move(*text));
    if (!index) throw invalid_template_file_error(package.kind());
    RelsPart part;
    part.base_folder = part_base_directory(entry.name);
    for (std::size_t e = 0; e < index->elements.size(); ++e) {
      if (!element_is(*index, e, kPackageRelationshipsNs, "Relationship")) continue;
      PackageRelationship r;
      r.from_document = true;
      r.element = e;
      for (const auto& [local, field] : {std::pair<std::string_view, std::string*>{"Id", &r.id},
                                         {"Type", &r.type},
                                         {"Target", &r.target}}) {
        const auto value = attribute_value_of(*index, e, std::nullopt, local);
        if (value.failed()) throw invalid_template_file_error(package.kind());
        if (value.value) *field = *value.value;
      }
      const auto mode = attribute_value_of(*index, e, std::nullopt, "TargetMode");
      if (mode.failed()) throw invalid_template_file_error(package.kind());
      r.external = mode.value && *mode.value == "External";
      part.relationships.push_back(std::move(r));
    }
    part.document = std::move(*index);
    map.emplace(entry.name, std::move(part));
  }
  return map;
}

std::string relationships_part_name(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) +
         ".rels";
}

RelsPart& relationships_record_entry(RelsMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it == map.end()) {
    RelsPart part;
    part.base_folder = part_base_directory(name);
    it = map.emplace(name, std::move(part)).first;
  }
  return it->second;
}

std::string ensure_picture_relationship(RelsPart& part, std::string_view target_part) {
  for (std::size_t i = 0; i < part.relationships.size(); ++i) {
    const auto& r = part.relationships[i];
    if (!part.live(i) || r.external || !is_picture_relationship_type(r.type)) continue;
    if (resolve_relationship_target(part.base_folder, r.target) == target_part) return r.id;
  }
  std::string id;
  for (std::size_t n = 1;; ++n) {
    id = std::string(kIdPrefix) + std::to_string(n);
    const bool used = std::any_of(part.relationships.begin(), part.relationships.end(),
                                  [&](const PackageRelationship& r) { return r.id == id; });
    if (!used) break;
  }
  PackageRelationship added;
  added.id = id;
  added.type = kImageRelationshipType;
  added.target = relative_target(part.base_folder, target_part);
  part.relationships.push_back(std::move(added));
  return id;
}

std::vector<std::string> remove_thumbnail_relationships(RelsPart& part) {
  std::vector<std::string> targets;
  for (std::size_t i = 0; i < part.relationships.size(); ++i) {
    const auto& r = part.relationships[i];
    if (!part.live(i) || !is_thumbnail_relationship_type(r.type)) continue;
    part.removed.insert(i);
    if (!r.external) targets.push_back(r.target);
  }
  return targets;
}

bool relationship_points_to_picture(const RelsPart& part, std::string_view id,
                                    std::string_view part_name) {
  for (std::size_t i = 0; i < part.relationships.size(); ++i) {
    const auto& r = part.relationships[i];
    if (part.live(i) && !r.external && r.id == id && is_picture_relationship_type(r.type) &&
        resolve_relationship_target(part.base_folder, r.target) == part_name) {
      return true;
    }
  }
  return false;
}

bool is_picture_relationship_id(const RelsPart& part, std::string_view id) {
  for (std::size_t i = 0; i < part.relationships.size(); ++i) {
    if (part.live(i) && part.relationships[i].id == id &&
        is_picture_relationship_type(part.relationships[i].type)) {
      return true;
    }
  }
  return false;
}

std::string relationship_elements_text(const std::vector<PackageRelationship>& relationships) {
  std::string out;
  for (const auto& r : relationships) {
    out += "<Relationship Id=\"" + escape_xml_attribute(r.id, '"') + "\" Type=\"" +
           escape_xml_attribute(r.type, '"') + "\" Target=\"" +
           escape_xml_attribute(r.target, '"') + "\"/>";
  }
  return out;
}

SerializedRels serialize_relationship_part(const RelsPart& part) {
  std::vector<PackageRelationship> added;
  for (const auto& r : part.relationships) {
    if (!r.from_document) added.push_back(r);
  }
  if (!part.document) {
    if (added.empty()) return {};
    return {
        false,
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Relationships xmlns=\"" +
            std::string(kPackageRelationshipsNs) + "\">" + relationship_elements_text(added) +
            "</Relationships>"};
  }
  if (added.empty() && part.removed.empty()) return {};
  XmlEdits edits;
  for (const std::size_t i : part.removed) {
    if (part.relationships[i].from_document) edits.remove_element(part.relationships[i].element);
  }
  const auto root = document_element(*part.document);
  if (!root) return {true, std::nullopt};
  for (const auto& r : added) edits.append_content(*root, relationship_elements_text({r}));
  auto text = apply_xml_edits(edits, *part.document);
  if (!text) return {true, std::nullopt};
  return {false, std::move(*text)};
}

std::optional<std::vector<std::string>> main_document_part_targets(std::string_view rels_text) {
  const auto index = parse_xml_index(std::string(rels_text));
  if (!index) return std::nullopt;
  const auto root = document_element(*index);
  if (!root || !element_is(*index, *root, kPackageRelationshipsNs, "Relationships"))
    return std::nullopt;
  struct Target {
    std::string type;
    std::optional<std::string> mode;
    std::optional<std::string> target;
  };
  std::vector<std::string> order;
  std::unordered_map<std::string, Target> by_id;
  for (std::size_t e = 0; e < index->elements.size(); ++e) {
    if (e == *root) continue;
    if (index->elements[e].parent != root ||
        !element_is(*index, e, kPackageRelationshipsNs, "Relationship")) {
      return std::nullopt;
    }
    const auto id = attribute_value_of(*index, e, std::nullopt, "Id");
    if (!id.value || id.value->empty() || *id.value == "__proto__") return std::nullopt;
    const auto type = attribute_value_of(*index, e, std::nullopt, "Type");
    const auto mode = attribute_value_of(*index, e, std::nullopt, "TargetMode");
    const auto target = attribute_value_of(*index, e, std::nullopt, "Target");
    if (type.failed() || mode.failed() || target.failed()) return std::nullopt;
    if (!by_id.contains(*id.value)) order.push_back(*id.value);
    by_id[*id.value] = {type.value.value_or(""), mode.value, target.value};
  }
  std::vector<std::string> parts;
  for (const std::string& id : order) {
    const Target& t = by_id[id];
    if (t.type != kHeaderType && t.type != kFooterType && t.type != kChartType) continue;
    if ((t.mode && *t.mode != "Internal") || !t.target || t.target->empty()) return std::nullopt;
    // Targets are written relative to "word" or from the package root; both name a part
    // below "word" ("header1.xml", "/word/header1.xml", "../word/header1.xml").
    std::string_view rest = *t.target;
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.starts_with("word")) rest.remove_prefix(4);
    if (rest.starts_with('/')) rest.remove_prefix(1);
    std::string name;
    if (rest.starts_with("word")) {
      name = std::string(rest);
    } else {
      // Relative to "word": a ".." climbs out of it.
      std::vector<std::string_view> segments{"word"};
      std::size_t start = 0;
      while (start <= rest.size()) {
        const std::size_t at = std::min(rest.find('/', start), rest.size());
        const std::string_view segment = rest.substr(start, at - start);
        if (segment == "..") {
          if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
          segments.push_back(segment);
        }
        start = at + 1;
      }
      for (const auto segment : segments) name += (name.empty() ? "" : "/") + std::string(segment);
    }
    if (!util::package_part_name(name)) return std::nullopt;
    parts.push_back(std::move(name));
  }
  return parts;
}

}  // namespace keldrin::templates
