#include "keldrin/core/templates/table_slots.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <unordered_set>

#include "keldrin/core/templates/content_types.hpp"
#include "keldrin/core/templates/odf_photo_slots.hpp"
#include "keldrin/core/templates/package_references.hpp"
#include "keldrin/core/templates/relationships.hpp"
#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr std::string_view kStyle = "urn:oasis:names:tc:opendocument:xmlns:style:1.0";
constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
constexpr std::string_view kStrictR = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Plain text structure of a Word table: rows, cells, paragraphs, runs and their formatting.
constexpr std::array<std::string_view, 69> kWordTableElements{"b",
                                                              "i",
                                                              "p",
                                                              "r",
                                                              "t",
                                                              "u",
                                                              "jc",
                                                              "tr",
                                                              "tc",
                                                              "sz",
                                                              "br",
                                                              "tbl",
                                                              "top",
                                                              "end",
                                                              "shd",
                                                              "tcW",
                                                              "pPr",
                                                              "ind",
                                                              "rPr",
                                                              "bCs",
                                                              "iCs",
                                                              "tab",
                                                              "tblW",
                                                              "left",
                                                              "trPr",
                                                              "tcPr",
                                                              "szCs",
                                                              "lang",
                                                              "tblPr",
                                                              "right",
                                                              "start",
                                                              "color",
                                                              "bottom",
                                                              "tblInd",
                                                              "vMerge",
                                                              "hMerge",
                                                              "vAlign",
                                                              "noWrap",
                                                              "pStyle",
                                                              "rStyle",
                                                              "strike",
                                                              "rFonts",
                                                              "insideH",
                                                              "insideV",
                                                              "tblLook",
                                                              "tblGrid",
                                                              "gridCol",
                                                              "spacing",
                                                              "dstrike",
                                                              "tblStyle",
                                                              "trHeight",
                                                              "gridSpan",
                                                              "keepNext",
                                                              "proofErr",
                                                              "tblLayout",
                                                              "cantSplit",
                                                              "tblHeader",
                                                              "tcBorders",
                                                              "keepLines",
                                                              "highlight",
                                                              "vertAlign",
                                                              "tblBorders",
                                                              "tblCellMar",
                                                              "tblCaption",
                                                              "softHyphen",
                                                              "widowControl",
                                                              "noBreakHyphen",
                                                              "tblDescription",
                                                              "contextualSpacing"};
constexpr std::array<std::string_view, 10> kOdfTextElements{
    "h",    "p",         "s",          "tab",         "span",
    "list", "list-item", "line-break", "list-header", "soft-page-break"};
constexpr std::array<std::string_view, 11> kOdfTableElements{"table",
                                                             "table-row",
                                                             "table-cell",
                                                             "table-rows",
                                                             "table-column",
                                                             "table-columns",
                                                             "table-row-group",
                                                             "table-header-rows",
                                                             "covered-table-cell",
                                                             "table-column-group",
                                                             "table-header-columns"};
constexpr std::array<std::string_view, 6> kStyleFamiliesOfTables{
    "text", "table", "table-row", "paragraph", "table-cell", "table-column"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

AppError failure() { return AppError::validation(std::string(kPhotoSlotFailure)); }

struct StyleRecord {
  bool image = false;
  std::vector<std::string> references;
};

// Only a table of the body itself may be a slot: one nested in a frame, a cell or another
// section would leave its surroundings inconsistent.
bool table_in_body(const XmlIndex& x, std::size_t table, bool docx) {
  std::vector<std::size_t> chain;  // parent, grandparent, ...
  for (auto e = x.elements[table].parent; e; e = x.elements[*e].parent) chain.push_back(*e);
  const auto root = document_element(x);
  if (docx) {
    return chain.size() == 2 && element_is(x, chain[0], kW, "body") &&
           element_is(x, chain[1], kW, "document") && root == chain[1];
  }
  return chain.size() == 3 && element_is(x, chain[0], kOffice, "text") &&
         element_is(x, chain[1], kOffice, "body") &&
         element_is(x, chain[2], kOffice, "document-content") && root == chain[2];
}

}  // namespace

