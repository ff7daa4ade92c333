#pragma once
// Photo slots of OpenDocument text templates: a picture in a frame whose title,
// description or name is a slot tag is pointed at the neutral placeholder picture, its
// embedded data dropped and its frame renamed; old pictures nothing references any more,
// the thumbnails and their manifest entries leave the package. Only content.xml is searched.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/templates/package_writer.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/xml_edits.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

struct OdfManifestEntry {
  std::size_t element = 0;
  std::string full_path;
  std::optional<std::string> media_type;
};

struct OdfManifest {
  XmlIndex index;
  std::size_t root = 0;  // the first top-level element
  std::vector<OdfManifestEntry> entries;
};

// nullopt when the text does not parse, has no element, or a path or media type cannot be
// decoded.
std::optional<OdfManifest> read_odf_manifest(std::string text);

// The manifest without the entries of removed files (and of thumbnails that no longer
// exist), with an entry for the neutral picture when one is given; nullopt when the edits
// cannot be written.
std::optional<std::string> update_odf_manifest(const OdfManifest& manifest,
                                               const std::set<std::string>& removed,
                                               const std::set<std::string>& remaining,
                                               const std::optional<std::string>& neutral_path);

enum class TagSource { TitleOrDecorative, Description, Name };

struct OdfReplacement {
  std::size_t picture = 0;
  std::size_t tag_frame = 0;
  std::size_t holding_frame = 0;
  TagSource source = TagSource::TitleOrDecorative;
};

// Names the frames of replaced pictures "Photo 1", "Photo 2", ... and drops descriptions
// that do not carry the tag. False when an edit cannot be recorded.
bool name_odf_photo_frames(const XmlIndex& content, const std::vector<OdfReplacement>& records,
                           XmlEdits& edits);

std::optional<PackageChanges> replace_odf_photo_slots(TemplatePackage& package,
                                                      const std::set<std::string>& tags);

}  // namespace keldrin::templates
