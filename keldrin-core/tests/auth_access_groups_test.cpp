#include "keldrin/core/auth/access_groups.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/auth/role_catalog.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/auth/roles.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/record.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace keldrin::auth {
namespace {

using Ids = std::vector<std::string>;

using keldrin::testing::outcome;

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

struct Clinic {
  testing::TempVault vault;

  db::Pool& pool() { return *vault.pool(); }
  void exec(const std::string& sql) { vault.pool()->acquire().execute_batch(sql); }
  std::string add_user(std::string_view role = "dentist") {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO users (id, username, password_hash, role) VALUES (?, ?, 'x', ?)", id,
        "user-" + id, role);
    return id;
  }
  std::string add_patient() {
    const std::string id = util::new_uuid_v4();
    vault.pool()->acquire().execute(
        "INSERT INTO patients (id, last_name, first_name, date_of_birth) VALUES (?, 'Doe', 'Jo', "
        "'1980-01-01')",
        id);
    return id;
  }
  std::int64_t count(const std::string& sql) {
    return vault.pool()->acquire().query_one<std::int64_t>(sql);
  }
};

TEST(AccessGroups, NameAndDescriptionChecks) {
  struct Case {
    std::string input;
    std::string expected;  // the cleaned name, or the refusal
  };
  const std::string hundred = repeat("\xC3\xA9", 100);
  const std::vector<Case> names = {
      {"  Ortho  ", "Ortho"},
      {hundred, hundred},
      {hundred + "x", "ValidationError: A group name may hold at most 100 characters."},
      {"   ", "ValidationError: A group name is required."},
      {"Or\ttho", "ValidationError: A group name may not contain control characters."},
      {"Or\xC2\x85tho",
       "ValidationError: A group name may not contain control characters."},  // U+0085
      {"Or\x7Ftho", "ValidationError: A group name may not contain control characters."},
      {"\tOrtho\xC2\x85", "Ortho"},  // white space at the ends is trimmed first
  };
  for (const auto& c : names) {
    std::string cleaned;
    const std::string result = outcome([&] { cleaned = check_access_group_name(c.input); });
    EXPECT_EQ(result == "ok" ? cleaned : result, c.expected) << c.input;
  }

  const std::vector<Case> descriptions = {
      {"  note  ", "note"},
      {"   ", "(null)"},
      {"line one\nline two", "line one\nline two"},
      {std::string(500, 'd'), std::string(500, 'd')},
      {std::string(501, 'd'),
       "ValidationError: A group description may hold at most 500 characters."},
  };
  for (const auto& c : descriptions) {
    std::optional<std::string> cleaned;
    const std::string result =
        outcome([&] { cleaned = check_access_group_description(std::string_view(c.input)); });
    EXPECT_EQ(result == "ok" ? cleaned.value_or("(null)") : result, c.expected) << c.input;
  }
  EXPECT_EQ(check_access_group_description(std::nullopt), std::nullopt);

  EXPECT_EQ(in_list_placeholders(0), "?");
  EXPECT_EQ(in_list_placeholders(1), "?");
  EXPECT_EQ(in_list_placeholders(3), "?, ?, ?");
}

TEST(AccessGroups, MemberListChecks) {
  Ids many;
  for (int i = 0; i < 4999; ++i) many.push_back("id-" + std::to_string(i));
  many.push_back(" id-7 ");  // a duplicate once trimmed: 5000 entries, 4999 ids
  const Ids cleaned = check_access_group_members(many, MemberKind::User);
  ASSERT_EQ(cleaned.size(), 4999u);
  EXPECT_EQ(cleaned[7], "id-7");
  EXPECT_EQ(cleaned.back(), "id-4998");

  many.push_back("id-5000");
  EXPECT_EQ(outcome([&] { check_access_group_members(many, MemberKind::User); }),
            "ValidationError: At most 5000 user can be set at once.");

  struct Case {
    Ids input;
    MemberKind kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"b", " a ", "b", "a"}, MemberKind::Group, "b,a"},
      {{std::string(64, 'x')}, MemberKind::User, std::string(64, 'x')},
      {{std::string(65, 'x')}, MemberKind::User, "ValidationError: Invalid user id."},
      {{"ok", "  "}, MemberKind::Group, "ValidationError: Invalid group id."},
      {{""}, MemberKind::User, "ValidationError: Invalid user id."},
      {{}, MemberKind::User, ""},
  };
  for (const auto& c : cases) {
    std::string joined;
    const std::string result = outcome([&] {
      for (const auto& id : check_access_group_members(c.input, c.kind))
        joined += (joined.empty() ? "" : ",") + id;
    });
    EXPECT_EQ(result == "ok" ? joined : result, c.expected);
  }
}

