#include "keldrin/core/templates/ooxml_photo_slots.hpp"

#include <algorithm>
#include <array>

#include "keldrin/core/templates/content_types.hpp"
#include "keldrin/core/templates/neutral_picture.hpp"
#include "keldrin/core/templates/package_references.hpp"
#include "keldrin/core/templates/placeholder_tags.hpp"

namespace keldrin::templates {
namespace {

constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kWp =
    "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing";
constexpr std::string_view kA = "http://schemas.openxmlformats.org/drawingml/2006/main";
constexpr std::string_view kPic = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr std::string_view kP = "http://schemas.openxmlformats.org/presentationml/2006/main";
constexpr std::string_view kR =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kMc = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr std::string_view kP14 = "http://schemas.microsoft.com/office/powerpoint/2010/main";
constexpr std::string_view kWp15 =
    "http://schemas.microsoft.com/office/word/2012/wordprocessingDrawing";
constexpr std::string_view kV = "urn:schemas-microsoft-com:vml";
constexpr std::string_view kO = "urn:schemas-microsoft-com:office:office";

constexpr std::string_view kStrictPrefix = "http://purl.oclc.org/ooxml/";
constexpr std::string_view kStrictP = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kStrictR = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr std::string_view kSlideType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view kStrictSlideType =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/slide";

// The blip extensions that carry an SVG rendition and the image properties of a picture;
// both can hold a relationship of their own to another picture.
constexpr std::array<std::string_view, 2> kPictureExtensions{
    "{96DAC541-7B7A-43D3-8B79-37D633B846F1}", "{BEBA8EAE-BF5A-486C-A8C5-ECC9F3942E4B}"};

AppError photo_slot_failure() { return AppError::validation(std::string(kPhotoSlotFailure)); }

bool has_ancestor(const XmlIndex& index, std::size_t element, std::string_view ns,
                  std::string_view local) {
  for (auto e = index.elements[element].parent; e; e = index.elements[*e].parent) {
    if (element_is(index, *e, ns, local)) return true;
  }
  return false;
}

std::optional<std::size_t> nearest_ancestor(const XmlIndex& index, std::size_t element,
                                            std::string_view ns, std::string_view local) {
  for (auto e = index.elements[element].parent; e; e = index.elements[*e].parent) {
    if (element_is(index, *e, ns, local)) return e;
  }
  return std::nullopt;
}

std::optional<std::size_t> child_path(
    const XmlIndex& index, std::optional<std::size_t> from,
    std::initializer_list<std::pair<std::string_view, std::string_view>> path) {
  for (const auto& [ns, local] : path) {
    if (!from) return std::nullopt;
    from = first_child_named(index, *from, ns, local);
  }
  return from;
}

bool is_strict(const XmlIndex& index) {
  const auto root = document_element(index);
  if (!root) return false;
  const auto ns = index.namespace_of(*root);
  return ns && ns->size() >= kStrictPrefix.size() && ns->starts_with(kStrictPrefix);
}

struct CollectedTag {
  std::string tag_text;
  std::string name;
  std::size_t doc_pr = 0;
};

std::optional<SlotPictures> find_in_word_part(const XmlIndex& index,
                                              const std::set<std::string>& tags) {
  SlotPictures found;
  if (!index.conventional_prefixes) return found;
  for (std::size_t e = 0; e < index.elements.size(); ++e) {
    if (!element_is(index, e, kWp, "docPr")) continue;
    if (const auto drawing = nearest_ancestor(index, e, kW, "drawing"))
      found.drawing_properties[*drawing].push_back(e);
  }
  for (std::size_t d = 0; d < index.elements.size(); ++d) {
    if (!element_is(index, d, kW, "drawing")) continue;
    const auto props_it = found.drawing_properties.find(d);
    const std::vector<std::size_t> no_props;
    const auto& props = props_it == found.drawing_properties.end() ? no_props : props_it->second;

    std::vector<CollectedTag> collected;
    bool control_tag = false, unscanned = false;
    for (const std::size_t doc_pr : props) {
      const auto descr = attribute_value_of(index, doc_pr, std::nullopt, "descr");
      if (!descr.present) continue;
      if (!descr.value) return std::nullopt;
      if (descr.value->empty()) continue;
      const auto tokens = scan_placeholder_tokens(*descr.value);
      if (!tokens) {
        unscanned = true;
        continue;
      }
      for (const auto& token : *tokens) {
        if (token.name.empty()) continue;
        if (token.name.starts_with('/') || token.name.starts_with('#')) control_tag = true;
        collected.push_back(
            {descr.value->substr(token.start, token.end - token.start), token.name, doc_pr});
      }
    }
    if (has_ancestor(index, d, kMc, "Fallback")) continue;
    // One unambiguous tag per drawing: two tags, or a tag that is a control word, make the
    // picture's meaning unclear and it is left alone.
    const bool names_slot =
        collected.size() == 1 && !unscanned && !control_tag && tags.contains(collected[0].name);

    auto graphic_owner = first_child_named(index, d, kWp, "inline");
    if (!graphic_owner) graphic_owner = first_child_named(index, d, kWp, "anchor");
    const auto pic =
        child_path(index, graphic_owner, {{kA, "graphic"}, {kA, "graphicData"}, {kPic, "pic"}});
    const auto blip = child_path(index, pic, {{kPic, "blipFill"}, {kA, "blip"}});
    if (!blip) continue;
    if (props.empty() || !names_slot) continue;
    bool video = false;
    for (std::size_t x = d; x < index.elements[d].subtree_end; ++x) {
      if (element_is(index, x, kWp15, "webVideoPr")) video = true;
    }
    if (video) continue;
    const auto nv = first_child_named(index, *pic, kPic, "nvPicPr");
    const auto c_nv = nv ? first_picture_properties(index, *nv) : std::nullopt;
    if (!first_child_named(index, *graphic_owner, kWp, "docPr") || !c_nv) continue;

    PictureSlotEdit edit;
    edit.tag = collected[0].name;
    edit.property_elements = props;
    edit.property_elements.push_back(*c_nv);
    edit.tag_text = collected[0].tag_text;
    edit.number = found.edits.size() + 1;
    edit.anchor = d;
    edit.picture = *pic;
    edit.blip = *blip;
    edit.descr_element = collected[0].doc_pr;
    found.edits.push_back(std::move(edit));
  }
  return found;
}

std::optional<SlotPictures> find_in_slide(const XmlIndex& index,
                                          const std::set<std::string>& tags) {
  SlotPictures found;
  for (std::size_t e = 0; e < index.elements.size(); ++e) {
    if (!element_is(index, e, kP, "pic")) continue;
    const auto nv = first_child_named(index, e, kP, "nvPicPr");
    const auto c = nv ? first_child_named(index, *nv, kP, "cNvPr") : std::nullopt;
    if (!c) continue;
    if (has_ancestor(index, e, kMc, "Fallback")) continue;
    const auto blip = child_path(index, e, {{kP, "blipFill"}, {kA, "blip"}});
    const auto descr = attribute_value_of(index, *c, std::nullopt, "descr");
    if (descr.failed()) return std::nullopt;
    const std::string text = descr.value.value_or("");
    const auto tokens = scan_placeholder_tokens(text);
    if (!tokens) continue;
    std::vector<CollectedTag> collected;
    for (const auto& token : *tokens) {
      if (token.name.empty() || token.name.starts_with('/') || token.name.starts_with('#'))
        continue;
      collected.push_back({text.substr(token.start, token.end - token.start), token.name, *c});
    }
    if (collected.size() != 1 || !tags.contains(collected[0].name)) continue;
    if (has_ancestor(index, e, kP, "oleObj") || has_ancestor(index, e, kP, "graphicFrame"))
      continue;
    if (const auto nv_pr = first_child_named(index, *nv, kP, "nvPr")) {
      bool media = false;
      for (const auto local :
           {"videoFile", "audioFile", "quickTimeFile", "wavAudioFile", "audioCd"}) {
        if (first_child_named(index, *nv_pr, kA, local)) media = true;
      }
      for (std::size_t x = *nv_pr; x < index.elements[*nv_pr].subtree_end; ++x) {
        if (element_is(index, x, kP14, "media")) media = true;
      }
      if (media) continue;
    }
    if (!blip) continue;
    const auto embed = attribute_value_of(index, *blip, kR, "embed");
    if (embed.failed()) return std::nullopt;
    if (!embed.value || embed.value->empty()) continue;

    PictureSlotEdit edit;
    edit.tag = collected[0].name;
    edit.property_elements = {*c};
    edit.tag_text = collected[0].tag_text;
    edit.number = found.edits.size() + 1;
    edit.anchor = e;
    edit.picture = e;
    edit.blip = *blip;
    edit.descr_element = *c;
    found.edits.push_back(std::move(edit));
  }
  return found;
}

bool rename_picture_properties(const XmlIndex& index, XmlEdits& edits, std::size_t element,
                               const std::string& name) {
  if (const auto attr = find_attribute(index, element, std::nullopt, "name")) {
    if (!set_attribute_value(edits, index, *attr, name)) return false;
  } else {
    edits.add_attribute(element, "name", name);
  }
  if (const auto title = find_attribute(index, element, std::nullopt, "title"))
    edits.remove_attribute(*title);
  return true;
}

bool retarget_blip(const XmlIndex& index, std::size_t blip, const RelsPart& rels,
                   const std::string& neutral, const std::string& new_id, XmlEdits& edits,
                   std::set<std::string>& ids) {
  if (const auto embed = find_attribute(index, blip, kR, "embed")) {
    const auto value = attribute_value(index, *embed);
    if (!value) return false;
    if (!relationship_points_to_picture(rels, *value, neutral)) {
      ids.insert(*value);
      if (!set_attribute_value(edits, index, *embed, new_id)) return false;
    }
  } else if (!set_namespaced_attribute(index, edits, blip, kR, "r", "embed", new_id)) {
    return false;
  }
  if (const auto link = find_attribute(index, blip, kR, "link")) {
    const auto value = attribute_value(index, *link);
    if (!value) return false;
    ids.insert(*value);
    edits.remove_attribute(*link);
  }
  const auto ext_list = first_child_named(index, blip, kA, "extLst");
  if (!ext_list) return true;
  std::vector<std::size_t> matched;
  const auto children = index.children(*ext_list);
  for (const std::size_t child : children) {
    if (!element_is(index, child, kA, "ext")) continue;
    const auto uri = attribute_value_of(index, child, std::nullopt, "uri");
    if (uri.failed()) return false;
    if (!uri.value || uri.value->size() != 38) continue;
    if (std::any_of(kPictureExtensions.begin(), kPictureExtensions.end(),
                    [&](std::string_view id) { return equal_ascii_ci(*uri.value, id); })) {
      matched.push_back(child);
    }
  }
  for (const std::size_t ext : matched) {
    for (std::size_t x = ext; x < index.elements[ext].subtree_end; ++x) {
      const XmlElement& el = index.elements[x];
      for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
        if (index.attribute_namespace(a) != kR) continue;
        const auto value = attribute_value(index, a);
        if (!value) return false;
        ids.insert(*value);
      }
    }
  }
  if (!matched.empty() && matched.size() == children.size()) {
    edits.remove_element(*ext_list);
  } else {
    for (const std::size_t ext : matched) edits.remove_element(ext);
  }
  return true;
}

bool has_live_external(const RelsPart& rels, std::string_view id) {
  for (std::size_t i = 0; i < rels.relationships.size(); ++i) {
    if (rels.live(i) && rels.relationships[i].id == id && rels.relationships[i].external)
      return true;
  }
  return false;
}

std::string photo_name(std::size_t number) { return "Photo " + std::to_string(number); }

// The VML elements that stand for one picture: v: ancestors up to the fallback branch, the
// element itself and its v: descendants reached through v: elements only.
std::vector<std::size_t> vml_cluster(const XmlIndex& index, std::size_t element) {
  std::vector<std::size_t> cluster;
  for (auto e = index.elements[element].parent; e; e = index.elements[*e].parent) {
    if (element_is(index, *e, kMc, "Fallback") || index.namespace_of(*e) != kV) break;
    cluster.push_back(*e);
  }
  std::vector<std::size_t> stack{element};
  while (!stack.empty()) {
    const std::size_t e = stack.back();
    stack.pop_back();
    cluster.push_back(e);
    const auto children = index.children(e);
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      if (index.namespace_of(*it) == kV) stack.push_back(*it);
    }
  }
  return cluster;
}

}  // namespace

