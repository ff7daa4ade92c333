#include "keldrin/core/templates/odf_photo_slots.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "keldrin/core/templates/neutral_picture.hpp"
#include "keldrin/core/templates/package_references.hpp"
#include "keldrin/core/templates/placeholder_tags.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr std::string_view kDraw = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";
constexpr std::string_view kSvg = "urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0";
constexpr std::string_view kTable = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr std::string_view kXlink = "http://www.w3.org/1999/xlink";
constexpr std::string_view kLoext =
    "urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0";
constexpr std::string_view kManifest = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr std::string_view kEditor = "urn:keldrin:template-editor:1.0";

// The children that make a frame what it is; the first of them is the frame's main content.
constexpr std::array<std::string_view, 7> kFrameContents{
    "text-box", "image", "object", "object-ole", "applet", "plugin", "floating-frame"};

AppError photo_slot_failure() { return AppError::validation(std::string(kPhotoSlotFailure)); }

struct FrameEntry {
  std::size_t frame;
  std::optional<std::string> text;  // none: a decorative frame
};

}  // namespace

std::optional<OdfManifest> read_odf_manifest(std::string text) {
  auto index = parse_xml_index(std::move(text));
  if (!index) return std::nullopt;
  const auto root = document_element(*index);
  if (!root) return std::nullopt;
  OdfManifest manifest{std::move(*index), *root, {}};
  const XmlIndex& x = manifest.index;
  for (std::size_t e = 0; e < x.elements.size(); ++e) {
    if (!element_is(x, e, kManifest, "file-entry")) continue;
    const auto path = attribute_value_of(x, e, kManifest, "full-path");
    const auto type = attribute_value_of(x, e, kManifest, "media-type");
    if (path.failed() || type.failed()) return std::nullopt;
    if (!path.value) continue;
    manifest.entries.push_back({e, *path.value, type.value});
  }
  return manifest;
}

std::optional<std::string> update_odf_manifest(const OdfManifest& manifest,
                                               const std::set<std::string>& removed,
                                               const std::set<std::string>& remaining,
                                               const std::optional<std::string>& neutral_path) {
  XmlEdits edits;
  const auto remains = [&](const std::string& name) {
    return remaining.contains(name) || neutral_path == name;
  };
  for (const auto& entry : manifest.entries) {
    std::string path = entry.full_path;
    if (path.starts_with("./")) path.erase(0, 2);
    bool drop = removed.contains(path);
    if (const auto decoded = percent_decode_reference(path); decoded && removed.contains(*decoded))
      drop = true;
    if (path.starts_with("Thumbnails/")) {
      bool present = remains(path);
      if (!present && path.ends_with('/')) {
        present = std::any_of(remaining.begin(), remaining.end(),
                              [&](const std::string& n) { return n.starts_with(path); }) ||
                  (neutral_path && neutral_path->starts_with(path));
      }
      if (!present) drop = true;
    }
    if (drop) edits.remove_element(entry.element);
  }
  if (neutral_path &&
      std::none_of(manifest.entries.begin(), manifest.entries.end(),
                   [&](const OdfManifestEntry& e) { return e.full_path == *neutral_path; })) {
    const auto prefix = namespace_prefix_in_scope(manifest.index, manifest.root, kManifest);
    if (!prefix) return std::nullopt;
    if (*prefix) {
      const std::string& p = **prefix;
      edits.append_content(manifest.root, "<" + p + ":file-entry " + p + ":full-path=\"" +
                                              *neutral_path + "\" " + p +
                                              ":media-type=\"image/png\"/>");
    } else {
      edits.append_content(manifest.root, "<manifest:file-entry xmlns:manifest=\"" +
                                              std::string(kManifest) + "\" manifest:full-path=\"" +
                                              *neutral_path +
                                              "\" manifest:media-type=\"image/png\"/>");
    }
  }
  return apply_xml_edits(edits, manifest.index);
}

