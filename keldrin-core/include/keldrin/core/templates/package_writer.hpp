#pragma once
// Writes a new template archive from an opened package and a set of entry changes.
// Untouched entries are copied byte for byte in compressed form (method, CRC-32 and dates
// as they stood in their local header); changed and added ones are deflated afresh. No
// ZIP64, data descriptors, extra fields or comments are ever written.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "keldrin/core/templates/template_package.hpp"

namespace keldrin::templates {

struct PackageChanges {
  std::map<std::string, std::vector<std::uint8_t>> replacements;
  std::set<std::string> removals;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> additions;  // in write order

  bool empty() const { return replacements.empty() && removals.empty() && additions.empty(); }
  void replace(const std::string& name, std::string_view text) {
    replacements[name] = std::vector<std::uint8_t>(text.begin(), text.end());
  }
};

// Raw DEFLATE (RFC 1951, no zlib header) at level 6. Throws the photo-slot failure.
std::vector<std::uint8_t> deflate_raw(std::span<const std::uint8_t> data);

// The new archive in entry data order of the old one, additions last. Every failure (32-bit
// limits, compression, a result above 25 MiB) is ValidationError kPhotoSlotFailure.
std::vector<std::uint8_t> write_template_package(const TemplatePackage& package,
                                                 const PackageChanges& changes);

}  // namespace keldrin::templates
