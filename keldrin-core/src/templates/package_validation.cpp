#include "keldrin/core/templates/package_validation.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/templates/strict_xml.hpp"
#include "keldrin/core/templates/template_package.hpp"

namespace keldrin::templates {

namespace {

constexpr std::string_view kOdtMime = "application/vnd.oasis.opendocument.text";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kManifestNs = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr std::string_view kRelationshipsNs =
    "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr std::string_view kMainType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument";
constexpr std::string_view kStrictMainType =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";
constexpr std::string_view kRelTypeBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kPresentationNs =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kStrictPresentationNs = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kChartNs = "http://schemas.openxmlformats.org/drawingml/2006/chart";

using Form = NamespaceForm;

struct Kind {
  std::string_view main_part;
  std::string_view override_name;
  std::string_view main_content_type;
  std::string_view root;
  std::string_view transitional_ns;
  std::string_view strict_ns;
  bool strict_accepted;
};

constexpr Kind kDocx{"word/document.xml",
                     "/word/document.xml",
                     "application/vnd.openxmlformats-officedocument.wordprocessingml.document."
                     "main+xml",
                     "document",
                     kWordNs,
                     kStrictWordNs,
                     false};
constexpr Kind kPptx{"ppt/presentation.xml",
                     "/ppt/presentation.xml",
                     "application/vnd.openxmlformats-officedocument.presentationml.presentation."
                     "main+xml",
                     "presentation",
                     kPresentationNs,
                     kStrictPresentationNs,
                     true};

bool ends_with_rels(std::string_view name) {
  if (name.size() < 5) return false;
  std::string tail(name.substr(name.size() - 5));
  for (auto& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return tail == ".rels";
}

// Declared uncompressed bytes charged over all format reads of one package.
class Budget {
 public:
  bool charge(std::uint64_t size, std::uint64_t limit) {
    if (size > limit) return false;
    used_ += size;
    return used_ <= kPackageReadBudget;
  }

 private:
  std::uint64_t used_ = 0;
};

struct Package {
  std::span<const std::uint8_t> bytes;
  std::vector<ZipEntry> entries;
  Budget budget;

  const ZipEntry* find(std::string_view name) const {
    for (const auto& entry : entries)
      if (entry.name == name) return &entry;
    return nullptr;
  }

  std::optional<std::string> read(const ZipEntry& entry, std::uint32_t limit) {
    if (!budget.charge(entry.uncompressed_size, limit)) return std::nullopt;
    auto data = read_zip_entry_data(bytes, entry, limit);
    if (!data) return std::nullopt;
    return std::string(data->begin(), data->end());
  }
};

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_media_type(std::string_view value) {
  const auto slash = value.find('/');
  if (slash == std::string_view::npos || value.find('/', slash + 1) != std::string_view::npos)
    return false;
  const auto type = value.substr(0, slash);
  const auto subtype = value.substr(slash + 1);
  return !type.empty() && !subtype.empty() &&
         std::all_of(type.begin(), type.end(), is_token_char) &&
         std::all_of(subtype.begin(), subtype.end(), is_token_char);
}

// A relative part name with no empty, "." or ".." segment and nothing a path could misuse.
bool is_safe_part_name(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.ends_with('/')) return false;
  if (name.find_first_of("\\:*?\"<>|") != std::string_view::npos) return false;
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto end = std::min(name.find('/', start), name.size());
    const auto segment = name.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

// Joins and normalises: empty and "." segments drop, ".." removes the last kept segment.
std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = std::min(path.find('/', start), path.size());
    const auto segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto segment : kept) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

std::optional<std::string> relationships_part_of(std::string_view part) {
  if (part.ends_with('/')) return std::nullopt;
  const auto slash = part.rfind('/');
  const auto folder = slash == std::string_view::npos ? std::string_view() : part.substr(0, slash);
  const auto file = slash == std::string_view::npos ? part : part.substr(slash + 1);
  auto name = normalize_path(std::string(folder) + "/_rels/" + std::string(file) + ".rels");
  if (!is_safe_part_name(name)) return std::nullopt;
  return name;
}

bool relationship_element(const StrictXmlElement& element) {
  if (element.depth == 0) return element.local == "Relationships";
  if (element.depth != 1 || element.ns != kRelationshipsNs || element.local != "Relationship")
    return false;
  const auto* id = element.attribute("Id");
  return id && !id->empty() && *id != "__proto__";
}

bool check_relationships_part(std::string_view text) {
  return check_xml_package_part(text, "Relationships", kRelationshipsNs, relationship_element);
}

struct ContentTypes {
  std::vector<std::pair<std::string, std::string>> defaults;
  std::vector<std::pair<std::string, std::string>> overrides;
};

std::optional<ContentTypes> read_content_types(Package& package, const Kind& kind) {
  const auto* entry = package.find("[Content_Types].xml");
  if (!entry) return std::nullopt;
  const auto text = package.read(*entry, kMaxEntryBytes);
  if (!text) return std::nullopt;
  ContentTypes types;
  int main_overrides = 0;
  const auto handler = [&](const StrictXmlElement& element) {
    if (element.depth == 0) return element.local == "Types";
    if (element.depth != 1 || element.ns != kContentTypesNs) return false;
    const auto* content_type = element.attribute("ContentType");
    if (!content_type || !is_media_type(*content_type)) return false;
    if (element.local == "Default") {
      const auto* extension = element.attribute("Extension");
      if (!extension || extension->empty()) return false;
      for (const char c : *extension)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
      types.defaults.emplace_back(*extension, *content_type);
      return true;
    }
    if (element.local == "Override") {
      const auto* part = element.attribute("PartName");
      if (!part || part->size() < 2 || (*part)[0] != '/' ||
          !is_safe_part_name(std::string_view(*part).substr(1)))
        return false;
      if (*part == kind.override_name) {
        ++main_overrides;
        if (*content_type != kind.main_content_type) return false;
      }
      types.overrides.emplace_back(part->substr(1), *content_type);
      return true;
    }
    return false;
  };
  if (!check_xml_package_part(*text, "Types", kContentTypesNs, handler)) return std::nullopt;
  if (main_overrides != 1) return std::nullopt;
  return types;
}

struct PackageRelationships {
  std::map<std::string, int> status_by_id;  // 0 other, 1 main, 2 strict main, 3 bad main
  std::map<std::string, std::string> type_by_target;
  std::map<std::string, std::string> mode_by_target;

