#pragma once
// Table slots of Word and Writer templates: a table named by a slot tag ("kd-table-1"; a
// Writer table by its name, a Word table by its caption) is replaced by an empty table of
// one cell that keeps only the tag, so nothing the author left in it survives. Slot tables
// must be plain text structure; a slot table whose styles could bring a picture back is
// refused. Synchronous; one call shares nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keldrin/core/templates/package_writer.hpp"
#include "keldrin/core/templates/template_definitions.hpp"
#include "keldrin/core/templates/template_package.hpp"
#include "keldrin/core/templates/xml_index.hpp"

namespace keldrin::templates {

// "kd-table-" and a number from 1 to 9999 without leading zeros.
bool is_table_slot_tag(std::string_view tag);

// True when the table and its subtree hold only allowed text-structure elements and no
// attribute that links elsewhere (XLink, relationships).
bool table_is_plain(const XmlIndex& index, std::size_t table, bool docx);

// The neutral one-cell table for a tag, as written into the part.
std::string neutral_table_markup(std::string_view tag, bool docx);

// Completes `changes` with the removal of the package thumbnails and brings the manifest
// (ODF) or the content types and relationships (DOCX) in line with every removal. Throws
// the photo-slot failure when a thumbnail is still referenced; read errors propagate.
void remove_package_thumbnails(std::string_view kind, TemplatePackage& package,
                               PackageChanges& changes);

// The new template, or nullopt when nothing changes. Every refusal is ValidationError
// kPhotoSlotFailure; opening and reading errors propagate.
std::optional<std::vector<std::uint8_t>> neutralize_table_slots(
    std::span<const std::uint8_t> bytes, std::string_view kind,
    const std::vector<std::string>& tags);

}  // namespace keldrin::templates