TEST(AccessGroups, CatalogCreateListUpdateDelete) {
  Clinic clinic;
  auto& pool = clinic.pool();
  const auto ortho = create_group(pool, "  Ortho ", std::string_view("  "));
  EXPECT_TRUE(util::is_canonical_uuid(ortho.id));
  EXPECT_EQ(ortho.name, "Ortho");
  EXPECT_EQ(ortho.description, std::nullopt);
  EXPECT_EQ(ortho.user_count, 0);
  EXPECT_EQ(ortho.patient_count, 0);
  EXPECT_TRUE(ortho.user_ids.empty());
  const auto beta = create_group(pool, "beta", std::string_view("Second floor"));
  const auto alpha = create_group(pool, "Alpha", std::nullopt);

  EXPECT_EQ(outcome([&] { create_group(pool, "ORTHO", std::nullopt); }),
            "ValidationError: An access group with this name already exists.");
  EXPECT_EQ(outcome([&] { get_group(pool, "nope"); }), "NotFound: Access group not found");
  EXPECT_TRUE(access_group_name_taken(pool, "alpha", std::nullopt));
  EXPECT_FALSE(access_group_name_taken(pool, "alpha", alpha.id));

  Ids order;
  for (const auto& group : list_groups(pool)) order.push_back(group.name);
  EXPECT_EQ(order, (Ids{"Alpha", "beta", "Ortho"}));

  // Updates: own name in other case, description kept, cleared and set.
  auto renamed =
      update_group(pool, beta.id, std::string_view("BETA"), std::nullopt, beta.updated_at);
  EXPECT_EQ(renamed.name, "BETA");
  EXPECT_EQ(renamed.description, "Second floor");
  EXPECT_NE(renamed.updated_at, beta.updated_at);
  renamed =
      update_group(pool, beta.id, std::nullopt, std::optional<std::string>{}, renamed.updated_at);
  EXPECT_EQ(renamed.name, "BETA");
  EXPECT_EQ(renamed.description, std::nullopt);
  renamed = update_group(pool, beta.id, std::nullopt, std::optional<std::string>{" Lab "},
                         renamed.updated_at);
  EXPECT_EQ(renamed.description, "Lab");
  renamed = update_group(pool, beta.id, std::nullopt, std::optional<std::string>{"  "},
                         renamed.updated_at);
  EXPECT_EQ(renamed.description, std::nullopt);

  struct Case {
    std::string id;
    std::optional<std::string> name;
    std::string expected_updated_at;
    std::string expected;
  };
  const std::vector<Case> refusals = {
      {beta.id, "Gamma", beta.updated_at,
       "Conflict: This access group was changed by someone else. Reload and try again."},
      {beta.id, "alpha", renamed.updated_at,
       "ValidationError: An access group with this name already exists."},
      {beta.id, "", renamed.updated_at, "ValidationError: A group name is required."},
      {"nope", "", renamed.updated_at,
       "NotFound: Access group not found"},  // before the name check
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(outcome([&] {
                update_group(pool, c.id,
                             c.name ? std::optional<std::string_view>(*c.name) : std::nullopt,
                             std::nullopt, c.expected_updated_at);
              }),
              c.expected);
  }
  EXPECT_EQ(get_group(pool, beta.id).name, "BETA");

  const std::string user = clinic.add_user();
  const std::string patient = clinic.add_patient();
  replace_group_users(pool, ortho.id, Ids{user});
  replace_patient_groups(pool, patient, Ids{ortho.id, alpha.id});
  delete_group(pool, ortho.id);
  EXPECT_EQ(outcome([&] { get_group(pool, ortho.id); }), "NotFound: Access group not found");
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM user_access_groups"), 0);
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patient_access_groups"), 1);
  EXPECT_EQ(outcome([&] { delete_group(pool, ortho.id); }), "NotFound: Access group not found");
}