  bool side_target(std::string_view name) const {
    const auto it = type_by_target.find(std::string(name));
    return it != type_by_target.end() && !it->second.empty() && it->second != kMainType &&
           it->second != kStrictMainType;
  }
};

std::optional<PackageRelationships> read_package_relationships(Package& package, const Kind& kind) {
  const auto* entry = package.find("_rels/.rels");
  if (!entry) return std::nullopt;
  const auto text = package.read(*entry, kMaxRelsEntryBytes);
  if (!text) return std::nullopt;
  PackageRelationships rels;
  const auto handler = [&](const StrictXmlElement& element) {
    if (!relationship_element(element)) return false;
    if (element.depth == 0) return true;
    const auto* type = element.attribute("Type");
    const auto* target = element.attribute("Target");
    const auto* mode = element.attribute("TargetMode");
    int status = 0;
    if (type && (*type == kMainType || *type == kStrictMainType)) {
      if (*type == kStrictMainType && !kind.strict_accepted) return false;
      status = *type == kMainType ? 1 : 2;
      const bool target_ok =
          target && (*target == kind.main_part || *target == "/" + std::string(kind.main_part));
      if (!target_ok || (mode && *mode != "Internal")) status = 3;
    }
    rels.status_by_id[*element.attribute("Id")] = status;
    if (target) {
      if (*target == "__proto__") return false;
      rels.type_by_target[*target] = type ? *type : std::string();
      rels.mode_by_target[*target] = mode ? *mode : std::string();
    }
    return true;
  };
  if (!check_xml_package_part(*text, "Relationships", kRelationshipsNs, handler))
    return std::nullopt;
  return rels;
}

std::optional<Form> main_form(const PackageRelationships& rels, const Kind& kind) {
  if (kind.main_part != kPptx.main_part) {
    std::optional<Form> form;
    for (const auto& entry : rels.status_by_id) {
      const int status = entry.second;
      if (status == 0) continue;
      if (status == 3 || form) return std::nullopt;
      form = status == 1 ? Form::transitional : Form::strict;
    }
    return form;
  }
  const auto mode = rels.mode_by_target.find(std::string(kind.main_part));
  if (mode == rels.mode_by_target.end() || (!mode->second.empty() && mode->second != "Internal"))
    return std::nullopt;
  const auto& type = rels.type_by_target.at(std::string(kind.main_part));
  if (type == kMainType) return Form::transitional;
  if (type == kStrictMainType) return Form::strict;
  return std::nullopt;
}

// The header, footer and chart parts the main Word document names, resolved under "word".
struct RelatedPart {
  std::string_view root;
  std::string_view ns;
  std::string name;
};

std::optional<std::vector<RelatedPart>> document_related_parts(std::string_view text) {
  std::map<std::string, RelatedPart> by_id;
  bool bad = false;
  const auto handler = [&](const StrictXmlElement& element) {
    if (!relationship_element(element)) return false;
    if (element.depth == 0) return true;
    const auto* type = element.attribute("Type");
    if (!type || !type->starts_with(kRelTypeBase)) return true;
    const auto kind = std::string_view(*type).substr(kRelTypeBase.size());
    std::string_view root;
    std::string_view ns = kWordNs;
    if (kind == "header") {
      root = "hdr";
    } else if (kind == "footer") {
      root = "ftr";
    } else if (kind == "chart") {
      root = "chartSpace";
      ns = kChartNs;
    } else {
      return true;
    }
    const auto* mode = element.attribute("TargetMode");
    const auto* target = element.attribute("Target");
    if ((mode && *mode != "Internal") || !target || target->empty()) {
      bad = true;
      return false;
    }
    auto name =
        target->starts_with('/') ? normalize_path(*target) : normalize_path("word/" + *target);
    if (!is_safe_part_name(name)) {
      bad = true;
      return false;
    }
    by_id.insert_or_assign(*element.attribute("Id"), RelatedPart{root, ns, std::move(name)});
    return true;
  };
  if (!check_xml_package_part(text, "Relationships", kRelationshipsNs, handler) || bad)
    return std::nullopt;
  std::vector<RelatedPart> parts;
  for (auto& entry : by_id) parts.push_back(std::move(entry.second));
  return parts;
}

bool check_docx_related(Package& package) {
  const auto* rels_entry = package.find("word/_rels/document.xml.rels");
  if (!rels_entry) return true;
  const auto rels_text = package.read(*rels_entry, kMaxRelsEntryBytes);
  if (!rels_text) return false;
  const auto parts = document_related_parts(*rels_text);
  if (!parts) return false;
  std::set<std::pair<std::string, std::string>> read_parts;
  std::set<std::string> read_rels;
  for (const auto& part : *parts) {
    const auto* entry = package.find(part.name);
    if (!entry) return false;
    if (!read_parts.emplace(std::string(part.root), part.name).second) {
      if (!package.budget.charge(entry->uncompressed_size, kMaxEntryBytes)) return false;
    } else {
      const auto text = package.read(*entry, kMaxEntryBytes);
      if (!text || !check_xml_part(*text, part.root, part.ns, PrefixRules::word)) return false;
    }
    const auto rels_name = relationships_part_of(part.name);
    if (!rels_name) return false;
    const auto* part_rels = package.find(*rels_name);
    if (!part_rels) continue;
    if (!read_rels.insert(*rels_name).second) {
      if (!package.budget.charge(part_rels->uncompressed_size, kMaxRelsEntryBytes)) return false;
      continue;
    }
    const auto text = package.read(*part_rels, kMaxRelsEntryBytes);
    if (!text || !check_relationships_part(*text)) return false;
  }
  return true;
}

struct PresentationPartKind {
  std::string_view content_type;
  std::string_view root;
  std::string_view transitional_ns;
  std::string_view strict_ns;
  bool slide_like;
};

const std::vector<PresentationPartKind>& presentation_part_kinds() {
  static const std::vector<PresentationPartKind> kinds{
      {"application/vnd.openxmlformats-officedocument.presentationml.slide+xml", "sld",
       kPresentationNs, kStrictPresentationNs, true},
      {"application/vnd.openxmlformats-officedocument.presentationml.slideMaster+xml", "sldMaster",
       kPresentationNs, kStrictPresentationNs, true},
      {"application/vnd.openxmlformats-officedocument.presentationml.slideLayout+xml", "sldLayout",
       kPresentationNs, kStrictPresentationNs, true},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml",
       "presentation", kPresentationNs, kStrictPresentationNs, true},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml", "settings",
       kWordNs, kStrictWordNs, false},
      {"application/vnd.openxmlformats-package.core-properties+xml", "coreProperties",
       "http://schemas.openxmlformats.org/package/2006/metadata/core-properties",
       "http://schemas.openxmlformats.org/package/2006/metadata/core-properties", false},
      {"application/vnd.openxmlformats-officedocument.extended-properties+xml", "Properties",
       "http://schemas.openxmlformats.org/officeDocument/2006/extended-properties",
       "http://purl.oclc.org/ooxml/officeDocument/extendedProperties", false},
      {"application/vnd.openxmlformats-officedocument.custom-properties+xml", "Properties",
       "http://schemas.openxmlformats.org/officeDocument/2006/custom-properties",
       "http://purl.oclc.org/ooxml/officeDocument/customProperties", false},
      {"application/vnd.openxmlformats-officedocument.drawingml.diagramData+xml", "dataModel",
       "http://schemas.openxmlformats.org/drawingml/2006/diagram",
       "http://purl.oclc.org/ooxml/drawingml/diagram", false},
      {"application/vnd.ms-office.drawingml.diagramDrawing+xml", "drawing",
       "http://schemas.microsoft.com/office/drawing/2008/diagram",
       "http://schemas.microsoft.com/office/drawing/2008/diagram", false},
  };
  return kinds;
}