bool is_table_slot_tag(std::string_view tag) {
  constexpr std::string_view prefix = "kd-table-";
  if (!tag.starts_with(prefix)) return false;
  const std::string_view digits = tag.substr(prefix.size());
  if (digits.empty() || digits.size() > 4 || digits[0] == '0') return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool table_is_plain(const XmlIndex& index, std::size_t table, bool docx) {
  for (std::size_t e = table; e < index.elements[table].subtree_end; ++e) {
    const auto ns = index.namespace_of(e);
    if (!ns) return false;
    const std::string_view local = index.local_name(e);
    const bool allowed = docx ? (*ns == kW && listed(kWordTableElements, local))
                              : ((*ns == kText && listed(kOdfTextElements, local)) ||
                                 (*ns == kTable && listed(kOdfTableElements, local)));
    if (!allowed) return false;
    const XmlElement& el = index.elements[e];
    for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
      const auto attr_ns = index.attribute_namespace(a);
      if (attr_ns && (*attr_ns == kXlink || *attr_ns == kStrictR || *attr_ns == kR)) return false;
    }
  }
  return true;
}

std::string neutral_table_markup(std::string_view tag, bool docx) {
  const std::string t(tag);
  if (docx) {
    return "<w:tbl xmlns:w=\"" + std::string(kW) + "\"><w:tblPr><w:tblCaption w:val=\"" + t +
           "\"/></w:tblPr><w:tblGrid><w:gridCol "
           "w:w=\"5000\"/></w:tblGrid><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>";
  }
  return "<table:table xmlns:table=\"" + std::string(kTable) + "\" xmlns:text=\"" +
         std::string(kText) + "\" table:name=\"" + t +
         "\"><table:table-column/><table:table-row><table:table-cell><text:p/></table:table-cell></"
         "table:table-row>"
         "</table:table>";
}

void remove_package_thumbnails(std::string_view kind, TemplatePackage& package,
                               PackageChanges& changes) {
  if (kind != "docx") {
    std::string content;
    if (const auto it = changes.replacements.find("content.xml");
        it != changes.replacements.end()) {
      content.assign(it->second.begin(), it->second.end());
      if (!util::is_valid_utf8(content)) throw failure();
    } else {
      auto text = package.read_text("content.xml");
      if (!text) throw failure();
      content = std::move(*text);
    }
    const auto referenced = collect_odf_references(package, content);
    for (const ZipEntry& entry : package.entries()) {
      if (!entry.name.starts_with("Thumbnails/")) continue;
      // A thumbnail the document itself shows is content, not a preview.
      if (referenced.contains(entry.name)) throw failure();
      changes.removals.insert(entry.name);
    }
    auto manifest_text = package.read_text("META-INF/manifest.xml");
    if (!manifest_text) return;
    const auto manifest = read_odf_manifest(*manifest_text);
    if (!manifest) throw failure();
    std::set<std::string> remaining;
    for (const ZipEntry& entry : package.entries()) {
      if (!changes.removals.contains(entry.name)) remaining.insert(entry.name);
    }
    const auto updated = update_odf_manifest(*manifest, changes.removals, remaining, std::nullopt);
    if (!updated) throw failure();
    if (*updated != *manifest_text) changes.replace("META-INF/manifest.xml", *updated);
    return;
  }

  RelsMap rels = read_relationship_parts(package);
  std::set<std::string> doomed;
  if (const auto it = rels.find("_rels/.rels"); it != rels.end()) {
    for (const auto& target : remove_thumbnail_relationships(it->second)) {
      for (auto& c : reference_candidates(std::nullopt, target)) doomed.insert(c);
    }
  }
  for (const ZipEntry& entry : package.entries()) {
    if (starts_with_ascii_ci(entry.name, "docprops/thumbnail.")) doomed.insert(entry.name);
  }
  for (const auto& [name, part] : rels) {
    for (std::size_t i = 0; i < part.relationships.size(); ++i) {
      if (!part.live(i)) continue;
      for (const auto& c : reference_candidates(part.base_folder, part.relationships[i].target)) {
        if (doomed.contains(c)) throw failure();
      }
    }
  }
  for (const std::string& name : doomed) {
    if (name.ends_with('/') || !package.has(name)) continue;
    if (is_xml_part_name(name)) throw failure();
    changes.removals.insert(name);
  }
  auto types_text = package.read_text("[Content_Types].xml");
  if (!types_text) throw failure();
  const auto types = parse_content_types(*types_text);
  if (!types) throw failure();
  XmlEdits edits;
  for (const auto& o : types->overrides) {
    if (std::any_of(changes.removals.begin(), changes.removals.end(),
                    [&](const std::string& r) { return equal_ascii_ci(r, o.part_name); })) {
      edits.remove_element(o.element);
    }
  }
  const auto new_types = apply_xml_edits(edits, types->index);
  if (!new_types) throw failure();
  if (*new_types != *types_text) changes.replace("[Content_Types].xml", *new_types);
  for (const auto& [name, part] : rels) {
    const SerializedRels written = serialize_relationship_part(part);
    if (written.failed) throw failure();
    if (written.text) changes.replace(name, *written.text);
  }
}

