#include "keldrin/core/auth/roles.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <future>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using Keys = std::vector<std::string>;

using keldrin::testing::outcome;

const Keys kAllKeys = {
    "apply_update",     "archive_delete",   "comparison_view",   "create_patient",
    "export_patient",   "import_documents", "import_patient",    "manage_access_groups",
    "manage_library",   "manage_settings",  "manage_users",      "search_view",
    "tag_documents",    "use_ai",           "view_all_patients", "view_patient_file",
    "view_patient_list"};

// A migrated vault with its live policy loaded, as a process has it after start-up.
struct Clinic {
  testing::TempVault vault;
  RolePolicy policy;

  Clinic() { init_role_policy(pool(), policy); }
  db::Pool& pool() { return *vault.pool(); }
  void exec(const std::string& sql) { vault.pool()->acquire().execute_batch(sql); }
  std::string stored_permissions(std::string_view role_id) {
    return vault.pool()->acquire().query_one<std::string>(
        "SELECT permissions FROM roles WHERE id = ?", role_id);
  }
  void add_user(std::string_view role_id) {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO users (id, username, password_hash, role) VALUES (?, ?, 'x', ?)", id,
        "user-" + id, role_id);
  }
  records::RoleRecord create(std::string_view caller, std::string_view name, const Keys& keys) {
    return create_role_record(pool(), policy, caller, name, keys);
  }
};

TEST(Roles, SeededRolesAndTheirListOrder) {
  Clinic clinic;
  clinic.add_user("dentist");
  clinic.add_user("dentist");
  clinic.create("admin", "Zeta lab", {"use_ai"});
  clinic.create("admin", "alpha desk", {});

  const auto roles = list_role_records(clinic.pool());
  std::vector<std::string> order;
  for (const auto& role : roles) order.push_back(role.name.value_or(role.id));
  EXPECT_EQ(order, (Keys{"admin", "remote_viewer", "alpha desk", "dental_assistant", "dentist",
                         "front_office", "Zeta lab"}));

  struct Seed {
    std::string_view id;
    bool is_system;
    Keys permissions;
    std::int64_t users;
  };
  const std::vector<Seed> seeds = {
      {"front_office",
       false,
       {"create_patient", "use_ai", "view_all_patients", "view_patient_file", "view_patient_list"},
       0},
      {"dental_assistant",
       false,
       {"import_documents", "manage_library", "search_view", "tag_documents", "use_ai",
        "view_all_patients", "view_patient_file", "view_patient_list"},
       0},
      {"dentist",
       false,
       {"archive_delete", "comparison_view", "create_patient", "export_patient", "import_documents",
        "import_patient", "manage_library", "search_view", "tag_documents", "use_ai",
        "view_all_patients", "view_patient_file", "view_patient_list"},
       2},
      {"admin", true, kAllKeys, 0},
      {"remote_viewer",
       true,
       {"comparison_view", "search_view", "view_all_patients", "view_patient_file",
        "view_patient_list"},
       0},
  };
  for (const auto& seed : seeds) {
    SCOPED_TRACE(std::string(seed.id));
    const records::RoleRecord role = role_by_id(clinic.pool(), seed.id);
    EXPECT_EQ(role.id, seed.id);
    EXPECT_FALSE(role.name.has_value());
    EXPECT_EQ(role.is_system, seed.is_system);
    EXPECT_EQ(role.permissions, seed.permissions);
    EXPECT_EQ(role.user_count, seed.users);
    EXPECT_EQ(role.created_at.size(), 24u);
    EXPECT_FALSE(role.session_settings.duration.has_value());
    EXPECT_FALSE(role.session_settings.keep_session_on_close.has_value());
    EXPECT_FALSE(role.effective_session_settings.has_value());
  }
}