std::optional<SlotPictures> find_slot_pictures(const XmlIndex& index, OoxmlFlavour flavour,
                                               const std::set<std::string>& tags) {
  return flavour == OoxmlFlavour::WordDocument ? find_in_word_part(index, tags)
                                               : find_in_slide(index, tags);
}

bool retarget_slot_pictures(const XmlIndex& index, const SlotPictures& slots, const RelsPart& rels,
                            const std::string& neutral, const std::string& new_id, XmlEdits& edits,
                            std::set<std::string>& replaced) {
  std::map<std::size_t, std::vector<std::pair<std::size_t, std::set<std::string>>>> blocks;
  for (std::size_t k = 0; k < slots.edits.size(); ++k) {
    const PictureSlotEdit& s = slots.edits[k];
    std::set<std::string> ids;
    if (!retarget_blip(index, s.blip, rels, neutral, new_id, edits, ids)) return false;
    for (std::size_t e = s.picture; e < index.elements[s.picture].subtree_end; ++e) {
      if (ancestor_in_set(index, e, edits.removed_elements)) continue;
      const XmlElement& el = index.elements[e];
      for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
        if (index.attribute_namespace(a) != kR) continue;
        const std::string_view local = index.attribute_local_name(a);
        if (e == s.blip && (local == "embed" || local == "link")) continue;
        const auto id = attribute_value(index, a);
        if (!id) return false;
        if (!is_picture_relationship_id(rels, *id) ||
            relationship_points_to_picture(rels, *id, neutral))
          continue;
        if (local == "link" || has_live_external(rels, *id)) {
          edits.remove_attribute(a);
        } else if (!set_attribute_value(edits, index, a, new_id)) {
          return false;
        }
        ids.insert(*id);
      }
    }
    const std::string name = photo_name(s.number);
    for (const std::size_t p : s.property_elements) {
      if (!rename_picture_properties(index, edits, p, name)) return false;
    }
    for (const std::size_t p : s.property_elements) {
      if (p == s.descr_element) continue;
      if (const auto descr = find_attribute(index, p, std::nullopt, "descr"))
        edits.remove_attribute(*descr);
    }
    // The description keeps the slot tag alone: the author's words around it may describe
    // the photo that was there.
    if (const auto descr = find_attribute(index, s.descr_element, std::nullopt, "descr")) {
      if (!set_attribute_value(edits, index, *descr, s.tag_text)) return false;
    }
    for (auto e = index.elements[s.anchor].parent; e; e = index.elements[*e].parent) {
      if (element_is(index, *e, kMc, "Fallback")) break;
      if (element_is(index, *e, kMc, "Choice")) {
        const auto block = index.elements[*e].parent;
        if (block && element_is(index, *block, kMc, "AlternateContent"))
          blocks[*block].emplace_back(k, ids);
        break;
      }
    }
    replaced.insert(ids.begin(), ids.end());
  }

  for (const auto& [block, entries] : blocks) {
    std::map<std::string, std::size_t> ids, tags;
    for (const auto& [slot, slot_ids] : entries) {
      for (const auto& id : slot_ids) ids.emplace(id, slot);
      tags.emplace(slots.edits[slot].tag, slot);
    }
    for (const std::size_t fallback : index.children(block)) {
      if (!element_is(index, fallback, kMc, "Fallback")) continue;
      for (std::size_t e = fallback; e < index.elements[fallback].subtree_end; ++e) {
        if (ancestor_in_set(index, e, edits.removed_elements)) continue;
        // A DrawingML picture of the fallback: matched by its old relationship, else by tag.
        const bool word_pic = element_is(index, e, kPic, "pic");
        if (word_pic || element_is(index, e, kP, "pic")) {
          const std::string_view ns = word_pic ? kPic : kP;
          const auto blip = child_path(index, e, {{ns, "blipFill"}, {kA, "blip"}});
          std::vector<std::size_t> props;
          if (const auto c = child_path(index, e, {{ns, "nvPicPr"}, {ns, "cNvPr"}}))
            props.push_back(*c);
          if (word_pic) {
            if (const auto drawing = nearest_ancestor(index, e, kW, "drawing")) {
              if (const auto it = slots.drawing_properties.find(*drawing);
                  it != slots.drawing_properties.end()) {
                props.insert(props.end(), it->second.begin(), it->second.end());
              }
            }
          }
          std::optional<std::size_t> slot;
          if (blip) {
            const auto embed = attribute_value_of(index, *blip, kR, "embed");
            if (embed.failed()) return false;
            if (embed.value) {
              if (const auto it = ids.find(*embed.value); it != ids.end()) slot = it->second;
            }
          }
          if (!slot) {
            for (const std::size_t p : props) {
              const auto match = slot_index_for_attribute(index, p, "descr", tags);
              if (!match) return false;
              if (*match) {
                slot = **match;
                break;
              }
            }
          }
          if (slot) {
            if (blip && !retarget_blip(index, *blip, rels, neutral, new_id, edits, replaced))
              return false;
            for (const std::size_t p : props) {
              if (!rename_picture_properties(index, edits, p,
                                             photo_name(slots.edits[*slot].number)))
                return false;
              if (const auto descr = find_attribute(index, p, std::nullopt, "descr"))
                edits.remove_attribute(*descr);
            }
          }
        }
        // References to the replaced pictures elsewhere in the fallback (VML image data).
        bool replaced_reference = false;
        const XmlElement& el = index.elements[e];
        for (std::size_t a = el.attributes_begin; a < el.attributes_end; ++a) {
          const auto ns = index.attribute_namespace(a);
          const std::string_view local = index.attribute_local_name(a);
          if (!(ns == kR || (ns == kO && local == "relid"))) continue;
          const auto value = attribute_value(index, a);
          if (!value) return false;
          if (!ids.contains(*value)) continue;
          if (ns == kR && local == "link") {
            edits.remove_attribute(a);
          } else if (!set_attribute_value(edits, index, a, new_id)) {
            return false;
          }
          replaced.insert(*value);
          replaced_reference = true;
        }
        if (index.namespace_of(e) == kV) {
          const auto alt = slot_index_for_attribute(index, e, "alt", tags);
          if (!alt) return false;
          if (replaced_reference || *alt) {
            for (const std::size_t x : vml_cluster(index, e)) {
              if (const auto a = find_attribute(index, x, std::nullopt, "alt"))
                edits.remove_attribute(*a);
              if (const auto a = find_attribute(index, x, std::nullopt, "title"))
                edits.remove_attribute(*a);
              if (const auto a = find_attribute(index, x, kO, "title")) edits.remove_attribute(*a);
            }
          }
        }
        if (element_is(index, e, kWp, "docPr") || element_is(index, e, kPic, "cNvPr") ||
            element_is(index, e, kP, "cNvPr")) {
          const auto match = slot_index_for_attribute(index, e, "descr", tags);
          if (!match) return false;
          if (*match) {
            if (const auto descr = find_attribute(index, e, std::nullopt, "descr"))
              edits.remove_attribute(*descr);
          }
        }
      }
    }
  }
  return true;
}

