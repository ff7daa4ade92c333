#pragma once
// Photo slots of Word (DOCX) and PowerPoint (PPTX) templates: a picture whose alternative
// text holds one placeholder tag naming a slot is made to show the neutral placeholder
// picture, loses its old name, title and description, and the old picture leaves the
// package once nothing refers to it. Nothing is written here: the answer is the set of
// entry changes for the package writer. One call runs on one thread and shares nothing.

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/templates/package_writer.hpp"
#include "keldrin/core/templates/relationships.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

enum class OoxmlFlavour { WordDocument, Presentation };

// One picture slot of a part; element fields are positions in the part's XmlIndex.
struct PictureSlotEdit {
  std::string tag;
  std::vector<std::size_t> property_elements;  // Word: the drawing's wp:docPr list, then pic:cNvPr
  std::string tag_text;                        // the tag as written, "{" to "}"
  std::size_t number = 0;                      // 1, 2, ... in the order found in the part
  std::size_t anchor = 0;                      // w:drawing or p:pic
  std::size_t picture = 0;                     // pic:pic or p:pic
  std::size_t blip = 0;
  std::size_t descr_element = 0;  // the property element whose descr carried the tag
};

struct SlotPictures {
  std::vector<PictureSlotEdit> edits;
  std::map<std::size_t, std::vector<std::size_t>> drawing_properties;  // w:drawing -> its wp:docPr
};

// nullopt when a descr or r:embed value cannot be decoded.
std::optional<SlotPictures> find_slot_pictures(const XmlIndex& index, OoxmlFlavour flavour,
                                               const std::set<std::string>& tags);

// Records in `edits` how every slot picture of the part comes to show the neutral picture
// (relationship `new_id`), its markup-compatibility fallbacks included; adds the ids the
// edits stopped using. False on any failure (the caller abandons the whole replacement).
bool retarget_slot_pictures(const XmlIndex& index, const SlotPictures& slots,
                            const RelsPart& relationships, const std::string& neutral_part_name,
                            const std::string& new_id, XmlEdits& edits,
                            std::set<std::string>& replaced_relationship_ids);

// The entry changes that neutralise the photo slots named by `tags`, or nullopt when the
// package needs none.
std::optional<PackageChanges> replace_photo_slots(TemplatePackage& package, OoxmlFlavour flavour,
                                                  const std::set<std::string>& tags);

}  // namespace keldrin::templates
