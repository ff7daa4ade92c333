#include "keldrin/core/templates/neutral_picture.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace keldrin::templates {
namespace {

constexpr std::size_t kSide = 16;
constexpr std::uint8_t kGrey = 232;  // light enough to read as "empty" on paper and screen
constexpr std::string_view kStem = "kd-photo-placeholder";

void put32be(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void chunk(std::vector<std::uint8_t>& out, std::string_view type,
           const std::vector<std::uint8_t>& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32be(out, static_cast<std::uint32_t>(crc32_z(0, out.data() + type_at, out.size() - type_at)));
}

std::vector<std::uint8_t> build_picture() {
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> header;
  put32be(header, kSide);
  put32be(header, kSide);
  header.insert(header.end(), {8, 0, 0, 0, 0});  // 8-bit greyscale, no interlace
  chunk(png, "IHDR", header);

  std::vector<std::uint8_t> scanlines;
  for (std::size_t row = 0; row < kSide; ++row) {
    scanlines.push_back(0);  // filter type None
    scanlines.insert(scanlines.end(), kSide, kGrey);
  }
  // One stored deflate block keeps the bytes independent of any compressor version.
  std::vector<std::uint8_t> stream{0x78, 0x01, 0x01};
  const auto len = static_cast<std::uint16_t>(scanlines.size());
  stream.insert(stream.end(),
                {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(~len), static_cast<std::uint8_t>(~len >> 8)});
  stream.insert(stream.end(), scanlines.begin(), scanlines.end());
  put32be(stream, static_cast<std::uint32_t>(adler32_z(1, scanlines.data(), scanlines.size())));
  chunk(png, "IDAT", stream);
  chunk(png, "IEND", {});
  return png;
}

std::string candidate_name(std::string_view folder, std::size_t n) {
  std::string name(folder);
  name += '/';
  name += kStem;
  if (n > 1) name += "-" + std::to_string(n);
  name += ".png";
  return name;
}

bool equal_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) {
             return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
           };
           return lower(x) == lower(y);
         });
}

enum class Listed { No, AsPng, Otherwise };

template <class ListedOf>
NeutralPictureName choose(TemplatePackage& package, std::string_view folder, ListedOf listed_of) {
  std::optional<std::string> free_name;
  const std::size_t candidates = package.entries().size() + 1;
  for (std::size_t n = 1; n <= candidates; ++n) {
    std::string candidate = candidate_name(folder, n);
    const Listed listed = listed_of(candidate);
    if (package.has(candidate)) {
      if (listed == Listed::Otherwise) continue;
      if (entry_holds_neutral_picture(package, candidate)) return {std::move(candidate), true};
      continue;
    }
    if (!free_name && listed == Listed::No && !package.has(candidate + "/"))
      free_name = std::move(candidate);
  }
  if (!free_name) throw AppError::validation(std::string(kPhotoSlotFailure));
  return {std::move(*free_name), false};
}

}  // namespace

std::span<const std::uint8_t> neutral_picture() {
  static const std::vector<std::uint8_t> picture = build_picture();
  return picture;
}

std::uint32_t neutral_picture_crc32() {
  static const auto crc =
      static_cast<std::uint32_t>(crc32_z(0, neutral_picture().data(), neutral_picture().size()));
  return crc;
}

bool entry_holds_neutral_picture(TemplatePackage& package, std::string_view name) {
  const ZipEntry* entry = package.find(name);
  if (!entry || entry->uncompressed_size != neutral_picture().size() ||
      entry->crc32 != neutral_picture_crc32()) {
    return false;
  }
  const auto data = package.read_entry(name);
  return data &&
         std::equal(data->begin(), data->end(), neutral_picture().begin(), neutral_picture().end());
}

NeutralPictureName choose_neutral_picture_name(
    TemplatePackage& package, std::string_view folder,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  return choose(package, folder, [&](const std::string& candidate) {
    Listed listed = Listed::No;
    for (const auto& [part, type] : overrides) {  // the last matching override decides
      if (equal_ascii_ci(part, candidate))
        listed = equal_ascii_ci(type, "image/png") ? Listed::AsPng : Listed::Otherwise;
    }
    return listed;
  });
}

NeutralPictureName choose_odf_neutral_picture_name(
    TemplatePackage& package,
    const std::optional<std::vector<std::pair<std::string, std::optional<std::string>>>>&
        manifest_entries) {
  return choose(package, "Pictures", [&](const std::string& candidate) {
    if (!manifest_entries) return Listed::No;
    for (const auto& [path, type] : *manifest_entries) {  // the first matching entry decides
      if (path == candidate)
        return type && equal_ascii_ci(*type, "image/png") ? Listed::AsPng : Listed::Otherwise;
    }
    return Listed::No;
  });
}

}  // namespace keldrin::templates