bool is_main_foreign_type(std::string_view type) {
  static const std::set<std::string_view> kTypes{
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml",
      "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.template.main+xml",
      "application/vnd.ms-word.document.macroEnabled.main+xml",
      "application/vnd.ms-word.template.macroEnabledTemplate.main+xml",
  };
  return kTypes.contains(type);
}

bool is_foreign_type(std::string_view type) {
  static const std::set<std::string_view> kWordParts{
      "application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.footnotes+xml",
  };
  return is_main_foreign_type(type) || kWordParts.contains(type);
}

// A second "[Content_Types]?xml" anywhere in a name (one BMP character between, other than
// a line break) would let another reader pick other content types.
bool names_another_content_types(std::string_view name) {
  constexpr std::string_view kHead = "[Content_Types]";
  for (auto at = name.find(kHead); at != std::string_view::npos; at = name.find(kHead, at + 1)) {
    std::size_t pos = at + kHead.size();
    if (pos >= name.size()) break;
    const auto lead = static_cast<unsigned char>(name[pos]);
    const std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (width == 4 || pos + width > name.size()) continue;
    const auto ch = name.substr(pos, width);
    if (ch == "\n" || ch == "\r" || ch == "\xE2\x80\xA8" || ch == "\xE2\x80\xA9") continue;
    if (name.substr(pos + width, 3) == "xml") return true;
  }
  return false;
}