TEST(AccessGroups, MembershipsReplaceAndReport) {
  Clinic clinic;
  auto& pool = clinic.pool();
  const auto group = create_group(pool, "Ortho", std::nullopt);
  const auto other = create_group(pool, "Perio", std::nullopt);
  Ids users = {clinic.add_user(), clinic.add_user(), clinic.add_user()};
  Ids reversed = users;
  std::sort(reversed.rbegin(), reversed.rend());

  auto filled = replace_group_users(pool, group.id, reversed);
  std::sort(users.begin(), users.end());
  EXPECT_EQ(filled.user_ids, users);  // ascending whatever order they were set in
  EXPECT_EQ(filled.user_count, 3);
  EXPECT_EQ(filled.updated_at, group.updated_at);  // membership changes leave the version alone

  EXPECT_EQ(outcome([&] {
              replace_group_users(pool, group.id, Ids{users[0], "no-such-user"});
            }),
            "NotFound: User not found");
  EXPECT_EQ(get_group(pool, group.id).user_ids, users);  // unchanged
  EXPECT_EQ(outcome([&] { replace_group_users(pool, "no-such-group", Ids{users[0]}); }),
            "NotFound: Access group not found");
  EXPECT_EQ(list_groups_of_user(pool, users[1]).size(), 1u);

  records::AccessGroup shown = get_group(pool, group.id);
  shown.id = "g-1";
  shown.created_at = shown.updated_at = "2026-01-02T03:04:05.678Z";
  shown.user_ids.resize(1);
  shown.user_ids[0] = "u-1";
  EXPECT_EQ(json::to_json_text(shown),
            "{\"id\":\"g-1\",\"name\":\"Ortho\",\"description\":null,\"createdAt\":\"2026-01-02T03:"
            "04:05.678Z\","
            "\"updatedAt\":\"2026-01-02T03:04:05.678Z\",\"userCount\":3,\"patientCount\":0,"
            "\"userIds\":[\"u-1\"]}");

  filled = replace_group_users(pool, group.id, Ids{});
  EXPECT_TRUE(filled.user_ids.empty());
  EXPECT_EQ(filled.user_count, 0);

  const std::string patient = clinic.add_patient();
  EXPECT_EQ(outcome([&] { replace_patient_groups(pool, "no-such-patient", Ids{group.id}); }),
            "NotFound: Patient not found: no-such-patient");
  EXPECT_EQ(outcome([&] {
              replace_patient_groups(pool, patient, Ids{group.id, "no-such-group"});
            }),
            "NotFound: Access group not found");
  EXPECT_TRUE(list_groups_of_patient(pool, patient).empty());
  const auto groups =
      replace_patient_groups(pool, patient, Ids{other.id, group.id, " " + other.id});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].name, "Ortho");
  EXPECT_EQ(groups[0].patient_count, 1);

  // Adding skips groups that are gone and memberships that exist.
  const std::string second = clinic.add_patient();
  add_patient_to_groups(pool, second, Ids{group.id, "gone", group.id});
  EXPECT_EQ(list_groups_of_patient(pool, second).size(), 1u);
  EXPECT_EQ(get_group(pool, group.id).patient_count, 2);

  // Deleting a patient or a user leaves no membership behind.
  replace_group_users(pool, group.id, Ids{users[0]});
  clinic.exec("DELETE FROM patients WHERE id = '" + second + "'");
  clinic.exec("DELETE FROM users WHERE id = '" + users[0] + "'");
  EXPECT_EQ(get_group(pool, group.id).patient_count, 1);
  EXPECT_EQ(get_group(pool, group.id).user_count, 0);
}

