#include "keldrin/core/auth/permission.hpp"

#include <gtest/gtest.h>

#include <set>

namespace keldrin::auth {
namespace {

TEST(PermissionKeys, ParseIsExactAndRoundTrips) {
  struct Case {
    std::string_view text;
    std::optional<Permission> expected;
  };
  const std::vector<Case> cases = {
      {"view_all_patients", Permission::ViewAllPatients},
      {"manage_access_groups", Permission::ManageAccessGroups},
      {"create_patient", Permission::CreatePatient},
      {"Create_patient", std::nullopt},
      {"create_patient ", std::nullopt},
      {" create_patient", std::nullopt},
      {"create", std::nullopt},
      {"create_patients", std::nullopt},
      {"", std::nullopt},
      {"patients:read", std::nullopt},
      {std::string_view("use_ai\0", 7), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(permission_from_key(c.text), c.expected) << c.text;

  std::set<std::string_view> distinct;
  for (std::size_t i = 0; i < kPermissionCount; ++i) {
    const auto permission = static_cast<Permission>(i);
    EXPECT_EQ(permission_from_key(permission_key(permission)), permission) << i;
    distinct.insert(permission_key(permission));
  }
  EXPECT_EQ(distinct.size(), kPermissionCount);
  EXPECT_EQ(static_cast<int>(Permission::ViewAllPatients), 15);
  EXPECT_EQ(static_cast<int>(Permission::ManageAccessGroups), 16);
}

}  // namespace
}  // namespace keldrin::auth
