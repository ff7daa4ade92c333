#include "keldrin/core/auth/role_policy.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "log_capture.hpp"
#include "temp_vault.hpp"
#include "wait.hpp"

namespace keldrin::auth {
namespace {

using P = Permission;
using Mode = AccessControlMode;

constexpr const char* kCatalogLogger = "keldrin_core::auth::role_catalog";

// A policy as a small clinic would hold it: the administrator, a dentist who sees every
// patient, a role confined to its access groups, and a role that holds nothing.
RolePolicy clinic_policy() {
  RolePolicy policy;
  policy.set_role_permissions("admin", PermissionSet::all());
  policy.set_role_permissions(
      "dentist", PermissionSet{P::ViewPatientList, P::ViewPatientFile, P::SearchView,
                               P::ImportPatient, P::ViewAllPatients, P::ManageAccessGroups});
  policy.set_role_permissions("confined",
                              PermissionSet{P::ViewPatientList, P::ViewPatientFile, P::SearchView,
                                            P::ImportPatient, P::ManageSettings});
  policy.set_role_permissions("nothing", PermissionSet{});
  return policy;
}

// "ok", or the refusal as "<Kind>: <message>".
using keldrin::testing::outcome;

std::string command_outcome(Mode mode, std::optional<std::string_view> role,
                            std::string_view command, const RolePolicy& policy) {
  return outcome([&] { check_command_access(mode, role, command, policy); });
}

TEST(RolePolicy, AdministratorRuleAndExactRoleIds) {
  const RolePolicy policy = clinic_policy();
  struct Case {
    std::string_view role;
    Permission permission;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"admin", P::ManageAccessGroups, true},
      {"dentist", P::ManageAccessGroups, false},  // stored, but only the administrator holds it
      {"dentist", P::ViewAllPatients, true},
      {"Admin", P::ManageAccessGroups, false},  // a different, unknown role
      {"Admin", P::ViewPatientList, false},
      {"DENTIST", P::ViewPatientList, false},
      {"confined", P::ViewAllPatients, false},
      {"nothing", P::ViewPatientList, false},
      {"nobody", P::ViewPatientList, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_has_permission(policy, c.role, c.permission), c.expected)
        << c.role << " " << permission_key(c.permission);
  }
  EXPECT_EQ(role_permissions_snapshot(policy, "dentist"),
            (std::vector<std::string>{"import_patient", "search_view", "view_all_patients",
                                      "view_patient_file", "view_patient_list"}));
  EXPECT_EQ(role_permissions_snapshot(policy, "admin").size(), kPermissionCount);
  EXPECT_EQ(role_permissions_snapshot(policy, "admin")[7], "manage_access_groups");  // byte order
  EXPECT_TRUE(role_permissions_snapshot(policy, "nobody").empty());