bool check_pptx_parts(Package& package, const ContentTypes& types, const PackageRelationships& rels,
                      Form form) {
  for (const auto& entry : package.entries) {
    if (entry.name.ends_with('/') || entry.name == "[Content_Types].xml") continue;
    if (names_another_content_types(entry.name)) return false;
  }
  if (!package.find("ppt/_rels/presentation.xml.rels")) return false;
  for (const auto& entry : package.entries) {
    if (entry.name.size() <= 8 || entry.name.ends_with('/') ||
        entry.name.find(".xml.rels") == std::string::npos)
      continue;
    const auto text = package.read(entry, kMaxRelsEntryBytes);
    if (!text || !check_relationships_part(*text)) return false;
  }
  for (const auto& [part, type] : types.overrides)
    if (is_main_foreign_type(type) && !rels.side_target(part)) return false;
  std::map<std::string_view, std::string_view> overrides;
  for (const auto& [part, type] : types.overrides) overrides.emplace(part, type);
  std::map<std::string_view, std::string_view> defaults;
  for (const auto& [extension, type] : types.defaults) defaults.emplace(extension, type);

  std::vector<std::pair<const PresentationPartKind*, const ZipEntry*>> parts;
  bool presentation_found = false;
  for (const auto& entry : package.entries) {
    std::optional<std::string_view> type;
    if (const auto it = overrides.find(entry.name); it != overrides.end()) {
      type = it->second;
    } else if (!entry.name.empty() && !entry.name.ends_with('/') &&
               entry.name != "[Content_Types].xml") {
      // The default declared first among those whose extension is a tail of the name.
      std::size_t best = types.defaults.size();
      for (std::size_t start = 0; start < entry.name.size(); ++start) {
        if ((static_cast<unsigned char>(entry.name[start]) & 0xC0) == 0x80) continue;
        const auto it = defaults.find(std::string_view(entry.name).substr(start));
        if (it == defaults.end()) continue;
        for (std::size_t i = 0; i < types.defaults.size(); ++i)
          if (types.defaults[i].first == it->first) best = std::min(best, i);
      }
      if (best < types.defaults.size()) type = types.defaults[best].second;
    }
    if (!type) continue;
    const bool side = rels.side_target(entry.name);
    if (is_foreign_type(*type)) {
      if (!side) return false;
      continue;
    }
    const auto& kinds = presentation_part_kinds();
    const auto kind = std::find_if(kinds.begin(), kinds.end(),
                                   [&](const auto& k) { return k.content_type == *type; });
    if (kind == kinds.end()) continue;
    if (kind->slide_like && side) return false;
    if (kind->root == "presentation" && entry.name == kPptx.main_part) {
      presentation_found = true;
      continue;
    }
    parts.emplace_back(&*kind, &entry);
  }
  if (!presentation_found) return false;
  for (const auto& [kind, entry] : parts) {
    const auto text = package.read(*entry, kMaxEntryBytes);
    if (!text) return false;
    const auto ns = form == Form::strict ? kind->strict_ns : kind->transitional_ns;
    const auto rules = kind->slide_like ? PrefixRules::slide : PrefixRules::office;
    if (!check_xml_part(*text, kind->root, ns, rules, form)) return false;
  }
  return true;
}