TEST(Roles, RecordJsonForm) {
  Clinic clinic;
  records::RoleRecord role = role_by_id(clinic.pool(), "remote_viewer");
  role.created_at = role.updated_at = "2026-01-02T03:04:05.678Z";
  EXPECT_EQ(json::to_json_text(role),
            "{\"id\":\"remote_viewer\",\"name\":null,\"permissions\":[\"comparison_view\",\"search_"
            "view\","
            "\"view_all_patients\",\"view_patient_file\",\"view_patient_list\"],\"isSystem\":true,"
            "\"userCount\":0,"
            "\"createdAt\":\"2026-01-02T03:04:05.678Z\",\"updatedAt\":\"2026-01-02T03:04:05.678Z\","
            "\"sessionSettings\":{\"duration\":null,\"keepSessionOnClose\":null},"
            "\"effectiveSessionSettings\":null}");
  const auto lab = clinic.create("admin", "Lab", {"use_ai"});
  const auto read_back = json::from_json_text<records::RoleRecord>(json::to_json_text(lab));
  EXPECT_EQ(read_back.name, "Lab");
  EXPECT_EQ(read_back.permissions, Keys{"use_ai"});
}

TEST(Roles, LookupsAndTheirRefusals) {
  Clinic clinic;
  auto connection = clinic.vault.pool()->acquire();
  EXPECT_EQ(outcome([&] { role_by_id(clinic.pool(), "nope"); }), "NotFound: Role not found");
  EXPECT_EQ(outcome([&] { role_by_id(clinic.pool(), "Admin"); }), "NotFound: Role not found");
  EXPECT_EQ(outcome([&] { role_exists(connection, "dentist"); }), "ok");
  EXPECT_EQ(outcome([&] { role_exists(connection, "Dentist "); }),
            "ValidationError: Invalid role: Dentist ");
  EXPECT_EQ(outcome([&] { role_is_system(connection, "dentist"); }), "ok");
  EXPECT_EQ(outcome([&] { role_is_system(connection, "remote_viewer"); }),
            "ValidationError: This role is built in and cannot be changed or deleted.");
  EXPECT_EQ(outcome([&] { role_is_system(connection, "nope"); }), "NotFound: Role not found");
}

TEST(Roles, NameChecks) {
  struct Case {
    std::string input;
    std::string expected;  // the stored name, or the refusal
  };
  std::string forty_multibyte;
  for (int i = 0; i < 40; ++i) forty_multibyte += "\xC3\xA9";  // é
  const std::vector<Case> cases = {
      {"  Lab  ", "Lab"},
      {"\xE3\x80\x80Lab\xC2\xA0\t", "Lab"},  // ideographic space, no-break space, tab
      {forty_multibyte, forty_multibyte},
      {forty_multibyte + "\xC3\xA9", "ValidationError: Role name must be at most 40 characters"},
      {std::string(40, 'a'), std::string(40, 'a')},
      {std::string(41, 'a'), "ValidationError: Role name must be at most 40 characters"},
      {"   ", "ValidationError: Role name cannot be empty"},
      {"", "ValidationError: Role name cannot be empty"},
  };
  for (const auto& c : cases) {
    std::string stored;
    const std::string result = outcome([&] { stored = check_role_name_length(c.input); });
    EXPECT_EQ(result == "ok" ? stored : result, c.expected) << c.input;
  }
}

TEST(Roles, PermissionListChecks) {
  struct Case {
    Keys input;
    std::string expected;  // the JSON to store, or the refusal
  };
  const std::vector<Case> cases = {
      {{"use_ai", "search_view", "use_ai"}, "[\"search_view\",\"use_ai\"]"},
      {{}, "[]"},
      {{"Use_ai"}, "ValidationError: Unknown permission: Use_ai"},
      {{"use_ai", "bogus", "manage_access_groups"}, "ValidationError: Unknown permission: bogus"},
      {{"manage_access_groups", "bogus"},
       "AuthorizationError: This permission is reserved for the built-in administrator role: "
       "manage_access_groups"},
  };
  for (const auto& c : cases) {
    std::string json;
    const std::string result =
        outcome([&] { json = serialize_role_permissions(check_role_permissions(c.input)); });
    EXPECT_EQ(result == "ok" ? json : result, c.expected);
  }
}

