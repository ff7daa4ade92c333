#pragma once
// Small but complete office packages (DOCX, PPTX, ODT) built entry by entry, and the pieces
// to vary them, for the tests of the template package check and of the template operations.

#include <string>
#include <vector>

#include "templates_test_helpers.hpp"

namespace keldrin::testing::packages {

using keldrin::testing::FixtureEntry;
using keldrin::testing::make_zip;

inline const std::string kW =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
inline const std::string kP =
    R"(xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main" )"
    R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
inline const std::string kPStrict =
    R"(xmlns:p="http://purl.oclc.org/ooxml/presentationml/main" )"
    R"(xmlns:a="http://purl.oclc.org/ooxml/drawingml/main" )"
    R"(xmlns:r="http://purl.oclc.org/ooxml/officeDocument/relationships")";
inline const std::string kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
inline const std::string kRelBase =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
inline const std::string kMainRel = kRelBase + "officeDocument";
inline const std::string kStrictMainRel =
    "http://purl.oclc.org/ooxml/officeDocument/relationships/officeDocument";
inline const std::string kDocxMain =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml";
inline const std::string kPptxMain =
    "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml";
inline const std::string kSlideType =
    "application/vnd.openxmlformats-officedocument.presentationml.slide+xml";

inline std::string types(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)" +
         body + "</Types>";
}
inline std::string override_of(const std::string& part, const std::string& type) {
  return R"(<Override PartName=")" + part + R"(" ContentType=")" + type + R"("/>)";
}
inline std::string rels(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns=")" + kRelsNs + "\">" +
         body + "</Relationships>";
}
inline std::string rel(const std::string& id, const std::string& type, const std::string& target) {
  return R"(<Relationship Id=")" + id + R"(" Type=")" + type + R"(" Target=")" + target + R"("/>)";
}

using Entries = std::vector<FixtureEntry>;

inline Entries docx_entries() {
  return {{"[Content_Types].xml", types(override_of("/word/document.xml", kDocxMain) +
                                        override_of("/word/header1.xml",
                                                    "application/vnd.openxmlformats-"
                                                    "officedocument.wordprocessingml.header+xml"))},
          {"_rels/.rels", rels(rel("rId1", kMainRel, "word/document.xml"))},
          {"word/document.xml", "<w:document " + kW +
                                    "><w:body><w:p><w:r><w:t>Hi &amp; bye</w:t>"
                                    "</w:r></w:p></w:body></w:document>"},
          {"word/_rels/document.xml.rels", rels(rel("rId7", kRelBase + "header", "header1.xml"))},
          {"word/header1.xml", "<w:hdr " + kW + "><w:p/></w:hdr>"}};
}

inline Entries pptx_entries(bool strict = false) {
  const auto& p = strict ? kPStrict : kP;
  return {{"[Content_Types].xml", types(override_of("/ppt/presentation.xml", kPptxMain) +
                                        override_of("/ppt/slides/slide1.xml", kSlideType))},
          {"_rels/.rels",
           rels(rel("rId1", strict ? kStrictMainRel : kMainRel, "ppt/presentation.xml"))},
          {"ppt/presentation.xml", "<p:presentation " + p + "/>"},
          {"ppt/_rels/presentation.xml.rels",
           rels(rel("rId2", kRelBase + "slide", "slides/slide1.xml"))},
          {"ppt/slides/slide1.xml", "<p:sld " + p + "><p:cSld/></p:sld>"}};
}

inline const std::string kOffice =
    R"(xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")";
inline Entries odt_entries() {
  return {
      {"mimetype", "application/vnd.oasis.opendocument.text", false},
      {"content.xml",
       "<office:document-content " + kOffice + "><office:body/></office:document-content>"},
      {"styles.xml", "<office:document-styles " + kOffice + "/>"},
      {"META-INF/manifest.xml",
       R"(<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0"/>)"}};
}

inline Entries with(Entries entries, const std::string& name, const std::string& content) {
  for (auto& e : entries)
    if (e.name == name) {
      e.content = content;
      return entries;
    }
  entries.push_back({name, content});
  return entries;
}
inline Entries without(Entries entries, const std::string& name) {
  std::erase_if(entries, [&](const FixtureEntry& e) { return e.name == name; });
  return entries;
}

inline std::vector<std::uint8_t> package_bytes(const std::string& format) {
  return make_zip(format == "odt"    ? odt_entries()
                  : format == "pptx" ? pptx_entries()
                                     : docx_entries());
}

}  // namespace keldrin::testing::packages
