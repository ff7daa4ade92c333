#include "keldrin/core/templates/template_package.hpp"

#include <zlib.h>

#include <algorithm>
#include <unordered_set>

#include "keldrin/core/templates/xml_index.hpp"
#include "keldrin/core/util/input_checks.hpp"
#include "keldrin/core/util/unicode.hpp"

namespace keldrin::templates {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kDataDescriptorSignature = 0x08074B50;
constexpr std::uint16_t kUnicodePathId = 0x7075;
constexpr std::size_t kEndRecordSize = 22;
// 22 bytes of end record plus the largest comment a 16-bit length can announce.
constexpr std::size_t kEndSearchWindow = 65'557;
constexpr std::size_t kMaxEntries = 10'000;

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - suffix.size());
  return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
}

std::optional<std::size_t> find_end_record(std::span<const std::uint8_t> b) {
  const std::size_t last = b.size() - kEndRecordSize;
  const std::size_t lowest = b.size() > kEndSearchWindow ? b.size() - kEndSearchWindow : 0;
  for (std::size_t at = last + 1; at-- > lowest;) {
    if (u32(b, at) != kEndSignature) continue;
    // Only a record whose comment reaches exactly to the end counts: trailing bytes make
    // the archive ambiguous.
    if (at + kEndRecordSize + u16(b, at + 20) == b.size()) return at;
  }
  return std::nullopt;
}

}  // namespace

AppError invalid_template_file_error(std::string_view kind) {
  if (kind == "docx") return AppError::validation("that file is not a valid Word (.docx) document");
  if (kind == "pptx")
    return AppError::validation("that file is not a valid PowerPoint (.pptx) document");
  if (kind == "odt")
    return AppError::validation("that file is not a valid OpenDocument (.odt) document");
  return AppError::validation("that file is not a valid template document");
}

bool entry_sizes_refused(std::string_view name, std::uint32_t compressed_size,
                         std::uint32_t uncompressed_size, std::uint64_t& running_total) {
  const std::uint32_t cap = ends_with_ascii_ci(name, ".rels") ? kMaxRelsEntryBytes : kMaxEntryBytes;
  if (uncompressed_size > cap) return true;
  if (name.ends_with('/') && (compressed_size != 0 || uncompressed_size != 0)) return true;
  running_total += uncompressed_size;  // at most 10,000 entries of 32-bit sizes: cannot overflow
  return running_total > kPackageReadBudget;
}

UnicodePathField read_unicode_path_field(std::span<const std::uint8_t> extra,
                                         std::string_view raw_name) {
  UnicodePathField result;
  bool seen = false;
  std::size_t at = 0;
  while (at < extra.size()) {
    if (at + 4 > extra.size()) return {true, std::nullopt};
    const std::uint16_t id = u16(extra, at), size = u16(extra, at + 2);
    if (at + 4 + size > extra.size()) return {true, std::nullopt};
    if (id == kUnicodePathId) {
      if (size < 5 || seen) return {true, std::nullopt};
      seen = true;
      const std::uint8_t version = extra[at + 4];
      const std::uint32_t crc = u32(extra, at + 5);
      const auto raw_crc = static_cast<std::uint32_t>(
          crc32_z(0, reinterpret_cast<const Bytef*>(raw_name.data()), raw_name.size()));
      // A field written for another raw name (an editor renamed the entry) no longer applies.
      if (version == 1 && crc == raw_crc) {
        const std::string name(reinterpret_cast<const char*>(extra.data() + at + 9), size - 5u);
        if (!util::is_valid_utf8(name)) return {true, std::nullopt};
        result.name = name;
      }
    }
    at += 4 + size;
  }
  return result;
}