TEST(Roles, CreateStoresTheCleanedRoleAndReloadsThePolicy) {
  Clinic clinic;
  const records::RoleRecord lab =
      clinic.create("admin", "  Lab  ", {"use_ai", "search_view", "use_ai"});
  EXPECT_TRUE(util::is_canonical_uuid(lab.id));
  EXPECT_EQ(lab.name, "Lab");
  EXPECT_EQ(lab.permissions, (Keys{"search_view", "use_ai"}));
  EXPECT_FALSE(lab.is_system);
  EXPECT_EQ(lab.user_count, 0);
  EXPECT_EQ(clinic.stored_permissions(lab.id), "[\"search_view\",\"use_ai\"]");
  EXPECT_EQ(role_permissions_snapshot(clinic.policy, lab.id), (Keys{"search_view", "use_ai"}));

  const records::RoleRecord empty = clinic.create("admin", "Empty", {});
  EXPECT_EQ(clinic.stored_permissions(empty.id), "[]");
  EXPECT_TRUE(clinic.policy.role_policy_read_guard(empty.id).has_value());
}

TEST(Roles, CreateRefusals) {
  Clinic clinic;
  clinic.create("admin", "Lab", {});
  struct Case {
    std::string_view caller;
    std::string name;
    Keys keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"admin", "LAB", {}, "ValidationError: A role with this name already exists."},
      {"admin", " lab ", {"use_ai"}, "ValidationError: A role with this name already exists."},
      {"admin",
       "Other",
       {"use_ai", "0123456789abcdef0123456789ABCDEFtail-never-shown"},
       "ValidationError: Unknown permission: 0123456789abcdef0123456789ABCDEF"},
      {"admin",
       "Other",
       {"\xC3\xA9" + std::string(40, 'e')},
       "ValidationError: Unknown permission: \xC3\xA9" + std::string(31, 'e')},
      {"admin",
       "Other",
       {"manage_access_groups"},
       "AuthorizationError: This permission is reserved for the built-in administrator role: "
       "manage_access_groups"},
      {"dentist",
       "Other",
       {"manage_access_groups"},
       "AuthorizationError: cannot grant a permission you do not hold: manage_access_groups"},
      {"front_office",
       "Other",
       {"use_ai", "archive_delete"},
       "AuthorizationError: cannot grant a permission you do not hold: archive_delete"},
      // The grant check comes before the name check.
      {"front_office",
       "",
       {"archive_delete"},
       "AuthorizationError: cannot grant a permission you do not hold: archive_delete"},
      {"nobody",
       "Other",
       {"use_ai"},
       "AuthorizationError: cannot grant a permission you do not hold: use_ai"},
      {"admin", "   ", {}, "ValidationError: Role name cannot be empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { clinic.create(c.caller, c.name, c.keys); }), c.expected)
        << c.caller << " " << c.name;
  }
  EXPECT_EQ(list_role_records(clinic.pool()).size(), 6u);  // nothing was added
}

TEST(Roles, ConcurrentCreatesOfOneNameLeaveOneRole) {
  Clinic clinic;
  std::vector<std::future<std::string>> creates;
  for (int i = 0; i < 4; ++i) {
    creates.push_back(std::async(std::launch::async, [&, i] {
      return outcome([&] { clinic.create("admin", i % 2 == 0 ? "Desk" : "DESK", {"use_ai"}); });
    }));
  }
  int created = 0;
  for (auto& create : creates) {
    const std::string result = create.get();
    if (result == "ok") {
      ++created;
    } else {
      EXPECT_EQ(result, "ValidationError: A role with this name already exists.");
    }
  }
  EXPECT_EQ(created, 1);
}

