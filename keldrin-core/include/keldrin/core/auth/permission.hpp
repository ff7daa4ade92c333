#pragma once
// The permission vocabulary: the 17 permissions a role can hold. On disk and on the wire a
// permission is always its snake_case key, never its number; the enumeration order below
// is only the order of the bits in a PermissionSet and may be extended at the end only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keldrin::auth {

enum class Permission : std::uint8_t {
  CreatePatient,
  ViewPatientList,
  ViewPatientFile,
  ImportDocuments,
  TagDocuments,
  SearchView,
  ComparisonView,
  ArchiveDelete,
  ManageUsers,
  ManageSettings,
  UseAi,
  ApplyUpdate,
  ExportPatient,
  ImportPatient,
  ManageLibrary,
  ViewAllPatients,
  // Effective only for the role whose id is exactly "admin", whatever a stored set holds.
  ManageAccessGroups,
};

inline constexpr std::size_t kPermissionCount = 17;

// The role whose id is exactly this (case-sensitive) is the administrator role.
inline constexpr std::string_view kAdminRoleId = "admin";

// Keys in enumeration order.
inline constexpr std::array<std::string_view, kPermissionCount> kPermissionKeys = {
    "create_patient",
    "view_patient_list",
    "view_patient_file",
    "import_documents",
    "tag_documents",
    "search_view",
    "comparison_view",
    "archive_delete",
    "manage_users",
    "manage_settings",
    "use_ai",
    "apply_update",
    "export_patient",
    "import_patient",
    "manage_library",
    "view_all_patients",
    "manage_access_groups",
};

constexpr std::string_view permission_key(Permission permission) noexcept {
  return kPermissionKeys[static_cast<std::size_t>(permission)];
}

// Exact, case-sensitive match of the whole text; anything else is no permission.
constexpr std::optional<Permission> permission_from_key(std::string_view key) noexcept {
  for (std::size_t i = 0; i < kPermissionCount; ++i) {
    if (kPermissionKeys[i] == key) return static_cast<Permission>(i);
  }
  return std::nullopt;
}

// The permissions ordered by their keys in ascending byte order: every list of keys handed
// out or stored is in this order.
inline constexpr std::array<Permission, kPermissionCount> kPermissionsInKeyOrder = [] {
  std::array<Permission, kPermissionCount> order{};
  for (std::size_t i = 0; i < kPermissionCount; ++i) order[i] = static_cast<Permission>(i);
  std::sort(order.begin(), order.end(),
            [](Permission a, Permission b) { return permission_key(a) < permission_key(b); });
  return order;
}();

// A set of permissions as a bit mask: copying, testing and comparing never allocate.
class PermissionSet {
 public:
  constexpr PermissionSet() noexcept = default;
  constexpr PermissionSet(std::initializer_list<Permission> permissions) noexcept {
    for (Permission p : permissions) insert(p);
  }
  static constexpr PermissionSet all() noexcept {
    return PermissionSet((1u << kPermissionCount) - 1u);
  }

  constexpr bool contains(Permission p) const noexcept { return (bits_ & bit(p)) != 0; }
  constexpr void insert(Permission p) noexcept { bits_ |= bit(p); }
  constexpr void erase(Permission p) noexcept { bits_ &= ~bit(p); }
  constexpr bool empty() const noexcept { return bits_ == 0; }
  constexpr std::size_t size() const noexcept {
    std::size_t n = 0;
    for (std::uint32_t b = bits_; b != 0; b &= b - 1) ++n;
    return n;
  }
  // Every permission of this set is in `other`.
  constexpr bool is_subset_of(PermissionSet other) const noexcept {
    return (bits_ & ~other.bits_) == 0;
  }
  constexpr std::uint32_t bits() const noexcept { return bits_; }
  constexpr bool operator==(const PermissionSet&) const noexcept = default;

  // The keys in ascending byte order, each once.
  std::vector<std::string> keys() const;

 private:
  explicit constexpr PermissionSet(std::uint32_t bits) noexcept : bits_(bits) {}
  static constexpr std::uint32_t bit(Permission p) noexcept {
    return 1u << static_cast<unsigned>(p);
  }
  std::uint32_t bits_ = 0;
};

// Builds a set from key texts: exact keys add their permission (a repeated key counts once),
// any other text is skipped and, when `unknown_keys` is given, counted there (every
// occurrence counts).
PermissionSet permission_set_from_keys(std::span<const std::string> keys,
                                       std::size_t* unknown_keys = nullptr);

}  // namespace keldrin::auth
