#pragma once
// The fixed tables behind every permission check: which permission each desktop command
// and host operation needs, whether a role confined to access groups may run it, and which
// desktop commands need no permission. One name list serves both paths (a name that is a
// command and an operation has one entry). A name that is not listed is unusable under
// role-based access control until it is entered here: access fails closed.
//
// Lookups are exact (whole name, byte for byte, case-sensitive), allocate nothing, hash
// nothing and read nothing; they are safe on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "keldrin/core/auth/permission.hpp"

namespace keldrin::auth {

// Restriction classes. 0 to 3 are open to a role confined to access groups, 4 and 5 are not.
inline constexpr std::uint8_t kRestrictionOnePatient = 0;  // one patient or one of its documents
inline constexpr std::uint8_t kRestrictionOneRecord = 1;   // one document, relation, job or upload
inline constexpr std::uint8_t kRestrictionPatientLists = 2;  // patient lists and searches
inline constexpr std::uint8_t kRestrictionNoPatient = 3;     // names no patient or patient document
inline constexpr std::uint8_t kRestrictionVaultWide = 4;  // backups, bulk exchange, audit, keys, AI
inline constexpr std::uint8_t kRestrictionUnlisted = 5;   // every name the tables do not list

struct OperationPermission {
  std::string_view name;
  Permission permission;
  std::uint8_t restriction_class;
};

// The permission a listed name requires; nullopt ("no permission") for any other name.
std::optional<Permission> required_permission(std::string_view name) noexcept;
// 0 to 4 for a listed name, kRestrictionUnlisted for any other (the empty name included).
std::uint8_t group_restriction_class(std::string_view name) noexcept;
// The desktop commands that need no permission under role-based control.
bool is_command_auth_exempt(std::string_view name) noexcept;

// Every listed name, ordered by length and then by bytes.
std::span<const OperationPermission> listed_operations() noexcept;
// The exempt desktop commands.
std::span<const std::string_view> auth_exempt_commands() noexcept;

}  // namespace keldrin::auth