TEST(Roles, UpdateRulesAndRefusals) {
  Clinic clinic;
  const auto plain = clinic.create("admin", "Plain", {"use_ai"});
  const auto deleting = clinic.create("admin", "Deleting", {"archive_delete"});
  clinic.create("admin", "Taken", {});
  const auto current = [&](const records::RoleRecord& role) {
    return role_by_id(clinic.pool(), role.id).updated_at;
  };

  struct Case {
    std::string_view caller;
    std::string role_id;
    std::optional<std::string> name;
    std::optional<Keys> keys;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // A caller without archive_delete can neither add it nor touch a role that holds it.
      {"front_office", plain.id, std::nullopt, Keys{"use_ai", "archive_delete"},
       "AuthorizationError: cannot grant a permission you do not hold: archive_delete"},
      {"front_office", deleting.id, "Renamed", std::nullopt,
       "AuthorizationError: cannot manage a role that holds permissions you do not hold"},
      {"front_office", plain.id, std::nullopt, Keys{"use_ai", "Bogus"},
       "ValidationError: Unknown permission: Bogus"},
      {"admin", plain.id, "taken", std::nullopt,
       "ValidationError: A role with this name already exists."},
      {"admin", plain.id, "", std::nullopt, "ValidationError: Role name cannot be empty"},
      {"admin", plain.id, std::nullopt, Keys{"manage_access_groups"},
       "AuthorizationError: This permission is reserved for the built-in administrator role: "
       "manage_access_groups"},
      {"admin", "admin", "Boss", std::nullopt,
       "ValidationError: This role is built in and cannot be changed or deleted."},
      {"admin", "remote_viewer", std::nullopt, Keys{"search_view"},
       "ValidationError: This role is built in and cannot be changed or deleted."},
      // The manage refusal comes before the built-in refusal.
      {"dentist", "admin", "Boss", std::nullopt,
       "AuthorizationError: cannot manage a role that holds permissions you do not hold"},
      {"admin", "gone", "Name", std::nullopt, "NotFound: Role not found"},
  };
  for (const auto& c : cases) {
    const std::string expected_at = c.role_id == plain.id || c.role_id == deleting.id
                                        ? role_by_id(clinic.pool(), c.role_id).updated_at
                                        : std::string("x");
    EXPECT_EQ(outcome([&] {
                update_role_record(clinic.pool(), clinic.policy, c.caller, c.role_id, c.name,
                                   c.keys, expected_at);
              }),
              c.expected)
        << c.caller << " " << c.role_id;
  }
  EXPECT_EQ(clinic.stored_permissions(plain.id), "[\"use_ai\"]");  // no refused update changed it

  // Allowed: the caller adds only what it holds; the role keeps what it had.
  const auto updated =
      update_role_record(clinic.pool(), clinic.policy, "front_office", plain.id, std::nullopt,
                         Keys{"view_patient_list", "use_ai", "view_patient_list"}, current(plain));
  EXPECT_EQ(updated.permissions, (Keys{"use_ai", "view_patient_list"}));
  EXPECT_EQ(updated.name, "Plain");
  EXPECT_EQ(role_permissions_snapshot(clinic.policy, plain.id),
            (Keys{"use_ai", "view_patient_list"}));

  // Renaming to its own name in other letter case succeeds; a stale version conflicts.
  const std::string seen = current(plain);
  const auto renamed = update_role_record(clinic.pool(), clinic.policy, "admin", plain.id, "PLAIN",
                                          std::nullopt, seen);
  EXPECT_EQ(renamed.name, "PLAIN");
  EXPECT_EQ(renamed.permissions, (Keys{"use_ai", "view_patient_list"}));
  EXPECT_NE(renamed.updated_at, seen);
  EXPECT_EQ(outcome([&] {
              update_role_record(clinic.pool(), clinic.policy, "admin", plain.id, "Again",
                                 std::nullopt, seen);
            }),
            "Conflict: This role was modified by another session. Please reload and try again.");

  // Unlocked built-in roles may be edited.
  const auto dentist = update_role_record(clinic.pool(), clinic.policy, "admin", "dentist",
                                          std::nullopt, Keys{"view_patient_list"},
                                          role_by_id(clinic.pool(), "dentist").updated_at);
  EXPECT_EQ(dentist.permissions, Keys{"view_patient_list"});
  EXPECT_FALSE(role_has_permission(clinic.policy, "dentist", Permission::UseAi));
}

