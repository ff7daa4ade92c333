#pragma once
// A document template (DOCX, PPTX, ODT) opened from memory as a zip archive. The directory
// is read once and strictly; entries are inflated only on request, under per-entry caps and
// a budget over all reads of one package, so a hostile directory cannot make us inflate
// more than a bounded amount. One package belongs to one call on one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/app_error.hpp"

namespace keldrin::templates {

// One record of the central directory, checked against its local header.
struct ZipEntry {
  std::string name;
  std::uint32_t local_header_offset = 0;
  std::uint64_t data_offset = 0;  // local header + 30 + name + local extra field
  std::uint32_t compressed_size = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t method = 0;     // 0 stored, 8 deflate
  std::uint64_t range_end = 0;  // end of the data, or of its data descriptor when there is one
};

// Templates are capped at 25 MiB as files; larger ones are refused before reading.
inline constexpr std::size_t kMaxTemplateBytes = 26'214'400;
// Caps of one inflated entry: 32 MiB for a part, 256 KiB for a relationships part.
inline constexpr std::uint32_t kMaxEntryBytes = 33'554'432;
inline constexpr std::uint32_t kMaxRelsEntryBytes = 262'144;
// All reads of one package together (declared sizes, repeated reads counted again).
inline constexpr std::uint64_t kPackageReadBudget = 209'715'200;

inline constexpr std::string_view kPhotoSlotFailure =
    "the photo slots of this template could not be replaced with the neutral placeholder";

// ValidationError "that file is not a valid Word (.docx) document" and its siblings for
// "pptx", "odt"; "that file is not a valid template document" for any other kind.
AppError invalid_template_file_error(std::string_view kind);

// The size rules of one directory entry: at most 32 MiB inflated (256 KiB for a ".rels"
// part), nothing in a folder entry, and all entries together at most 200 MiB, counted in
// `running_total`. True when the entry must be refused.
bool entry_sizes_refused(std::string_view name, std::uint32_t compressed_size,
                         std::uint32_t uncompressed_size, std::uint64_t& running_total);

// The Unicode Path extra field (0x7075) of an entry, checked against its raw name.
struct UnicodePathField {
  bool refused = false;             // malformed block, repeated field or a name that is not UTF-8
  std::optional<std::string> name;  // the name the field carries, when it applies to this raw name
};
UnicodePathField read_unicode_path_field(std::span<const std::uint8_t> extra,
                                         std::string_view raw_name);

// The central directory in directory order, or nullopt when the archive is not the plain,
// unambiguous kind of zip we accept: one disk, no ZIP64 markers, no encryption, stored or
// deflate only, at most 10,000 entries, safe and distinct names, the size rules above,
// local headers (and data descriptors) that agree with the directory, and data ranges
// inside the archive that do not overlap.
std::optional<std::vector<ZipEntry>> read_zip_directory(std::span<const std::uint8_t> archive);

// The uncompressed bytes of one entry, or nullopt when its declared size is above `cap`, its
// data lies outside the archive, it does not inflate to exactly its declared size while
// using all its compressed data, or its CRC-32 differs.
std::optional<std::vector<std::uint8_t>> read_zip_entry_data(std::span<const std::uint8_t> archive,
                                                             const ZipEntry& entry,
                                                             std::uint32_t cap);

class TemplatePackage {
 public:
  // Borrows `archive`, which must outlive the package. Throws the kind's invalid-file error.
  TemplatePackage(std::span<const std::uint8_t> archive, std::string kind);

  const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  const std::string& kind() const noexcept { return kind_; }
  std::uint64_t bytes_read() const noexcept { return bytes_read_; }

  // Exact, case-sensitive lookup.
  const ZipEntry* find(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }

  // nullopt when there is no such entry or the name ends in "/". Throws the kind's
  // invalid-file error when the entry is over its cap, the read budget is spent, or its
  // data is damaged; the declared size is counted before the data is read.
  std::optional<std::vector<std::uint8_t>> read_entry(std::string_view name);
  // read_entry whose bytes must be UTF-8 (the kind's invalid-file error otherwise).
  std::optional<std::string> read_text(std::string_view name);

 private:
  std::span<const std::uint8_t> bytes_;
  std::string kind_;
  std::vector<ZipEntry> entries_;
  std::unordered_map<std::string, std::size_t> index_;
  std::uint64_t bytes_read_ = 0;
};

// The folder against which the references of a part resolve: "word/_rels/document.xml.rels"
// and "word/document.xml" give "word", "_rels/.rels" gives "".
std::string part_base_directory(std::string_view entry_name);

// True for a name that is not empty, does not end in "/" and ends in ".rels" (any case).
bool is_relationships_part_name(std::string_view name);

// The check every rewritten template passes before it is answered: size, directory, every
// entry readable under its cap, and the main parts of its kind in place. Throws
// "the template file is too large" or the kind's invalid-file error.
void validate_template_package(std::span<const std::uint8_t> bytes, std::string_view kind);

}  // namespace keldrin::templates