bool check_ooxml(Package& package, const Kind& kind) {
  const auto types = read_content_types(package, kind);
  if (!types) return false;
  const auto rels = read_package_relationships(package, kind);
  if (!rels) return false;
  const auto form = main_form(*rels, kind);
  if (!form) return false;
  const auto* main = package.find(kind.main_part);
  if (!main) return false;
  const auto text = package.read(*main, kMaxEntryBytes);
  if (!text) return false;
  const auto ns = *form == Form::strict ? kind.strict_ns : kind.transitional_ns;
  const auto rules = kind.main_part == kDocx.main_part ? PrefixRules::word : PrefixRules::slide;
  if (!check_xml_part(*text, kind.root, ns, rules, *form)) return false;
  if (kind.main_part == kDocx.main_part) return check_docx_related(package);
  return check_pptx_parts(package, *types, *rels, *form);
}

bool check_odf_part(Package& package, std::string_view name, std::string_view root,
                    std::string_view ns) {
  const auto* entry = package.find(name);
  if (!entry) return true;
  const auto text = package.read(*entry, kMaxEntryBytes);
  return text && check_xml_part(*text, root, ns);
}

bool check_odt(Package& package) {
  const auto first = std::min_element(package.entries.begin(), package.entries.end(),
                                      [](const ZipEntry& a, const ZipEntry& b) {
                                        return a.local_header_offset < b.local_header_offset;
                                      });
  if (first == package.entries.end() || first->local_header_offset != 0 ||
      first->name != "mimetype" || first->method != 0 ||
      first->compressed_size != kOdtMime.size() || first->uncompressed_size != kOdtMime.size())
    return false;
  if (first->data_offset + kOdtMime.size() > package.bytes.size()) return false;
  const std::string_view stored(
      reinterpret_cast<const char*>(package.bytes.data()) + first->data_offset, kOdtMime.size());
  if (stored != kOdtMime) return false;
  const auto* content = package.find("content.xml");
  if (!content) return false;
  const auto text = package.read(*content, kMaxEntryBytes);
  if (!text || !check_xml_part(*text, "document-content", kOfficeNs)) return false;
  return check_odf_part(package, "styles.xml", "document-styles", kOfficeNs) &&
         check_odf_part(package, "META-INF/manifest.xml", "manifest", kManifestNs);
}

}  // namespace

void validate_uploaded_template(std::span<const std::uint8_t> bytes, std::string_view format) {
  if (bytes.size() > kMaxTemplateBytes)
    throw AppError::validation("the template file is too large");
  auto entries = read_zip_directory(bytes);
  if (!entries) throw invalid_template_file_error(format);
  for (const auto& entry : *entries) {
    if (entry.name.ends_with('/')) continue;
    const std::uint32_t cap = ends_with_rels(entry.name) ? kMaxRelsEntryBytes : kMaxEntryBytes;
    if (!read_zip_entry_data(bytes, entry, cap)) throw invalid_template_file_error(format);
  }
  Package package{bytes, std::move(*entries), {}};
  bool ok = true;
  if (format == "odt") {
    ok = check_odt(package);
  } else if (format == "docx") {
    ok = check_ooxml(package, kDocx);
  } else if (format == "pptx") {
    ok = check_ooxml(package, kPptx);
  }
  if (!ok) throw invalid_template_file_error(format);
}

}  // namespace keldrin::templates