std::optional<std::vector<ZipEntry>> read_zip_directory(std::span<const std::uint8_t> b) {
  if (b.size() <= 21 || u32(b, 0) != kLocalHeaderSignature) return std::nullopt;
  const auto end = find_end_record(b);
  if (!end) return std::nullopt;
  const std::size_t e = *end;
  const std::uint16_t disk = u16(b, e + 4), cd_disk = u16(b, e + 6);
  const std::uint16_t on_disk = u16(b, e + 8), total = u16(b, e + 10);
  const std::uint32_t cd_size = u32(b, e + 12), cd_offset = u32(b, e + 16);
  if (disk != 0 || cd_disk != 0 || on_disk != total || total == 0xFFFF || total > kMaxEntries)
    return std::nullopt;
  if (cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) return std::nullopt;
  if (static_cast<std::uint64_t>(cd_offset) + cd_size != e) return std::nullopt;

  std::vector<ZipEntry> entries;
  entries.reserve(total);
  std::unordered_set<std::string_view> raw_names;
  std::unordered_set<std::string> names;
  std::uint64_t total_uncompressed = 0;
  std::size_t at = cd_offset;
  for (std::uint16_t i = 0; i < total; ++i) {
    if (at + 46 > e || u32(b, at) != kCentralSignature) return std::nullopt;
    const std::uint16_t made_by = u16(b, at + 4);
    const std::uint16_t flags = u16(b, at + 8);
    const std::uint16_t method = u16(b, at + 10);
    const std::uint32_t crc = u32(b, at + 16);
    const std::uint32_t csize = u32(b, at + 20), usize = u32(b, at + 24);
    const std::uint16_t name_len = u16(b, at + 28), extra_len = u16(b, at + 30),
                        comment_len = u16(b, at + 32);
    const std::uint16_t disk_start = u16(b, at + 34);
    const std::uint32_t external = u32(b, at + 38);
    const std::uint32_t local = u32(b, at + 42);
    if ((flags & 0x0001) || (flags & 0x0040) || (flags & 0x2000)) return std::nullopt;
    if (method != 0 && method != 8) return std::nullopt;
    if (name_len == 0 || disk_start != 0) return std::nullopt;
    // 0xFFFFFFFF announces ZIP64 values elsewhere; we accept only plain archives.
    if (csize == 0xFFFFFFFF || usize == 0xFFFFFFFF || local == 0xFFFFFFFF) return std::nullopt;
    const std::size_t record_end = at + 46 + name_len + extra_len + comment_len;
    if (record_end > e) return std::nullopt;
    const std::string_view raw(reinterpret_cast<const char*>(b.data() + at + 46), name_len);
    const bool unix_host = (made_by >> 8) == 3;
    const bool directory = (external & 0x10) || (unix_host && (external & 0x40000000));
    if (directory && !raw.ends_with('/')) return std::nullopt;
    auto name = util::package_part_name(raw);
    if (!name) return std::nullopt;
    if (entry_sizes_refused(raw, csize, usize, total_uncompressed)) return std::nullopt;
    if (!raw_names.insert(raw).second) return std::nullopt;

    // The local header must be where the directory says and describe the same entry.
    if (static_cast<std::uint64_t>(local) + 30 > cd_offset ||
        u32(b, local) != kLocalHeaderSignature)
      return std::nullopt;
    const std::uint16_t local_name_len = u16(b, local + 26), local_extra_len = u16(b, local + 28);
    const std::uint64_t data =
        static_cast<std::uint64_t>(local) + 30 + local_name_len + local_extra_len;
    if (data > cd_offset) return std::nullopt;
    if (u16(b, local + 6) != flags || u16(b, local + 8) != method || local_name_len != name_len)
      return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(b.data() + local + 30), local_name_len) !=
        raw)
      return std::nullopt;
    const std::uint64_t data_end = data + csize;
    if (data_end > cd_offset) return std::nullopt;

    // A Unicode Path field must not name the entry differently from its raw name: readers
    // that prefer the field would otherwise see another part than we check.
    for (const UnicodePathField& field :
         {read_unicode_path_field(b.subspan(at + 46 + name_len, extra_len), raw),
          read_unicode_path_field(b.subspan(local + 30 + local_name_len, local_extra_len), raw)}) {
      if (field.refused || (field.name && *field.name != raw)) return std::nullopt;
    }
    if (!names.insert(*name).second) return std::nullopt;

    std::uint64_t range_end = data_end;
    if (flags & 0x0008) {
      std::uint64_t d = data_end;
      if (d + 4 <= cd_offset && u32(b, d) == kDataDescriptorSignature) d += 4;
      if (d + 12 > cd_offset) return std::nullopt;
      if (u32(b, d) != crc || u32(b, d + 4) != csize || u32(b, d + 8) != usize) return std::nullopt;
      range_end = d + 12;
    } else if (u32(b, local + 14) != crc || u32(b, local + 18) != csize ||
               u32(b, local + 22) != usize) {
      return std::nullopt;
    }

    entries.push_back({std::move(*name), local, data, csize, usize, crc, method, range_end});
    at = record_end;
  }
  if (at != e) return std::nullopt;
  if (entries.empty()) return std::nullopt;

  // The first local header sits at offset 0 and no entry's data runs into the next header.
  std::vector<const ZipEntry*> by_offset;
  by_offset.reserve(entries.size());
  for (const auto& entry : entries) by_offset.push_back(&entry);
  std::sort(by_offset.begin(), by_offset.end(), [](const ZipEntry* x, const ZipEntry* y) {
    return x->local_header_offset < y->local_header_offset;
  });
  if (by_offset.front()->local_header_offset != 0) return std::nullopt;
  for (std::size_t i = 1; i < by_offset.size(); ++i) {
    if (by_offset[i - 1]->range_end > by_offset[i]->local_header_offset) {
      return std::nullopt;
    }
  }
  return entries;
}