TEST(AccessGroups, ReachOfPatientsDocumentsAndRelations) {
  Clinic clinic;
  auto& pool = clinic.pool();
  const auto group = create_group(pool, "Ortho", std::nullopt);
  const auto other = create_group(pool, "Perio", std::nullopt);

  Ids patients;
  for (int i = 0; i < 401; ++i) patients.push_back(clinic.add_patient());
  // Members at both ends of the first chunk and in the second one.
  for (std::size_t i : {std::size_t{0}, std::size_t{399}, std::size_t{400}}) {
    add_patient_to_groups(pool, patients[i], Ids{group.id});
  }
  add_patient_to_groups(pool, patients[1], Ids{other.id});

  EXPECT_EQ(patients_with_groups(pool, patients, Ids{group.id}),
            (std::set<std::string>{patients[0], patients[399], patients[400]}));
  EXPECT_EQ(patients_with_groups(pool, patients, Ids{group.id, other.id}).size(), 4u);
  EXPECT_TRUE(patients_with_groups(pool, patients, Ids{}).empty());
  EXPECT_TRUE(patients_with_groups(pool, Ids{}, Ids{group.id}).empty());

  EXPECT_TRUE(patient_in_groups(pool, patients[400], Ids{"x", group.id}));
  EXPECT_FALSE(patient_in_groups(pool, patients[2], Ids{group.id, other.id}));
  EXPECT_FALSE(patient_in_groups(pool, patients[0], Ids{}));

  clinic.vault.pool()->acquire().execute(
      "INSERT INTO documents (id, patient_id, original_filename, stored_filename, file_type, "
      "mime_type, file_size, "
      "document_date, import_date, created_at, updated_at) VALUES ('doc-1', ?, 'a.jpg', 's', "
      "'image', 'image/jpeg', "
      "1, '2024-01-01', '2024-01-01', '2024-01-01', '2024-01-01')",
      patients[5]);
  EXPECT_EQ(patient_of_document(pool, "doc-1"), patients[5]);
  EXPECT_EQ(patient_of_document(pool, "doc-2"), std::nullopt);

  const std::string relation_type = clinic.vault.pool()->acquire().query_one<std::string>(
      "SELECT id FROM relation_types LIMIT 1");
  clinic.vault.pool()->acquire().execute(
      "INSERT INTO patient_relations (id, relation_type_id, source_patient_id, target_patient_id) "
      "VALUES ('rel-1', ?, "
      "?, ?)",
      relation_type, patients[6], patients[7]);
  EXPECT_EQ(patients_of_relation(pool, "rel-1"), std::make_pair(patients[6], patients[7]));
  EXPECT_EQ(patients_of_relation(pool, "rel-2"), std::nullopt);

  // A patient outside the caller's groups looks exactly like one that does not exist.
  struct Case {
    CallerScope scope;
    std::string patient;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {CallerScope::unrestricted(), "no-such-patient", "ok"},
      {CallerScope::of_groups({group.id}), patients[0], "ok"},
      {CallerScope::of_groups({group.id}), patients[1],
       "NotFound: Patient not found: " + patients[1]},
      {CallerScope::of_groups({group.id}), "no-such-patient",
       "NotFound: Patient not found: no-such-patient"},
      {CallerScope::of_groups({}), patients[0], "NotFound: Patient not found: " + patients[0]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { check_patient_in_caller_groups(pool, c.scope, c.patient); }),
              c.expected);
  }
}

TEST(AccessGroups, CallerScopeComesFromTheUsersGroupsThroughTheCache) {
  Clinic clinic;
  auto& pool = clinic.pool();
  RolePolicy policy;
  init_role_policy(pool, policy);
  const auto confined =
      create_role_record(pool, policy, "admin", "Confined", Ids{"view_patient_list"});
  const auto group_b = create_group(pool, "B", std::nullopt);
  const auto group_a = create_group(pool, "A", std::nullopt);
  const std::string user = clinic.add_user(confined.id);

  EXPECT_EQ(resolve_caller_scope(policy, pool, user, "dentist"), CallerScope::unrestricted());
  EXPECT_TRUE(resolve_caller_scope(policy, pool, user, confined.id).reaches_no_patient());

  replace_group_users(pool, group_b.id, Ids{user});
  replace_group_users(pool, group_a.id, Ids{user});
  // Not yet invalidated: the cached (empty) scope is still served.
  EXPECT_TRUE(resolve_caller_scope(policy, pool, user, confined.id).reaches_no_patient());
  policy.invalidate_access_scopes();
  Ids expected = {group_a.id, group_b.id};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(resolve_caller_scope(policy, pool, user, confined.id).group_ids(), expected);
  EXPECT_EQ(group_ids_of_user(pool, user), expected);
}