bool name_odf_photo_frames(const XmlIndex& content, const std::vector<OdfReplacement>& records,
                           XmlEdits& edits) {
  std::map<std::size_t, bool> frames;  // frame -> its descriptions are dropped
  for (const auto& r : records) {
    if (r.source == TagSource::Name) continue;  // the name is the tag: it stays
    frames[r.tag_frame] = r.source == TagSource::TitleOrDecorative;
    if (r.holding_frame != r.tag_frame) frames[r.holding_frame] = true;
  }
  std::size_t number = 0;
  for (const auto& [frame, drop_descriptions] : frames) {
    ++number;
    if (drop_descriptions) {
      for (const std::size_t child : content.children(frame)) {
        if (element_is(content, child, kSvg, "desc")) edits.remove_element(child);
      }
    }
    const std::string name = "Photo " + std::to_string(number);
    if (const auto attr = find_attribute(content, frame, kDraw, "name")) {
      if (!set_attribute_value(edits, content, *attr, name)) return false;
    } else if (!set_namespaced_attribute(content, edits, frame, kDraw, "draw", "name", name)) {
      return false;
    }
  }
  return true;
}

std::optional<PackageChanges> replace_odf_photo_slots(TemplatePackage& package,
                                                      const std::set<std::string>& tags) {
  const auto invalid = [&] { return invalid_template_file_error(package.kind()); };
  auto content_text = package.read_text("content.xml");
  if (!content_text) throw invalid();
  const auto content = parse_xml_index(std::move(*content_text));
  if (!content) throw invalid();
  const XmlIndex& x = *content;

  std::vector<FrameEntry> tag_stack, desc_stack, name_stack;
  std::vector<OdfReplacement> records;
  bool slot_found = false;
  const auto pop_ended = [&](std::vector<FrameEntry>& stack, std::size_t e) {
    while (!stack.empty() && x.elements[stack.back().frame].subtree_end <= e) stack.pop_back();
  };
  for (std::size_t e = 0; e < x.elements.size(); ++e) {
    pop_ended(tag_stack, e);
    pop_ended(desc_stack, e);
    pop_ended(name_stack, e);
    // Comments and tracked deletions are never searched.
    if (element_is(x, e, kOffice, "annotation") || element_is(x, e, kText, "tracked-changes")) {
      e = x.elements[e].subtree_end - 1;
      continue;
    }
    if (element_is(x, e, kDraw, "frame")) {
      const auto text_of = [&](std::string_view local) -> std::string {
        const auto child = first_child_named(x, e, kSvg, local);
        if (!child) return {};
        const auto text = element_text(x, *child);
        if (!text) throw invalid();
        return std::string(trim_tag_whitespace(*text));
      };
      const std::string title = text_of("title");
      const std::string desc = text_of("desc");
      const auto name = attribute_value_of(x, e, kDraw, "name");
      const auto decorative = attribute_value_of(x, e, kEditor, "decorative");
      if (name.failed() || decorative.failed()) throw invalid();
      if (decorative.value && *decorative.value == "true") {
        tag_stack.push_back({e, std::nullopt});
      } else if (!title.empty()) {
        tag_stack.push_back({e, title});
      }
      if (!desc.empty()) desc_stack.push_back({e, desc});
      if (name.value && !name.value->empty()) name_stack.push_back({e, *name.value});
      continue;
    }
    if (!element_is(x, e, kDraw, "image")) continue;
    const FrameEntry* source = nullptr;
    TagSource from = TagSource::TitleOrDecorative;
    if (!tag_stack.empty()) {
      source = &tag_stack.back();
    } else if (!desc_stack.empty()) {
      source = &desc_stack.back();
      from = TagSource::Description;
    } else if (!name_stack.empty()) {
      source = &name_stack.back();
      from = TagSource::Name;
    }
    if (!source || !source->text || !tags.contains(*source->text)) continue;
    slot_found = true;
    // Only the picture of a picture frame is replaced: the frame directly holds it and its
    // main content is a picture, not an object whose stand-in picture this is.
    const auto parent = x.elements[e].parent;
    std::optional<std::size_t> nearest_frame;
    for (auto a = parent; a; a = x.elements[*a].parent) {
      if (element_is(x, *a, kDraw, "frame")) {
        nearest_frame = a;
        break;
      }
    }
    if (!nearest_frame || nearest_frame != parent) continue;
    std::optional<std::size_t> main_content;
    for (const std::size_t child : x.children(*parent)) {
      const bool content_kind =
          element_is(x, child, kTable, "table") ||
          std::any_of(kFrameContents.begin(), kFrameContents.end(),
                      [&](std::string_view local) { return element_is(x, child, kDraw, local); });
      if (content_kind) {
        main_content = child;
        break;
      }
    }
    if (!main_content || !element_is(x, *main_content, kDraw, "image")) continue;
    records.push_back({e, source->frame, *parent, from});
  }
  if (!slot_found) return std::nullopt;

  const auto manifest_text = package.read_text("META-INF/manifest.xml");
  std::optional<OdfManifest> manifest;
  if (manifest_text) {
    manifest = read_odf_manifest(*manifest_text);
    if (!manifest) throw invalid();
  }

  XmlEdits edits;
  std::optional<NeutralPictureName> neutral;
  std::set<std::string> old_targets;
  if (!records.empty()) {
    std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>> listed;
    if (manifest) {
      listed.emplace();
      for (const auto& entry : manifest->entries)
        listed->emplace_back(entry.full_path, entry.media_type);
    }
    neutral = choose_odf_neutral_picture_name(package, listed);
    const std::string& path = neutral->name;
    for (const auto& r : records) {
      if (const auto href = find_attribute(x, r.picture, kXlink, "href")) {
        const auto value = attribute_value(x, *href);
        if (!value) throw photo_slot_failure();
        for (auto& c : reference_candidates(std::string_view(), *value)) old_targets.insert(c);
        if (resolve_relationship_target("", *value) != path &&
            !set_attribute_value(edits, x, *href, path)) {
          throw photo_slot_failure();
        }
      } else {
        if (!set_namespaced_attribute(x, edits, r.picture, kXlink, "xlink", "href", path))
          throw photo_slot_failure();
        for (const auto& [local, value] :
             {std::pair<std::string_view, std::string_view>{"type", "simple"},
              {"show", "embed"},
              {"actuate", "onLoad"}}) {
          if (find_attribute(x, r.picture, kXlink, local)) continue;
          if (!set_namespaced_attribute(x, edits, r.picture, kXlink, "xlink", local, value))
            throw photo_slot_failure();
        }
      }
      for (const std::size_t child : x.children(r.picture)) {
        if (element_is(x, child, kOffice, "binary-data")) edits.remove_element(child);
      }
      for (const auto ns : {kDraw, kLoext}) {
        if (const auto mime = find_attribute(x, r.picture, ns, "mime-type")) {
          if (!set_attribute_value(edits, x, *mime, "image/png")) throw photo_slot_failure();
        }
      }
    }
    if (!name_odf_photo_frames(x, records, edits)) throw photo_slot_failure();
  }

  const auto new_content = apply_xml_edits(edits, x);
  if (!new_content) throw photo_slot_failure();
  PackageChanges changes;
  if (*new_content != x.text) changes.replace("content.xml", *new_content);

  const auto referenced = collect_odf_references(package, *new_content);
  const std::optional<std::string> placed =
      neutral ? std::optional<std::string>(neutral->name) : std::nullopt;
  std::set<std::string> removed;
  for (const std::string& target : old_targets) {
    if (!package.has(target) || target.ends_with('/') || target == "mimetype" ||
        target.starts_with("META-INF/") || ends_with_ascii_ci(target, ".xml") || target == placed ||
        referenced.contains(target)) {
      continue;
    }
    removed.insert(target);
  }
  for (const ZipEntry& entry : package.entries()) {
    if (entry.name.starts_with("Thumbnails/") && !entry.name.ends_with('/') &&
        !referenced.contains(entry.name)) {
      removed.insert(entry.name);
    }
  }
  std::set<std::string> remaining;
  for (const ZipEntry& entry : package.entries()) {
    if (!removed.contains(entry.name)) remaining.insert(entry.name);
  }
  for (const ZipEntry& entry : package.entries()) {
    if (!entry.name.starts_with("Thumbnails/") || !entry.name.ends_with('/')) continue;
    const bool holds = std::any_of(remaining.begin(), remaining.end(), [&](const std::string& n) {
      return n != entry.name && n.starts_with(entry.name);
    });
    if (!holds) removed.insert(entry.name);
  }
  for (const auto& name : removed) remaining.erase(name);
  changes.removals = removed;

  if (manifest) {
    const auto updated = update_odf_manifest(*manifest, removed, remaining, placed);
    if (!updated) throw photo_slot_failure();
    if (*updated != manifest->index.text) changes.replace("META-INF/manifest.xml", *updated);
  }
  if (neutral && !neutral->reuse) {
    const auto picture = neutral_picture();
    changes.additions.emplace_back(neutral->name,
                                   std::vector<std::uint8_t>(picture.begin(), picture.end()));
  }
  if (changes.empty()) return std::nullopt;
  return changes;
}

}  // namespace keldrin::templates