std::optional<std::vector<std::uint8_t>> read_zip_entry_data(std::span<const std::uint8_t> archive,
                                                             const ZipEntry& entry,
                                                             std::uint32_t cap) {
  if (entry.uncompressed_size > cap) return std::nullopt;
  if (entry.data_offset + entry.compressed_size > archive.size()) return std::nullopt;
  const std::span<const std::uint8_t> data =
      archive.subspan(entry.data_offset, entry.compressed_size);
  std::vector<std::uint8_t> out;
  if (entry.method == 0) {
    if (entry.compressed_size != entry.uncompressed_size) return std::nullopt;
    out.assign(data.begin(), data.end());
  } else if (entry.method == 8) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    // One byte of room beyond the declared size shows a stream that inflates to more.
    out.resize(static_cast<std::size_t>(entry.uncompressed_size) + 1);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!complete || produced != entry.uncompressed_size) return std::nullopt;
    out.resize(produced);
  } else {
    return std::nullopt;
  }
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, out.data(), out.size()));
  if (crc != entry.crc32) return std::nullopt;
  return out;
}

TemplatePackage::TemplatePackage(std::span<const std::uint8_t> archive, std::string kind)
    : bytes_(archive), kind_(std::move(kind)) {
  auto entries = read_zip_directory(archive);
  if (!entries) throw invalid_template_file_error(kind_);
  entries_ = std::move(*entries);
  index_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
}

const ZipEntry* TemplatePackage::find(std::string_view name) const {
  const auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::vector<std::uint8_t>> TemplatePackage::read_entry(std::string_view name) {
  if (name.ends_with('/')) return std::nullopt;
  const ZipEntry* entry = find(name);
  if (!entry) return std::nullopt;
  const std::uint32_t cap = ends_with_ascii_ci(name, ".rels") ? kMaxRelsEntryBytes : kMaxEntryBytes;
  if (entry->uncompressed_size > cap) throw invalid_template_file_error(kind_);
  // Counted before reading: a read that fails has still claimed its share of the budget.
  bytes_read_ += entry->uncompressed_size;
  if (bytes_read_ > kPackageReadBudget) throw invalid_template_file_error(kind_);
  auto data = read_zip_entry_data(bytes_, *entry, cap);
  if (!data) throw invalid_template_file_error(kind_);
  return data;
}

std::optional<std::string> TemplatePackage::read_text(std::string_view name) {
  auto bytes = read_entry(name);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!util::is_valid_utf8(text)) throw invalid_template_file_error(kind_);
  return text;
}