  EXPECT_FALSE(policy.role_policy_read_guard("nobody").has_value());
  EXPECT_EQ(policy.role_policy_read_guard("nothing"), PermissionSet{});
  EXPECT_FALSE(policy.role_policy_read_guard("dentist")->contains(P::ManageAccessGroups));
  EXPECT_TRUE(policy.role_policy_read_guard("admin")->contains(P::ManageAccessGroups));
}

TEST(RolePolicy, AdministratorWithoutTheStoredKeyIsRefusedAccessGroups) {
  RolePolicy policy;
  PermissionSet without = PermissionSet::all();
  without.erase(P::ManageAccessGroups);
  policy.set_role_permissions("admin", without);
  EXPECT_FALSE(permission_allows(policy, "admin", "list_access_groups"));
  EXPECT_TRUE(permission_allows(policy, "admin", "list_users"));
}

TEST(RolePolicy, SettingARoleMovesTheEpochOnceAndEmptiesTheScopeCache) {
  RolePolicy policy;
  RolePolicy copy = policy;  // copies share one state
  ASSERT_TRUE(copy.shares_state_with(policy));
  policy.lock_scope_cache().store("u1", "r1", policy.current_scope_epoch(), {"g1"});
  const std::uint64_t before = policy.current_scope_epoch();

  const std::vector<std::string> keys = {"use_ai", "Use_ai", "nonsense", "use_ai", "search_view"};
  copy.set_role_permissions("r1", keys);

  EXPECT_EQ(policy.current_scope_epoch(), before + 1);
  EXPECT_TRUE(policy.lock_scope_cache().entries().empty());
  EXPECT_EQ(role_permissions_snapshot(policy, "r1"),
            (std::vector<std::string>{"search_view", "use_ai"}));

  copy.set_role_permissions("r1", PermissionSet{P::TagDocuments});  // replaces, never merges
  EXPECT_EQ(role_permissions_snapshot(policy, "r1"), (std::vector<std::string>{"tag_documents"}));
  EXPECT_FALSE(RolePolicy().shares_state_with(policy));
}

TEST(RolePolicy, ReaderWaitsForAWriterAndThenSeesTheNewSet) {
  RolePolicy policy;
  policy.set_role_permissions("r", PermissionSet{P::UseAi});
  std::future<bool> reader;
  {
    auto write = policy.lock_roles_for_write();
    reader = std::async(std::launch::async,
                        [&] { return role_has_permission(policy, "r", P::SearchView); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    write.roles()["r"] = PermissionSet{P::SearchView};
  }
  EXPECT_TRUE(reader.get());

  // Two readers at once: a read view never blocks another.
  std::vector<std::future<bool>> readers;
  for (int i = 0; i < 4; ++i) {
    readers.push_back(std::async(std::launch::async, [&] {
      bool all = true;
      for (int n = 0; n < 10000; ++n) all = all && role_has_permission(policy, "r", P::SearchView);
      return all;
    }));
  }
  for (auto& r : readers) EXPECT_TRUE(r.get());
}

TEST(RolePolicy, HoldsAllPermissionsOf) {
  const RolePolicy policy = clinic_policy();
  struct Case {
    std::string_view acting;
    std::string_view target;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"admin", "dentist", true},
      {"dentist", "admin", false},
      {"confined", "dentist", false},
      {"dentist", "nothing", true},
      {"nobody", "nothing", false},
      {"dentist", "nobody", true},
      // manage_access_groups stored for the dentist does not count against a confined actor.
      {"admin", "admin", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(role_holds_all_permissions_of(policy, c.acting, c.target), c.expected)
        << c.acting << "->" << c.target;
  }
  RolePolicy two;
  two.set_role_permissions("a", PermissionSet{P::UseAi});
  two.set_role_permissions("b", PermissionSet{P::UseAi, P::ManageAccessGroups});
  EXPECT_TRUE(role_holds_all_permissions_of(two, "a", "b"));  // the key is inert for "b"

  EXPECT_EQ(outcome([&] {
              require_permission_if_role_based(Mode::Password, policy, "confined", "admin");
            }),
            "ok");
  EXPECT_EQ(outcome([&] {
              require_permission_if_role_based(Mode::RoleBased, policy, "admin", "confined");
            }),
            "ok");
  EXPECT_EQ(
      outcome(
          [&] { require_permission_if_role_based(Mode::RoleBased, policy, "confined", "admin"); }),
      "AuthorizationError: cannot manage an account whose role holds permissions you do not hold");
}

TEST(RolePolicy, CommandAccessByModeRoleAndCommand) {
  const RolePolicy policy = clinic_policy();
  const std::string not_authenticated = "AuthenticationError: Not authenticated";
  const std::string confined_refusal =
      "AuthorizationError: This action is not available to an account restricted to access groups.";
  const auto unmapped = [](std::string_view command) {
    return "AuthorizationError: command '" + std::string(command) +
           "' has no RBAC permission mapping; denied (fail-closed). Map it in "
           "`required_permission` or add it to "
           "`is_command_auth_exempt`.";
  };
  struct Case {
    Mode mode;
    std::optional<std::string_view> role;
    std::string_view command;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Mode::None, std::nullopt, "restore_backup", "ok"},
      {Mode::None, std::nullopt, "not_a_command", "ok"},
      {Mode::Password, std::nullopt, "get_patient", not_authenticated},
      {Mode::Password, "nothing", "restore_backup", "ok"},
      {Mode::RoleBased, std::nullopt, "get_patient", not_authenticated},
      {Mode::RoleBased, std::nullopt, "rename_username", not_authenticated},
      {Mode::RoleBased, "nothing", "rename_username", "ok"},
      {Mode::RoleBased, "nobody", "choose_first_run_location", "ok"},
      {Mode::RoleBased, "admin", "not_a_command", unmapped("not_a_command")},
      {Mode::RoleBased, "admin", "whoami", unmapped("whoami")},
      {Mode::RoleBased, "admin", "Restore_backup", unmapped("Restore_backup")},
      {Mode::RoleBased, "admin", "restore_backup", "ok"},
      {Mode::RoleBased, "dentist", "restore_backup",
       "AuthorizationError: role 'dentist' is not permitted to perform 'restore_backup'"},
      {Mode::RoleBased, "dentist", "import_patient", "ok"},
      {Mode::RoleBased, "dentist", "set_group_users",
       "AuthorizationError: role 'dentist' is not permitted to perform 'set_group_users'"},
      {Mode::RoleBased, "admin", "set_group_users", "ok"},
      // Confined: classes 0 to 3 with the permission, never class 4 even with it.
      {Mode::RoleBased, "confined", "get_patient", "ok"},
      {Mode::RoleBased, "confined", "search_patients", "ok"},
      {Mode::RoleBased, "confined", "get_clinic_config", "ok"},
      {Mode::RoleBased, "confined", "import_patient", confined_refusal},
      {Mode::RoleBased, "confined", "restore_backup", confined_refusal},
      {Mode::RoleBased, "confined", "create_patient",
       "AuthorizationError: role 'confined' is not permitted to perform 'create_patient'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " as " + std::string(c.role.value_or("(none)")));
    EXPECT_EQ(command_outcome(c.mode, c.role, c.command, policy), c.expected);
  }
}

TEST(RolePolicy, HostOperationChecks) {
  const RolePolicy policy = clinic_policy();
  struct Case {
    std::string_view role;
    std::string_view operation;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"nobody", "whoami", true},
      {"nobody", "logout", true},
      {"nothing", "rename_username", true},
      {"nothing", "get_session_permissions", true},
      {"admin", "take_browser_context", false},  // exempt on the desktop only
      {"admin", "not_an_operation", false},
      {"admin", "", false},
      {"admin", "list_access_groups", true},
      {"dentist", "list_access_groups", false},
      {"dentist", "search_patients", true},
      {"dentist", "import_patient", true},
      {"confined", "search_patients", true},
      {"confined", "import_patient", false},
      {"confined", "list_backups", false},
      {"nothing", "get_patient", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permission_allows(policy, c.role, c.operation), c.expected)
        << c.role << " " << c.operation;
  }
  EXPECT_TRUE(group_restricted_allows(policy, "dentist", "unlisted_name"));
  EXPECT_FALSE(group_restricted_allows(policy, "confined", "unlisted_name"));
  EXPECT_TRUE(group_restricted_allows(policy, "confined", "get_clinic_config"));
  EXPECT_FALSE(group_restricted_allows(policy, "confined", "verify_audit_chain"));
  EXPECT_TRUE(is_restricted_to_access_groups(policy, "confined"));
  EXPECT_TRUE(is_restricted_to_access_groups(policy, "nobody"));
  EXPECT_FALSE(is_restricted_to_access_groups(policy, "dentist"));
}

TEST(RolePolicy, RoleBasedAccessIsRequiredForAccountAdministration) {
  for (Mode mode : {Mode::None, Mode::Password}) {
    EXPECT_EQ(outcome([&] { require_role_based_access(mode, "Adding a role"); }),
              "ValidationError: Adding a role requires role-based access control. This install "
              "signs in with a "
              "single shared account, so it has exactly one user and no roles to assign. An "
              "administrator can "
              "enable it on the clinic's own computer, under Settings → Security.");
  }
  EXPECT_EQ(outcome([] { require_role_based_access(Mode::RoleBased, "Adding a role"); }), "ok");
}

TEST(RolePolicy, ScopeIsCachedPerEpochAndNeverServedStale) {
  RolePolicy policy = clinic_policy();
  int reads = 0;
  std::vector<std::string> stored = {"g2", "g1", "g2"};
  const auto read = [&] {
    ++reads;
    return stored;
  };

  EXPECT_EQ(resolve_access_scope(policy, "u1", "dentist", read), CallerScope::unrestricted());
  EXPECT_EQ(reads, 0);

  EXPECT_EQ(resolve_access_scope(policy, "u1", "confined", read).group_ids(),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(resolve_access_scope(policy, "u1", "confined", read).group_ids(),
            (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(resolve_access_scope(policy, "u2", "confined", read).group_ids().size(),
            2u);  // another user
  EXPECT_EQ(reads, 2);

  stored = {"g3"};
  policy.invalidate_access_scopes();
  EXPECT_EQ(resolve_access_scope(policy, "u1", "confined", read).group_ids(),
            (std::vector<std::string>{"g3"}));
  EXPECT_EQ(reads, 3);

  // An invalidation while the ids are being read: the answer is what was read, but the
  // entry stored with it is stale and the next lookup reads again.
  const auto read_racing_invalidation = [&] {
    ++reads;
    policy.invalidate_access_scopes();
    return std::vector<std::string>{"g4"};
  };
  policy.invalidate_access_scopes();
  EXPECT_EQ(resolve_access_scope(policy, "u1", "confined", read_racing_invalidation).group_ids(),
            (std::vector<std::string>{"g4"}));
  EXPECT_EQ(resolve_access_scope(policy, "u1", "confined", read).group_ids(),
            (std::vector<std::string>{"g3"}));
  EXPECT_EQ(reads, 5);

  stored = {};
  policy.invalidate_access_scopes();
  EXPECT_TRUE(resolve_access_scope(policy, "u1", "confined", read).reaches_no_patient());
}

// ---- Against the vault's role catalog ----

void exec(testing::TempVault& vault, const std::string& sql) {
  vault.pool()->acquire().execute_batch(sql);
}

std::string updated_at(testing::TempVault& vault, std::string_view role_id) {
  return vault.pool()->acquire().query_one<std::string>("SELECT updated_at FROM roles WHERE id = ?",
                                                        role_id);
}

std::string stored_permissions(testing::TempVault& vault, std::string_view role_id) {
  return vault.pool()->acquire().query_one<std::string>(
      "SELECT permissions FROM roles WHERE id = ?", role_id);
}

TEST(RoleCatalog, StartUpLoadsTheSeededRoles) {
  testing::TempVault vault;
  testing::LogCapture log({kCatalogLogger});
  RolePolicy policy = new_role_policy_cache();
  EXPECT_EQ(role_permissions_snapshot(policy, "admin"),
            std::vector<std::string>{});  // empty until loaded

  init_role_policy(*vault.pool(), policy);

  EXPECT_FALSE(policy.is_denying());
  EXPECT_EQ(role_permissions_snapshot(policy, "front_office"),
            (std::vector<std::string>{"create_patient", "use_ai", "view_all_patients",
                                      "view_patient_file", "view_patient_list"}));
  EXPECT_EQ(role_permissions_snapshot(policy, "remote_viewer"),
            (std::vector<std::string>{"comparison_view", "search_view", "view_all_patients",
                                      "view_patient_file", "view_patient_list"}));
  EXPECT_EQ(role_permissions_snapshot(policy, "admin").size(), kPermissionCount);
  EXPECT_TRUE(permission_allows(policy, "admin", "set_group_users"));
  EXPECT_FALSE(permission_allows(policy, "dentist", "restore_backup"));
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
}

TEST(RoleCatalog, StartUpHealRemovesTheAdminOnlyKeyFromOtherRolesOnce) {
  testing::TempVault vault;
  exec(vault,
       "UPDATE roles SET permissions = '[\"manage_access_groups\",\"search_view\"]', "
       "updated_at = '2020-01-01T00:00:00.000Z' WHERE id = 'dentist';"
       "INSERT INTO roles (id, name, permissions, updated_at) VALUES ('c1', 'Reception', "
       "'[\"manage_access_groups\"]', "
       "'2020-01-01T00:00:00.000Z');"
       "INSERT INTO roles (id, name, permissions, updated_at) VALUES ('c2', 'Other', "
       "'[\"use_ai\"]', "
       "'2020-01-01T00:00:00.000Z');");
  const std::string admin_before = updated_at(vault, "admin");

  {
    testing::LogCapture log({kCatalogLogger});
    RolePolicy policy;
    init_role_policy(*vault.pool(), policy);
    ASSERT_EQ(log.lines().size(), 1u) << log.all_text();
    EXPECT_EQ(log.lines()[0].level, "warning");
    EXPECT_EQ(log.lines()[0].message,
              "admin-only permission removed from non-admin roles (F-7) roles=2");
    EXPECT_EQ(role_permissions_snapshot(policy, "dentist"),
              std::vector<std::string>{"search_view"});
  }
  EXPECT_EQ(stored_permissions(vault, "dentist"), "[\"search_view\"]");
  EXPECT_EQ(stored_permissions(vault, "c1"), "[]");
  EXPECT_EQ(stored_permissions(vault, "c2"), "[\"use_ai\"]");
  EXPECT_NE(updated_at(vault, "dentist"), "2020-01-01T00:00:00.000Z");
  EXPECT_NE(updated_at(vault, "c1"), "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(updated_at(vault, "c2"), "2020-01-01T00:00:00.000Z");
  EXPECT_EQ(updated_at(vault, "admin"), admin_before);
  EXPECT_NE(stored_permissions(vault, "admin").find("manage_access_groups"), std::string::npos);

  // A second start changes nothing and says nothing.
  testing::LogCapture log({kCatalogLogger});
  EXPECT_EQ(heal_admin_only_permission(*vault.pool()), 0u);
  RolePolicy again;
  init_role_policy(*vault.pool(), again);
  EXPECT_TRUE(log.lines().empty()) << log.all_text();
}

TEST(RoleCatalog, DamagedAndUnknownStoredKeysNeverFailTheLoad) {
  testing::TempVault vault;
  exec(vault,
       "INSERT INTO roles (id, name, permissions) VALUES ('broken', 'Broken', 'not json');"
       "INSERT INTO roles (id, name, permissions) VALUES ('object', 'Object', '{\"use_ai\":true}');"
       "INSERT INTO roles (id, name, permissions) VALUES ('mixed', 'Mixed', '[\"use_ai\",1]');"
       "INSERT INTO roles (id, name, permissions) VALUES ('future', 'Future', "
       "'[\"use_ai\",\"use_ai\",\"teleport_patient\"]');");
  testing::LogCapture log({kCatalogLogger});
  RolePolicy policy;
  init_role_policy(*vault.pool(), policy);

  EXPECT_FALSE(policy.is_denying());
  EXPECT_EQ(policy.role_policy_read_guard("broken"), PermissionSet{});
  EXPECT_EQ(policy.role_policy_read_guard("object"), PermissionSet{});
  EXPECT_EQ(policy.role_policy_read_guard("mixed"), PermissionSet{});
  EXPECT_EQ(policy.role_policy_read_guard("future"), PermissionSet{P::UseAi});
  EXPECT_EQ(role_permissions_snapshot(policy, "dentist").size(), 13u);

  const auto unknown = log.matching("this build does not know");
  ASSERT_EQ(unknown.size(), 1u) << log.all_text();
  EXPECT_EQ(unknown[0].level, "warning");
  EXPECT_EQ(unknown[0].message,
            "the role catalog holds permission keys this build does not know; they were ignored "
            "(the affected roles "
            "do not hold them here) unknown_permission_keys=1");
  // The damaged text also defeats the heal's JSON walk: it is skipped, never fatal.
  EXPECT_EQ(log.matching("admin-only permission heal skipped class=database").size(), 1u)
      << log.all_text();
}

TEST(RoleCatalog, AFailedLoadEmptiesThePolicyUntilALoadSucceeds) {
  testing::TempVault vault;
  testing::LogCapture log({kCatalogLogger});
  RolePolicy policy;
  init_role_policy(*vault.pool(), policy);
  policy.lock_scope_cache().store("u", "front_office", policy.current_scope_epoch(), {"g"});
  const RolePolicy desktop_copy = policy;

  exec(vault, "ALTER TABLE roles RENAME TO roles_away");
  load_role_catalog(*vault.pool(), policy);  // never throws

  EXPECT_TRUE(desktop_copy.is_denying());
  EXPECT_TRUE(role_permissions_snapshot(desktop_copy, "admin").empty());
  EXPECT_TRUE(desktop_copy.lock_scope_cache().entries().empty());
  EXPECT_EQ(command_outcome(Mode::RoleBased, "admin", "list_users", desktop_copy),
            "AuthorizationError: role 'admin' is not permitted to perform 'list_users'");
  EXPECT_EQ(command_outcome(Mode::RoleBased, "admin", "get_session_permissions", desktop_copy),
            "ok");
  EXPECT_TRUE(permission_allows(desktop_copy, "admin", "logout"));
  EXPECT_FALSE(permission_allows(desktop_copy, "admin", "get_patient"));
  const auto errors = log.matching("could not be reloaded");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, "error");
  EXPECT_NE(errors[0].message.find("error=Database error: "), std::string::npos)
      << errors[0].message;
  EXPECT_NE(errors[0].message.find("no such table: roles"), std::string::npos) << errors[0].message;

  // At start-up the same failure is answered to the caller.
  RolePolicy fresh;
  const std::string failed = outcome([&] { init_role_policy(*vault.pool(), fresh); });
  EXPECT_EQ(failed.rfind("DatabaseError: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("no such table: roles"), std::string::npos) << failed;
  EXPECT_TRUE(fresh.is_denying());

  exec(vault, "ALTER TABLE roles_away RENAME TO roles");
  EXPECT_FALSE(try_load_role_catalog(*vault.pool(), policy).has_value());
  EXPECT_FALSE(desktop_copy.is_denying());
  EXPECT_TRUE(permission_allows(desktop_copy, "admin", "list_users"));
}

TEST(RoleCatalog, LoadsWaitForTheReloadLockInTheOrderTheyAsked) {
  testing::TempVault vault;
  RolePolicy policy;
  std::vector<int> order;
  std::mutex order_mutex;
  std::future<void> first;
  std::future<void> second;
  std::future<std::optional<AppError>> load;
  {
    const auto held = policy.lock_reload();
    load = std::async(std::launch::async,
                      [&] { return try_load_role_catalog(*vault.pool(), policy); });
    // The load queued behind the holder and did not run.
    ASSERT_TRUE(testing::eventually([&] { return policy.reload_queue_length() == 2; }));
    EXPECT_EQ(load.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_TRUE(role_permissions_snapshot(policy, "dentist").empty());

    const auto waiter = [&](int id) {
      return std::async(std::launch::async, [&, id] {
        const auto guard = policy.lock_reload();
        std::lock_guard lock(order_mutex);
        order.push_back(id);
      });
    };
    first = waiter(1);
    ASSERT_TRUE(testing::eventually([&] { return policy.reload_queue_length() == 3; }));
    second = waiter(2);
    ASSERT_TRUE(testing::eventually([&] { return policy.reload_queue_length() == 4; }));
  }
  EXPECT_FALSE(load.get().has_value());
  first.get();
  second.get();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(role_permissions_snapshot(policy, "dentist").size(), 13u);
}

}  // namespace
}  // namespace keldrin::auth