TEST(AccessGroups, WorkstationSessionScopeAndAssetCheck) {
  Clinic clinic;
  auto& pool = clinic.pool();
  RolePolicy policy;
  init_role_policy(pool, policy);
  const auto confined =
      create_role_record(pool, policy, "admin", "Confined", Ids{"view_patient_file"});
  const auto group = create_group(pool, "Ortho", std::nullopt);
  const std::string member = clinic.add_user(confined.id);
  const std::string loner = clinic.add_user(confined.id);
  replace_group_users(pool, group.id, Ids{member});
  const std::string inside = clinic.add_patient();
  const std::string outside = clinic.add_patient();
  add_patient_to_groups(pool, inside, Ids{group.id});

  using Mode = config::AccessControlMode;
  const SignedInCaller member_session{member, confined.id};
  const SignedInCaller loner_session{loner, confined.id};
  const SignedInCaller dentist_session{loner, "dentist"};
  struct Case {
    Mode mode;
    std::optional<SignedInCaller> session;
    std::string patient;
    bool expected;
  };
  const std::vector<Case> cases = {
      {Mode::None, std::nullopt, outside, true},
      {Mode::Password, std::nullopt, outside, true},
      {Mode::RoleBased, std::nullopt, inside, false},
      {Mode::RoleBased, dentist_session, outside, true},
      {Mode::RoleBased, member_session, inside, true},
      {Mode::RoleBased, member_session, outside, false},
      {Mode::RoleBased, loner_session, inside, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(asset_patient_allowed(c.mode, c.session, policy, pool, c.patient), c.expected)
        << static_cast<int>(c.mode) << " "
        << (c.session ? std::string(c.session->user_id) : "(none)");
  }
  EXPECT_TRUE(
      desktop_session_scope(Mode::RoleBased, std::nullopt, policy, pool).reaches_no_patient());
  EXPECT_EQ(desktop_session_scope(Mode::RoleBased, member_session, policy, pool).group_ids(),
            Ids{group.id});

  // A failure on the way refuses.
  pool.close();
  EXPECT_FALSE(asset_patient_allowed(Mode::RoleBased, member_session, policy, pool, inside));
}

TEST(AccessGroups, OnlyTheAdministratorManagesAccessGroups) {
  Clinic clinic;
  RolePolicy policy;
  init_role_policy(clinic.pool(), policy);
  // A stored key that the start-up heal did not see (written after it) stays inert.
  clinic.exec(
      "UPDATE roles SET permissions = "
      "'[\"manage_access_groups\",\"manage_users\",\"view_all_patients\"]' "
      "WHERE id = 'dentist'");
  ASSERT_FALSE(try_load_role_catalog(clinic.pool(), policy).has_value());

  for (std::string_view operation :
       {"create_access_group", "delete_access_group", "list_access_groups", "list_user_groups",
        "set_group_users", "set_patient_groups", "update_access_group"}) {
    EXPECT_TRUE(permission_allows(policy, "admin", operation)) << operation;
    EXPECT_FALSE(permission_allows(policy, "dentist", operation)) << operation;
    EXPECT_FALSE(permission_allows(policy, "Admin", operation)) << operation;
  }
  EXPECT_TRUE(permission_allows(policy, "dentist", "list_users"));
  EXPECT_EQ(role_permissions_snapshot(policy, "dentist"),
            (Ids{"manage_users", "view_all_patients"}));
}

}  // namespace
}  // namespace keldrin::auth