std::string part_base_directory(std::string_view name) {
  if (const auto rels = name.find("/_rels/"); rels != std::string_view::npos)
    return std::string(name.substr(0, rels));
  if (name.starts_with("_rels/")) return {};
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

bool is_relationships_part_name(std::string_view name) {
  return !name.empty() && !name.ends_with('/') && ends_with_ascii_ci(name, ".rels");
}

namespace {

constexpr std::string_view kOdtMime = "application/vnd.oasis.opendocument.text";
constexpr std::string_view kOfficeNs = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr std::string_view kManifestNs = "urn:oasis:names:tc:opendocument:xmlns:manifest:1.0";
constexpr std::string_view kWordNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr std::string_view kPresentationNs =
    "http://schemas.openxmlformats.org/presentationml/2006/main";
// Strict OOXML files are valid documents of their kind too.
constexpr std::string_view kStrictWordNs = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr std::string_view kStrictPresentationNs = "http://purl.oclc.org/ooxml/presentationml/main";
constexpr std::string_view kContentTypesNs =
    "http://schemas.openxmlformats.org/package/2006/content-types";

// The root of one part is the named element, or the package is refused.
void require_root(std::span<const std::uint8_t> bytes, const std::vector<ZipEntry>& entries,
                  std::string_view name, std::initializer_list<std::string_view> namespaces,
                  std::string_view local, std::string_view kind) {
  const auto it = std::find_if(entries.begin(), entries.end(),
                               [&](const ZipEntry& e) { return e.name == name; });
  if (it == entries.end()) throw invalid_template_file_error(kind);
  auto data = read_zip_entry_data(bytes, *it, kMaxEntryBytes);
  if (!data) throw invalid_template_file_error(kind);
  std::string text(data->begin(), data->end());
  if (!util::is_valid_utf8(text)) throw invalid_template_file_error(kind);
  const auto index = parse_xml_index(std::move(text));
  if (!index || index->elements.empty() ||
      std::none_of(namespaces.begin(), namespaces.end(),
                   [&](std::string_view ns) { return element_is(*index, 0, ns, local); })) {
    throw invalid_template_file_error(kind);
  }
}

}  // namespace

void validate_template_package(std::span<const std::uint8_t> bytes, std::string_view kind) {
  if (bytes.size() > kMaxTemplateBytes)
    throw AppError::validation("the template file is too large");
  const auto entries = read_zip_directory(bytes);
  if (!entries) throw invalid_template_file_error(kind);
  for (const auto& entry : *entries) {
    if (entry.name.ends_with('/')) continue;
    const std::uint32_t cap =
        ends_with_ascii_ci(entry.name, ".rels") ? kMaxRelsEntryBytes : kMaxEntryBytes;
    if (!read_zip_entry_data(bytes, entry, cap)) throw invalid_template_file_error(kind);
  }
  if (kind == "odt") {
    const auto first = std::min_element(entries->begin(), entries->end(),
                                        [](const ZipEntry& x, const ZipEntry& y) {
                                          return x.local_header_offset < y.local_header_offset;
                                        });
    if (first->name != "mimetype" || first->method != 0 ||
        first->uncompressed_size != kOdtMime.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes.data() + first->data_offset),
                         kOdtMime.size()) != kOdtMime) {
      throw invalid_template_file_error(kind);
    }
    require_root(bytes, *entries, "content.xml", {kOfficeNs}, "document-content", kind);
    require_root(bytes, *entries, "styles.xml", {kOfficeNs}, "document-styles", kind);
    require_root(bytes, *entries, "META-INF/manifest.xml", {kManifestNs}, "manifest", kind);
  } else if (kind == "docx") {
    require_root(bytes, *entries, "[Content_Types].xml", {kContentTypesNs}, "Types", kind);
    require_root(bytes, *entries, "word/document.xml", {kWordNs, kStrictWordNs}, "document", kind);
  } else if (kind == "pptx") {
    require_root(bytes, *entries, "[Content_Types].xml", {kContentTypesNs}, "Types", kind);
    require_root(bytes, *entries, "ppt/presentation.xml", {kPresentationNs, kStrictPresentationNs},
                 "presentation", kind);
  }
}

}  // namespace keldrin::templates