TEST(Roles, DeleteRules) {
  Clinic clinic;
  const auto held = clinic.create("admin", "Held", {"use_ai"});
  const auto spare = clinic.create("admin", "Spare", {"archive_delete"});
  for (int i = 0; i < 3; ++i) clinic.add_user(held.id);

  EXPECT_EQ(outcome([&] { delete_role_record(clinic.pool(), clinic.policy, "admin", held.id); }),
            "ValidationError: This role is assigned to 3 user account(s). Move them to another "
            "role first.");
  EXPECT_EQ(role_by_id(clinic.pool(), held.id).user_count, 3);
  EXPECT_EQ(
      outcome([&] { delete_role_record(clinic.pool(), clinic.policy, "front_office", spare.id); }),
      "AuthorizationError: cannot manage a role that holds permissions you do not hold");
  EXPECT_EQ(
      outcome([&] { delete_role_record(clinic.pool(), clinic.policy, "admin", "remote_viewer"); }),
      "ValidationError: This role is built in and cannot be changed or deleted.");
  EXPECT_EQ(
      outcome([&] { delete_role_record(clinic.pool(), clinic.policy, "front_office", "admin"); }),
      "AuthorizationError: cannot manage a role that holds permissions you do not hold");
  EXPECT_EQ(outcome([&] { delete_role_record(clinic.pool(), clinic.policy, "admin", "gone"); }),
            "NotFound: Role not found");

  ASSERT_TRUE(clinic.policy.role_policy_read_guard(spare.id).has_value());
  delete_role_record(clinic.pool(), clinic.policy, "admin", spare.id);
  EXPECT_EQ(outcome([&] { role_by_id(clinic.pool(), spare.id); }), "NotFound: Role not found");
  EXPECT_FALSE(clinic.policy.role_policy_read_guard(spare.id).has_value());
}

TEST(Roles, ARefusedCreateStillReloadsADenyingPolicy) {
  Clinic clinic;
  // As a failed reload leaves it.
  clinic.policy.lock_roles_for_write().roles().clear();
  clinic.policy.set_denying(true);

  // Every caller holds nothing now, so only a create that grants nothing passes the grant
  // check; its name refusal comes after the reload point.
  EXPECT_EQ(outcome([&] { clinic.create("admin", "Lab", {"use_ai"}); }),
            "AuthorizationError: cannot grant a permission you do not hold: use_ai");
  EXPECT_TRUE(clinic.policy.is_denying());
  EXPECT_EQ(outcome([&] { clinic.create("admin", "  ", {}); }),
            "ValidationError: Role name cannot be empty");
  EXPECT_FALSE(clinic.policy.is_denying());
  EXPECT_TRUE(role_has_permission(clinic.policy, "admin", Permission::ManageUsers));
}

TEST(Roles, StoredRowsReadLeniently) {
  Clinic clinic;
  clinic.exec(
      "INSERT INTO roles (id, name, permissions, session_idle_secs, keep_session_on_close) VALUES "
      "('r-text', 'Text', 'not json', 3600, 1),"
      "('r-object', 'Object', '{\"use_ai\":true}', 900, 0),"
      "('r-unknown', 'Unknown', '[\"use_ai\",\"teleport\",\"search_view\",\"use_ai\"]', -1, NULL),"
      "('r-eight', 'Eight', '[]', 28800, NULL),"
      "('r-four', 'Four', '[]', 14400, NULL)");
  struct Case {
    std::string_view id;
    Keys permissions;
    std::optional<records::SessionDuration> duration;
    std::optional<bool> keep;
  };
  using D = records::SessionDuration;
  const std::vector<Case> cases = {
      {"r-text", {}, D::OneHour, true},
      {"r-object", {}, D::FifteenMinutes, false},
      {"r-unknown", {"search_view", "use_ai"}, D::UntilHostStops, std::nullopt},
      {"r-eight", {}, D::EightHours, std::nullopt},
      {"r-four", {}, D::FourHours, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto role = role_by_id(clinic.pool(), c.id);
    EXPECT_EQ(role.permissions, c.permissions) << c.id;
    EXPECT_EQ(role.session_settings.duration, c.duration) << c.id;
    EXPECT_EQ(role.session_settings.keep_session_on_close, c.keep) << c.id;
  }
  // An update that sets a new list drops the unknown key from the row.
  update_role_record(clinic.pool(), clinic.policy, "admin", "r-unknown", std::nullopt,
                     Keys{"use_ai"}, role_by_id(clinic.pool(), "r-unknown").updated_at);
  EXPECT_EQ(clinic.stored_permissions("r-unknown"), "[\"use_ai\"]");
}

}  // namespace
}  // namespace keldrin::auth