std::optional<PackageChanges> replace_photo_slots(TemplatePackage& package, OoxmlFlavour flavour,
                                                  const std::set<std::string>& tags) {
  const auto invalid = [&] { return invalid_template_file_error(package.kind()); };
  RelsMap rels = read_relationship_parts(package);

  // Parts to scan, and whether they may be changed or only tested for slots.
  std::vector<std::string> parts;
  bool check_only = false;
  bool presentation_strict = false;
  if (flavour == OoxmlFlavour::WordDocument) {
    const std::string main = "word/document.xml";
    if (!package.has(main)) throw invalid();
    parts = {main};
    if (const auto it = rels.find("word/_rels/document.xml.rels"); it != rels.end()) {
      const auto targets = main_document_part_targets(it->second.document->text);
      if (!targets) {
        check_only = true;
      } else {
        std::set<std::string> others;
        for (const auto& name : *targets) {
          if (name.ends_with('/') || !package.has(name)) {
            check_only = true;
            others.clear();
            break;
          }
          if (name != main) others.insert(name);
        }
        parts.insert(parts.end(), others.begin(), others.end());
      }
    }
  } else {
    auto text = package.read_text("ppt/presentation.xml");
    if (!text) throw invalid();
    const auto presentation = parse_xml_index(std::move(*text));
    if (!presentation) throw invalid();
    presentation_strict = is_strict(*presentation);
    const std::string_view p_ns = presentation_strict ? kStrictP : kP;
    const std::string_view r_ns = presentation_strict ? kStrictR : kR;
    const std::string_view slide_type = presentation_strict ? kStrictSlideType : kSlideType;
    const auto pres_rels = rels.find("ppt/_rels/presentation.xml.rels");
    if (pres_rels == rels.end()) throw invalid();
    std::map<std::string, std::string> slides;
    for (const auto& r : pres_rels->second.relationships) {
      if (r.external || r.type != slide_type || r.id.empty() ||
          r.target.find('\\') != std::string::npos)
        continue;
      const auto name = resolve_relationship_target("ppt", r.target);
      if (!name || name->ends_with('/') || !package.has(*name)) continue;
      slides[r.id] = *name;
    }
    std::size_t counted = 0;
    for (std::size_t e = 0; e < presentation->elements.size(); ++e) {
      if (!element_is(*presentation, e, p_ns, "sldId")) continue;
      ++counted;
      const auto id = attribute_value_of(*presentation, e, r_ns, "id");
      if (id.failed()) throw invalid();
      const auto it = slides.find(id.value.value_or(""));
      if (it != slides.end() && std::find(parts.begin(), parts.end(), it->second) == parts.end()) {
        parts.push_back(it->second);
      }
    }
    check_only = presentation_strict || (counted > 0 && counted != parts.size());
  }

  struct ParsedPart {
    std::string name;
    XmlIndex index;
    SlotPictures slots;
  };
  std::vector<ParsedPart> parsed;
  bool slot_found = false;
  for (const std::string& name : parts) {
    auto text = package.read_text(name);
    if (!text) throw invalid();
    auto index = parse_xml_index(std::move(*text));
    if (!index) throw invalid();
    const bool slide = flavour == OoxmlFlavour::Presentation;
    if (slide && is_strict(*index)) {
      const SlotMatch match = picture_names_slot(*index, kStrictP, tags);
      if (match == SlotMatch::Undecodable) throw invalid();
      if (match == SlotMatch::Found) slot_found = true;
      continue;
    }
    SlotMatch match = SlotMatch::NotFound;
    if (slide) {
      match = picture_names_slot(*index, kP, tags);
    } else {
      for (std::size_t e = 0; e < index->elements.size() && match == SlotMatch::NotFound; ++e) {
        if (element_is(*index, e, kWp, "docPr") && has_ancestor(*index, e, kW, "drawing")) {
          match = descr_names_slot(*index, e, tags);
        }
      }
    }
    if (match == SlotMatch::Undecodable) throw invalid();
    if (match == SlotMatch::Found) slot_found = true;
    if (check_only) continue;
    auto slots = find_slot_pictures(*index, flavour, tags);
    if (!slots) throw invalid();
    if (!slots->edits.empty()) parsed.push_back({name, std::move(*index), std::move(*slots)});
  }
  if (!slot_found && parsed.empty()) return std::nullopt;

  auto types_text = package.read_text("[Content_Types].xml");
  if (!types_text) throw invalid();
  auto types = parse_content_types(std::move(*types_text));
  if (!types) throw invalid();
  XmlEdits type_edits;

  std::optional<NeutralPictureName> neutral;
  if (!parsed.empty()) {
    std::vector<std::pair<std::string, std::string>> overrides;
    for (const auto& o : types->overrides) overrides.emplace_back(o.part_name, o.content_type);
    neutral = choose_neutral_picture_name(
        package, flavour == OoxmlFlavour::WordDocument ? "word/media" : "ppt/media", overrides);
  }

  PackageChanges changes;
  std::set<std::string> removal_candidates;
  for (ParsedPart& part : parsed) {
    RelsPart& part_rels = relationships_record_entry(rels, relationships_part_name(part.name));
    const std::string new_id = ensure_picture_relationship(part_rels, neutral->name);
    XmlEdits edits;
    std::set<std::string> replaced_ids;
    if (!retarget_slot_pictures(part.index, part.slots, part_rels, neutral->name, new_id, edits,
                                replaced_ids)) {
      throw photo_slot_failure();
    }
    auto text = apply_xml_edits(edits, part.index);
    if (!text) throw photo_slot_failure();
    replaced_ids.erase(new_id);
    std::optional<std::unordered_set<std::string>> still;
    if (*text != part.index.text) {
      // A new text that no longer parses is never answered.
      const auto reparsed = parse_xml_index(*text);
      if (!reparsed) throw photo_slot_failure();
      still = still_referenced_ids(*reparsed, replaced_ids);
      changes.replace(part.name, *text);
    } else {
      still = still_referenced_ids(part.index, replaced_ids);
    }
    if (!still) throw photo_slot_failure();
    for (const std::string& id : replaced_ids) {
      if (still->contains(id) || !is_picture_relationship_id(part_rels, id)) continue;
      for (std::size_t i = 0; i < part_rels.relationships.size(); ++i) {
        const auto& r = part_rels.relationships[i];
        if (!part_rels.live(i) || r.id != id) continue;
        part_rels.removed.insert(i);
        if (!r.external) {
          for (auto& c : reference_candidates(part_rels.base_folder, r.target))
            removal_candidates.insert(c);
        }
      }
    }
  }

  // The package thumbnail shows the template as it was, slot pictures included.
  if (const auto it = rels.find("_rels/.rels"); it != rels.end()) {
    for (const auto& target : remove_thumbnail_relationships(it->second)) {
      for (auto& c : reference_candidates(std::nullopt, target)) removal_candidates.insert(c);
    }
  }
  for (const ZipEntry& entry : package.entries()) {
    if (starts_with_ascii_ci(entry.name, "docprops/thumbnail."))
      removal_candidates.insert(entry.name);
  }

  std::set<std::string> referenced;
  for (const auto& [name, part] : rels) {
    for (std::size_t i = 0; i < part.relationships.size(); ++i) {
      if (!part.live(i)) continue;
      for (auto& c : reference_candidates(part.base_folder, part.relationships[i].target))
        referenced.insert(c);
    }
  }
  for (const std::string& candidate : removal_candidates) {
    if (candidate.ends_with('/') || !package.has(candidate) || is_xml_part_name(candidate))
      continue;
    if ((neutral && candidate == neutral->name) || referenced.contains(candidate)) continue;
    changes.removals.insert(candidate);
  }

  for (const auto& o : types->overrides) {
    const bool removed =
        std::any_of(changes.removals.begin(), changes.removals.end(),
                    [&](const std::string& r) { return equal_ascii_ci(r, o.part_name); });
    if (removed) type_edits.remove_element(o.element);
  }
  if (neutral) {
    const bool overridden = std::any_of(
        types->overrides.begin(), types->overrides.end(),
        [&](const ContentTypeOverride& o) { return equal_ascii_ci(o.part_name, neutral->name); });
    if (!overridden) {
      const auto png = find_default_content_type(*types, "png");
      if (!png) {
        add_default_content_type(*types, type_edits, "png", "image/png");
      } else if (!equal_ascii_ci(*png, "image/png")) {
        add_png_override(types->root, type_edits, neutral->name);
      }
    }
  }
  for (const auto& [name, part] : rels) {
    if (part.document || part.relationships.empty()) continue;
    if (!find_default_content_type(*types, "rels"))
      add_default_content_type(*types, type_edits, "rels", kRelsContentType);
    break;
  }
  const auto new_types = apply_xml_edits(type_edits, types->index);
  if (!new_types) throw photo_slot_failure();
  if (*new_types != types->index.text) changes.replace("[Content_Types].xml", *new_types);

  if (neutral && !neutral->reuse) {
    const auto picture = neutral_picture();
    changes.additions.emplace_back(neutral->name,
                                   std::vector<std::uint8_t>(picture.begin(), picture.end()));
  }
  for (const auto& [name, part] : rels) {
    const SerializedRels written = serialize_relationship_part(part);
    if (written.failed) throw photo_slot_failure();
    if (!written.text) continue;
    if (part.document) {
      changes.replace(name, *written.text);
    } else {
      changes.additions.emplace_back(
          name, std::vector<std::uint8_t>(written.text->begin(), written.text->end()));
    }
  }
  if (changes.empty()) return std::nullopt;
  return changes;
}

}  // namespace keldrin::templates