std::optional<std::vector<std::uint8_t>> neutralize_table_slots(
    std::span<const std::uint8_t> bytes, std::string_view kind,
    const std::vector<std::string>& tags) {
  if (tags.empty()) return std::nullopt;
  if (bytes.size() > kMaxTemplateBytes || tags.size() > kMaxTableSlots) throw failure();
  if (!std::all_of(tags.begin(), tags.end(),
                   [](const std::string& t) { return is_table_slot_tag(t); }))
    throw failure();
  if (kind != "odt" && kind != "docx") throw failure();
  const std::set<std::string> tag_set(tags.begin(), tags.end());
  if (tag_set.size() != tags.size()) throw failure();
  const bool docx = kind == "docx";
  const std::string main_part = docx ? "word/document.xml" : "content.xml";

  TemplatePackage package(bytes, std::string(kind));
  PackageChanges changes;
  std::set<std::string> found;
  bool default_image = false;
  std::vector<std::string> names_to_check;
  std::map<std::string, StyleRecord> styles;

  for (const ZipEntry& entry : package.entries()) {
    if (!ends_with_ascii_ci(entry.name, ".xml")) continue;
    auto text = package.read_text(entry.name);
    if (!text) continue;
    const auto index = parse_xml_index(std::move(*text));
    if (!index) throw failure();
    const XmlIndex& x = *index;
    XmlEdits edits;
    std::set<std::size_t> slot_tables;
    const auto decoded = [&](std::size_t element, std::optional<std::string_view> ns,
                             std::string_view local) {
      const auto v = attribute_value_of(x, element, ns, local);
      if (v.failed()) throw failure();
      return v.value;
    };

    for (std::size_t e = 0; e < x.elements.size(); ++e) {
      const bool default_style = element_is(x, e, kStyle, "default-style");
      if (!docx && (default_style || element_is(x, e, kStyle, "style"))) {
        StyleRecord record;
        for (std::size_t d = e; d < x.elements[e].subtree_end; ++d) {
          if (find_attribute(x, d, kDraw, "fill-image-name")) record.image = true;
          const XmlElement& el = x.elements[d];
          for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
            if (index->attribute_namespace(a) == kXlink) record.image = true;
          }
          if (d != e && element_is(x, d, kStyle, "map")) {
            if (auto applied = decoded(d, kStyle, "apply-style-name"))
              record.references.push_back(std::move(*applied));
          }
        }
        if (auto parent = decoded(e, kStyle, "parent-style-name"))
          record.references.insert(record.references.begin(), *parent);
        if (default_style) {
          const auto family = decoded(e, kStyle, "family");
          if (family && listed(kStyleFamiliesOfTables, *family)) {
            default_image = default_image || record.image;
            names_to_check.insert(names_to_check.end(), record.references.begin(),
                                  record.references.end());
          }
        } else if (auto name = decoded(e, kStyle, "name")) {
          StyleRecord& stored = styles[*name];
          stored.image = stored.image || record.image;
          stored.references.insert(stored.references.end(), record.references.begin(),
                                   record.references.end());
        }
      }

      std::optional<std::string> tag;
      std::optional<std::size_t> table;
      if (!docx && element_is(x, e, kTable, "table")) {
        auto name = decoded(e, kTable, "name");
        if (name && tag_set.contains(*name)) {
          tag = std::move(name);
          table = e;
        }
      } else if (docx && x.local_name(e) == "tblCaption") {
        const XmlElement& el = x.elements[e];
        for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
          if (x.attributes[a].namespace_declaration || x.attribute_local_name(a) != "val") continue;
          auto value = attribute_value(x, a);
          if (!value) throw failure();
          if (tag_set.contains(*value)) tag = std::move(value);
          break;
        }
        if (tag) {
          // The caption must be the table's one caption, in the table's one property set.
          const auto val = attribute_value_of(x, e, kW, "val");
          if (!element_is(x, e, kW, "tblCaption") || val.value != tag) throw failure();
          const auto props = x.elements[e].parent;
          if (!props || !element_is(x, *props, kW, "tblPr")) throw failure();
          const auto captions = x.children(*props);
          if (std::count_if(captions.begin(), captions.end(), [&](std::size_t c) {
                return element_is(x, c, kW, "tblCaption");
              }) != 1) {
            throw failure();
          }
          table = x.elements[*props].parent;
          if (!table || !element_is(x, *table, kW, "tbl")) throw failure();
          const auto table_children = x.children(*table);
          if (std::count_if(table_children.begin(), table_children.end(),
                            [&](std::size_t c) { return element_is(x, c, kW, "tblPr"); }) != 1) {
            throw failure();
          }
        }
      }
      if (!tag) continue;
      if (entry.name != main_part) throw failure();
      found.insert(*tag);
      if (!slot_tables.insert(*table).second) throw failure();
      if (!table_in_body(x, *table, docx)) throw failure();
      if (!table_is_plain(x, *table, docx)) throw failure();
      if (!docx) {
        for (std::size_t d = *table; d < x.elements[*table].subtree_end; ++d) {
          const XmlElement& el = x.elements[d];
          for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
            const auto ns = x.attribute_namespace(a);
            const std::string_view local = x.attribute_local_name(a);
            if (!ns || (*ns != kText && *ns != kTable)) continue;
            if (local != "style-name" && local != "default-cell-style-name") continue;
            auto value = attribute_value(x, a);
            if (!value) throw failure();
            names_to_check.push_back(std::move(*value));
          }
        }
      }
      const std::string neutral = neutral_table_markup(*tag, docx);
      if (neutral != x.element_markup(*table)) edits.replace_element(*table, neutral);
    }
    const auto new_text = apply_xml_edits(edits, x);
    if (!new_text) throw failure();
    if (*new_text != x.text) changes.replace(entry.name, *new_text);
  }
  if (found.empty()) return std::nullopt;

  if (!docx) {
    // A background picture in a style a slot table reaches would bring a picture back.
    if (default_image) throw failure();
    std::set<std::string> seen;
    std::deque<std::string> queue(names_to_check.begin(), names_to_check.end());
    while (!queue.empty()) {
      const std::string name = std::move(queue.front());
      queue.pop_front();
      if (!seen.insert(name).second) continue;
      const auto it = styles.find(name);
      if (it == styles.end()) continue;
      if (it->second.image) throw failure();
      queue.insert(queue.end(), it->second.references.begin(), it->second.references.end());
    }
  }

  remove_package_thumbnails(kind, package, changes);
  if (changes.replacements.empty() && changes.additions.empty()) return std::nullopt;
  auto written = write_template_package(package, changes);
  try {
    validate_template_package(written, kind);
  } catch (const AppError&) {
    throw failure();
  }
  return written;
}

}  // namespace keldrin::templates
