#include "keldrin/core/auth/permission.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "auth/stored_permissions.hpp"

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

TEST(StoredPermissions, OnlyAWholeArrayOfTextsGrantsAndUnknownKeysAreCounted) {
  struct Case {
    std::string stored;
    PermissionSet expected;
    std::size_t unknown;
  };
  const std::vector<Case> cases = {
      {R"(["search_view","manage_users"])", {Permission::SearchView, Permission::ManageUsers}, 0},
      {" [ \"search_view\" ] \n", {Permission::SearchView}, 0},
      {R"(["search_view","bogus","bogus","SEARCH_VIEW"])", {Permission::SearchView}, 3},
      {"[]", {}, 0},
      {R"(["search_view"] x)", {}, 0},  // text after the array
      {R"(["search_view"][])", {}, 0},
      {R"(["search_view",1])", {}, 0},
      {R"({"search_view":true})", {}, 0},
      {R"("search_view")", {}, 0},
      {"", {}, 0},
      {"null", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    std::size_t unknown = 0;
    EXPECT_EQ(detail::known_permissions(c.stored, &unknown), c.expected);
    EXPECT_EQ(unknown, c.unknown);
  }
}

}  // namespace
}  // namespace keldrin::auth
