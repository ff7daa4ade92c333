#include "keldrin/core/service/scoped_service.hpp"

#include <gtest/gtest.h>

#include "outcome.hpp"
#include "service_vault.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/access_groups.hpp"
#include "keldrin/core/auth/operation_permissions.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/service/operation_names.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace keldrin::service {
namespace {

using Ids = std::vector<std::string>;
using keldrin::testing::outcome;

const std::vector<std::uint8_t> kBytes = {0x89, 0x50, 0x4e, 0x47, 1, 2, 3, 4};

// Two groups and four patients: one of each group, one of both, one of none.
struct Clinic {
  testing::ServiceVault vault;
  std::string group_a = auth::create_group(pool(), "Surgery", std::nullopt).id;
  std::string group_b = auth::create_group(pool(), "Ortho", std::nullopt).id;
  std::string in_a = patient("Alder", {group_a});
  std::string in_b = patient("Birch", {group_b});
  std::string in_both = patient("Cedar", {group_a, group_b});
  std::string in_none = patient("Dogwood", {});

  db::Pool& pool() { return *vault.vault().pool(); }
  std::shared_ptr<const ClinicService> local() { return vault.service_ptr(); }
  std::shared_ptr<const ClinicService> confined_to(Ids groups) {
    return scope_service_for_request(local(), vault.vault().pool(),
                                     auth::CallerScope::of_groups(std::move(groups)));
  }
  std::string patient(const std::string& last_name, const Ids& groups) {
    const std::string id = testing::make_patient(vault.service(), last_name, "Jo").id;
    auth::add_patient_to_groups(pool(), id, groups);
    return id;
  }
  std::string document_of(const std::string& patient_id) {
    return testing::store_document(vault, patient_id, util::new_uuid_v4() + ".png", kBytes).id;
  }
  std::string job_of(const std::optional<std::string>& patient_id, const std::string& owner) {
    const std::string id = util::new_uuid_v4();
    vault.vault().pool()->acquire().execute(
        "INSERT INTO jobs (id, kind, state, payload, owner_user_id, created_at, patient_id) "
        "VALUES (?, 'generate_thumbnail', 'failed', '{}', ?, ?, ?)",
        id, owner, "2026-12-18T00:00:00.000Z", patient_id);
    return id;
  }
  std::int64_t count(const std::string& sql) {
    return vault.vault().pool()->acquire().query_one<std::int64_t>(sql);
  }
  Ids groups_of(const std::string& patient_id) {
    Ids ids;
    for (const auto& group : auth::list_groups_of_patient(pool(), patient_id)) {
      ids.push_back(group.id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

Ids sorted(Ids ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- Out of scope reads exactly like unknown ----

struct PatientCase {
  const char* name;
  std::function<void(const ClinicService&, const std::string& patient_id)> call;
};

const PatientCase kPatientGated[] = {
    {"get_patient", [](const ClinicService& s, const std::string& p) { s.get_patient(p); }},
    {"update_patient",
     [](const ClinicService& s, const std::string& p) {
       records::UpdatePatientRequest request;
       request.id = p;
       request.first_name = "Changed";
       s.update_patient(request);
     }},
    {"delete_patient",
     [](const ClinicService& s, const std::string& p) { s.delete_patient(p, std::nullopt); }},
    {"record_patient_access",
     [](const ClinicService& s, const std::string& p) { s.record_patient_access(p, "u1"); }},
    {"list_documents", [](const ClinicService& s, const std::string& p) { s.list_documents(p); }},
    {"list_documents_page",
     [](const ClinicService& s, const std::string& p) {
       s.list_documents_page(p, std::nullopt, std::nullopt);
     }},
    {"list_patient_relations",
     [](const ClinicService& s, const std::string& p) { s.list_patient_relations(p); }},
    {"list_patient_tags",
     [](const ClinicService& s, const std::string& p) { s.list_patient_tags(p); }},
    {"get_patient_taxonomy",
     [](const ClinicService& s, const std::string& p) { s.get_patient_taxonomy(p); }},
    {"list_external_links",
     [](const ClinicService& s, const std::string& p) { s.list_external_links(p); }},
    {"link_external_patient",
     [](const ClinicService& s, const std::string& p) {
       s.link_external_patient(p, "nexus", "site.example", "X1", "#1");
     }},
    {"set_patient_groups",
     [](const ClinicService& s, const std::string& p) { s.set_patient_groups(p, {}); }},
    {"list_patient_groups",
     [](const ClinicService& s, const std::string& p) { s.list_patient_groups(p); }},
    {"export_patient_package_to",
     [](const ClinicService& s, const std::string& p) {
       s.export_patient_package_to(p, "/nonexistent/out");
     }},
    {"upload", [](const ClinicService& s, const std::string& p) { s.upload(p, {}, std::nullopt); }},
    {"get_document_annotations",
     [](const ClinicService& s, const std::string& p) {
       s.get_document_annotations(p, util::new_uuid_v4());
     }},
};

TEST(ScopedServicePatientGate, OutOfScopePatientAnswersLikeAPatientThatDoesNotExist) {
  for (const PatientCase& c : kPatientGated) {
    SCOPED_TRACE(c.name);
    Clinic clinic;
    const auto confined = clinic.confined_to({clinic.group_a});
    const std::string hidden = clinic.in_b;
    const std::string before = outcome([&] { c.call(*confined, hidden); });
    EXPECT_EQ(before, "NotFound: Patient not found: " + hidden);
    // Nothing happened to the hidden patient or its memberships.
    EXPECT_EQ(clinic.vault.service().get_patient(hidden).first_name, "Jo");
    EXPECT_EQ(clinic.groups_of(hidden), Ids{clinic.group_b});
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM external_links"), 0);

    clinic.vault.service().delete_patient(hidden, std::nullopt);
    EXPECT_EQ(outcome([&] { c.call(*confined, hidden); }), before);
    // The same answer the vault itself gives for a patient that does not exist.
    EXPECT_EQ(outcome([&] { clinic.vault.service().get_patient(hidden); }), before);
  }
}

TEST(ScopedServicePatientGate, PatientInScopeReachesTheVault) {
  for (const PatientCase& c : kPatientGated) {
    SCOPED_TRACE(c.name);
    Clinic clinic;
    const auto confined = clinic.confined_to({clinic.group_a});
    const std::string verdict = outcome([&] { c.call(*confined, clinic.in_both); });
    EXPECT_EQ(verdict.find("Patient not found"), std::string::npos) << verdict;
    // A group-less caller reaches no patient at all.
    EXPECT_EQ(outcome([&] { c.call(*clinic.confined_to({}), clinic.in_both); }),
              "NotFound: Patient not found: " + clinic.in_both);
  }
}

struct DocumentCase {
  const char* name;
  std::function<void(const ClinicService&, const std::string& patient_id,
                     const std::string& document_id)>
      call;
};

const DocumentCase kDocumentGated[] = {
    {"update_document",
     [](const ClinicService& s, const std::string&, const std::string& d) {
       records::UpdateDocumentRequest request;
       request.id = d;
       request.notes = "changed";
       s.update_document(request);
     }},
    {"delete_document", [](const ClinicService& s, const std::string& p,
                           const std::string& d) { s.delete_document(d, p, std::nullopt); }},
    {"get_document_tags", [](const ClinicService& s, const std::string&,
                             const std::string& d) { s.get_document_tags(d); }},
    {"set_document_taxonomy", [](const ClinicService& s, const std::string&,
                                 const std::string& d) { s.set_document_taxonomy(d, {}, 0); }},
    {"report_document_export", [](const ClinicService& s, const std::string&,
                                  const std::string& d) { s.report_document_export(d, "print"); }},
    {"transform_images",
     [](const ClinicService& s, const std::string& p, const std::string& d) {
       s.transform_images(p, {d}, 90, false, false);
     }},
    {"export_documents",
     [](const ClinicService& s, const std::string& p, const std::string& d) {
       s.export_documents(p, {d}, "/nonexistent/out");
     }},
    {"get_document_annotations", [](const ClinicService& s, const std::string& p,
                                    const std::string& d) { s.get_document_annotations(p, d); }},
};

TEST(ScopedServiceDocumentGate, OutOfScopeDocumentAnswersLikeAnUnknownOne) {
  for (const DocumentCase& c : kDocumentGated) {
    SCOPED_TRACE(c.name);
    Clinic clinic;
    const auto confined = clinic.confined_to({clinic.group_a});
    const std::string hidden = clinic.document_of(clinic.in_b);
    const std::string verdict = outcome([&] { c.call(*confined, clinic.in_a, hidden); });
    EXPECT_EQ(verdict, "NotFound: Document not found");
    EXPECT_EQ(outcome([&] { c.call(*confined, clinic.in_a, util::new_uuid_v4()); }), verdict);
    // The hidden document is untouched.
    EXPECT_EQ(clinic.vault.service().list_documents(clinic.in_b).size(), 1u);
    EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM documents WHERE notes IS NOT NULL"), 0);
  }
}

TEST(ScopedServiceDocumentGate, BatchGateRefusesTheWholeListForOneHiddenId) {
  Clinic clinic;
  const auto confined = clinic.confined_to({clinic.group_a});
  const std::string visible = clinic.document_of(clinic.in_a);
  const std::string hidden = clinic.document_of(clinic.in_b);
  EXPECT_EQ(outcome([&] {
              confined->transform_images(clinic.in_a, {visible, hidden}, 90, false, false);
            }),
            "NotFound: Document not found");
  // An empty list passes the gates; the patient gate still runs first.
  EXPECT_EQ(outcome([&] { confined->transform_images(clinic.in_a, {}, 90, false, false); }), "ok");
  EXPECT_EQ(outcome([&] { confined->transform_images(clinic.in_b, {}, 90, false, false); }),
            "NotFound: Patient not found: " + clinic.in_b);
}

// ---- Jobs ----

TEST(ScopedServiceJobGate, HiddenUnknownAndPatientlessJobsAllReadAsNotFound) {
  Clinic clinic;
  const auto confined = clinic.confined_to({clinic.group_a});
  const std::string visible = clinic.job_of(clinic.in_a, "u1");
  const std::map<std::string, std::string> hidden = {
      {"other group", clinic.job_of(clinic.in_b, "u1")},
      {"no patient", clinic.job_of(std::nullopt, "u1")},
      {"unknown", util::new_uuid_v4()},
  };
  const records::JobCaller caller{"u1", true};
  for (const auto& entry : hidden) {
    SCOPED_TRACE(entry.first);
    const std::string& id = entry.second;
    EXPECT_EQ(outcome([&] { confined->get_job(id, caller); }), "NotFound: Task not found");
    EXPECT_EQ(outcome([&] { confined->retry_job(id, caller); }), "NotFound: Task not found");
    EXPECT_EQ(outcome([&] {
                confined->wake_job_runner({visible, id}, 0);
              }),
              "NotFound: Task not found");
  }
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM jobs WHERE state <> 'failed'"), 0);
  EXPECT_EQ(confined->get_job(visible, caller).id, visible);

  const std::vector<records::Job> listed = confined->list_my_jobs(caller, false);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, visible);
  EXPECT_TRUE(clinic.confined_to({})->list_my_jobs(caller, false).empty());
  EXPECT_EQ(clinic.local()->list_my_jobs(caller, false).size(), 3u);
}

// ---- Refused and passed through ----

TEST(ScopedServiceRefusal, VaultWideOperationsAreRefusedToEveryConfinedCaller) {
  const std::vector<std::pair<const char*, std::function<void(const ClinicService&)>>> refused = {
      {"create_backup", [](const ClinicService& s) { s.create_backup(); }},
      {"list_backups", [](const ClinicService& s) { s.list_backups(); }},
      {"restore_backup", [](const ClinicService& s) { s.restore_backup("b.kdbackup"); }},
      {"verify_backup", [](const ClinicService& s) { s.verify_backup("/x", std::nullopt); }},
      {"search_audit_log", [](const ClinicService& s) { s.search_audit_log({}); }},
  };
  Clinic clinic;
  for (const Ids& groups : {Ids{clinic.group_a, clinic.group_b}, Ids{}}) {
    for (const auto& operation : refused) {
      SCOPED_TRACE(operation.first);
      EXPECT_EQ(outcome([&] { operation.second(*clinic.confined_to(groups)); }),
                std::string("AuthorizationError: ") + kGroupRestrictedRefusalMessage);
    }
  }
  EXPECT_EQ(outcome([&] { clinic.local()->list_backups(); }), "ok");
}

TEST(ScopedServiceRequest, UnrestrictedCallerGetsTheHostServiceItself) {
  Clinic clinic;
  EXPECT_EQ(scope_service_for_request(clinic.local(), clinic.vault.vault().pool(),
                                      auth::CallerScope::unrestricted()),
            clinic.local());
  EXPECT_NE(clinic.confined_to({}), clinic.local());
  // Catalogue and administration pass through to a confined caller in full.
  EXPECT_EQ(clinic.confined_to({})->list_access_groups().size(), 2u);
}

// ---- create_patient ----

records::CreatePatientRequest new_patient(const std::string& last_name) {
  records::CreatePatientRequest request;
  request.last_name = last_name;
  request.first_name = "Eve";
  request.date_of_birth = "1990-04-01";
  return request;
}

TEST(ScopedServiceCreatePatient, NewPatientJoinsEveryGroupOfTheCaller) {
  Clinic clinic;
  for (const Ids& groups : {Ids{clinic.group_a}, Ids{clinic.group_a, clinic.group_b}}) {
    const auto confined = clinic.confined_to(groups);
    const records::Patient created = confined->create_patient(new_patient("Elm"));
    EXPECT_EQ(clinic.groups_of(created.id), sorted(groups));
    EXPECT_EQ(confined->get_patient(created.id).id, created.id);
  }
}

TEST(ScopedServiceCreatePatient, CallerWithoutGroupIsRefusedBeforeAnythingIsWritten) {
  Clinic clinic;
  const std::int64_t patients = clinic.count("SELECT COUNT(*) FROM patients");
  EXPECT_EQ(outcome([&] { clinic.confined_to({})->create_patient(new_patient("Elm")); }),
            std::string("AuthorizationError: ") + kCreatePatientWithoutGroupMessage);
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients"), patients);
}

TEST(ScopedServiceCreatePatient, FailedMembershipLeavesNoPatientAndARetryMakesExactlyOne) {
  Clinic clinic;
  const auto confined = clinic.confined_to({clinic.group_a});
  const std::int64_t patients = clinic.count("SELECT COUNT(*) FROM patients");
  clinic.vault.vault().pool()->acquire().execute_batch(
      "CREATE TRIGGER refuse_membership BEFORE INSERT ON patient_access_groups "
      "BEGIN SELECT RAISE(ABORT, 'membership refused'); END;");
  const auto failure = testing::failure_of([&] { confined->create_patient(new_patient("Elm")); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients"), patients);

  clinic.vault.vault().pool()->acquire().execute_batch("DROP TRIGGER refuse_membership;");
  const records::Patient created = confined->create_patient(new_patient("Elm"));
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients WHERE last_name = 'Elm'"), 1);
  EXPECT_EQ(clinic.groups_of(created.id), Ids{clinic.group_a});
}

TEST(ScopedServiceCreatePatient, GroupDeletedSinceTheScopeWasReadAddsNoMembership) {
  Clinic clinic;
  const auto confined = clinic.confined_to({clinic.group_a, clinic.group_b});
  auth::delete_group(clinic.pool(), clinic.group_b);
  const records::Patient created = confined->create_patient(new_patient("Elm"));
  EXPECT_EQ(clinic.groups_of(created.id), Ids{clinic.group_a});
}

// ---- Lists, searches and pages filtered inside the query ----

std::set<std::string> ids_of(const auto& items, auto field) {
  std::set<std::string> ids;
  for (const auto& item : items) ids.insert(item.*field);
  return ids;
}

TEST(ScopedServiceLists, PatientListsAndSearchesHoldOnlyTheCallersPatients) {
  Clinic clinic;
  for (const std::string& patient : {clinic.in_a, clinic.in_b, clinic.in_both, clinic.in_none}) {
    clinic.document_of(patient);
  }
  struct Case {
    const char* label;
    Ids groups;
    std::set<std::string> expected;
  };
  const Case cases[] = {
      {"one group", {clinic.group_a}, {clinic.in_a, clinic.in_both}},
      {"two groups", {clinic.group_a, clinic.group_b}, {clinic.in_a, clinic.in_b, clinic.in_both}},
      {"no group", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto confined = clinic.confined_to(c.groups);

    const auto listed = confined->list_patients();
    EXPECT_EQ(listed.size(), c.expected.size());  // a patient of two groups appears once
    EXPECT_EQ(ids_of(listed, &records::Patient::id), c.expected);

    const auto page = confined->list_patients_page({});
    EXPECT_EQ(ids_of(page.items, &records::Patient::id), c.expected);
    EXPECT_EQ(page.total, c.expected.size());

    const auto found = confined->search_patients({});
    EXPECT_EQ(ids_of(found.patients, &records::PatientSearchResult::patient_id), c.expected);
    EXPECT_EQ(found.total_patients, c.expected.size());

    const auto documents = confined->search_documents({});
    EXPECT_EQ(ids_of(documents.documents, &records::DocumentSearchResult::patient_id), c.expected);
    EXPECT_EQ(documents.total_documents, c.expected.size());
    EXPECT_EQ(documents.total_patients, c.expected.size());
  }
  // The wrapped service still sees everyone.
  EXPECT_EQ(clinic.local()->search_patients({}).total_patients, 4u);
}

TEST(ScopedServiceLists, RecentAccessRelationsAndLinksDropHiddenPatients) {
  Clinic clinic;
  for (const std::string& patient : {clinic.in_a, clinic.in_b, clinic.in_both}) {
    clinic.vault.service().record_patient_access(patient, "u1");
  }
  const auto confined = clinic.confined_to({clinic.group_a});
  Ids recent;
  for (const auto& entry : confined->list_recent_patient_access("u1")) {
    recent.push_back(entry.patient_id);
  }
  EXPECT_EQ(sorted(recent), sorted({clinic.in_a, clinic.in_both}));

  const auto type = clinic.vault.service().create_relation_type({"sibling", "", true});
  const auto to_hidden =
      clinic.vault.service().create_patient_relation({type.id, clinic.in_a, clinic.in_b});
  clinic.vault.service().create_patient_relation({type.id, clinic.in_a, clinic.in_both});
  const auto relations = confined->list_patient_relations(clinic.in_a);
  ASSERT_EQ(relations.size(), 1u);
  EXPECT_EQ(relations[0].other_patient_id, clinic.in_both);
  EXPECT_EQ(outcome([&] { confined->delete_patient_relation(to_hidden.id); }),
            outcome([&] { confined->delete_patient_relation(util::new_uuid_v4()); }));
  EXPECT_EQ(outcome([&] { confined->delete_patient_relation(to_hidden.id); }),
            "NotFound: Relation not found");
  EXPECT_EQ(clinic.vault.service().list_patient_relations(clinic.in_a).size(), 2u);
  EXPECT_EQ(outcome([&] {
              confined->create_patient_relation({type.id, clinic.in_both, clinic.in_b});
            }),
            "NotFound: Patient not found: " + clinic.in_b);

  clinic.vault.service().link_external_patient(clinic.in_b, "nexus", "site.example", "77", "#77");
  clinic.vault.service().link_external_patient(clinic.in_a, "nexus", "site.example", "78", "#78");
  EXPECT_FALSE(confined->resolve_external_link("nexus", "site.example", "77"));
  EXPECT_TRUE(confined->resolve_external_link("nexus", "site.example", "78"));
  EXPECT_TRUE(clinic.local()->resolve_external_link("nexus", "site.example", "77"));
}

// ---- Administration reaches a confined caller only through its role's permission ----

// The scoped layer passes the administration operations through untouched, so the
// permission table is what keeps them from a role confined to access groups: each needs its
// own permission, and holding every other one is not enough.
TEST(ScopedServicePermissions, AdministrationNeedsItsOwnPermissionEvenForAConfinedRole) {
  using P = auth::Permission;
  const std::vector<std::pair<P, std::vector<std::string_view>>> administration = {
      {P::ManageUsers,
       {"create_user", "update_user_role", "reset_user_password", "delete_user", "create_role",
        "update_role", "delete_role", "set_user_session_settings", "set_role_session_settings",
        "mfa_begin_enrollment", "mfa_confirm_enrollment", "mfa_disable"}},
      {P::ManageSettings,
       {"get_general_session_settings", "set_general_session_settings", "verify_password_for",
        "create_relation_type", "update_relation_type", "delete_relation_type",
        "create_custom_field", "update_custom_field", "delete_custom_field"}},
      {P::ManageAccessGroups,
       {"list_access_groups", "create_access_group", "update_access_group", "delete_access_group",
        "set_group_users", "set_patient_groups"}},
  };
  for (const auto& [permission, operations] : administration) {
    // Only the role named admin may hold manage_access_groups; a confined admin is still
    // confined.
    const std::string role = permission == P::ManageAccessGroups ? "admin" : "confined";
    auth::PermissionSet only = {};
    only.insert(permission);
    auth::PermissionSet all_but = auth::PermissionSet::all();
    all_but.erase(permission);
    all_but.erase(P::ViewAllPatients);
    auth::RolePolicy holds;
    holds.set_role_permissions(role, only);
    auth::RolePolicy lacks;
    lacks.set_role_permissions(role, all_but);
    for (std::string_view operation : operations) {
      SCOPED_TRACE(operation);
      EXPECT_EQ(auth::required_permission(operation), permission);
      EXPECT_TRUE(auth::permission_allows(holds, role, operation));
      EXPECT_FALSE(auth::permission_allows(lacks, role, operation));
    }
  }
}

TEST(ScopedServicePermissions, NoOperationIsOpenToARoleWithoutPermissions) {
  const std::set<std::string_view> self_service = {"rename_username", "get_session_permissions",
                                                   "logout"};
  auth::RolePolicy policy;
  policy.set_role_permissions("nothing", auth::PermissionSet{});
  for (std::string_view operation : kClinicServiceOperations) {
    EXPECT_EQ(auth::permission_allows(policy, "nothing", operation),
              self_service.contains(operation))
        << operation;
  }
}

// ---- The scope and its cache ----

class SwitchableSource final : public ScopeSource {
 public:
  auth::CallerScope current_scope() const override {
    ++asked;
    std::lock_guard lock(mutex);
    return scope;
  }
  void set(auth::CallerScope next) {
    std::lock_guard lock(mutex);
    scope = std::move(next);
  }
  mutable std::atomic<int> asked{0};

 private:
  mutable std::mutex mutex;
  auth::CallerScope scope = auth::CallerScope::unrestricted();
};

TEST(ScopedServiceScope, DesktopSourceIsAskedAtEveryCheckAndNeverCached) {
  Clinic clinic;
  auto source = std::make_shared<SwitchableSource>();
  const auto desktop = new_scoped_service(clinic.local(), clinic.vault.vault().pool(), source);
  EXPECT_EQ(outcome([&] { desktop->get_patient(clinic.in_b); }), "ok");
  source->set(auth::CallerScope::of_groups({clinic.group_a}));
  EXPECT_EQ(outcome([&] { desktop->get_patient(clinic.in_b); }),
            "NotFound: Patient not found: " + clinic.in_b);
  // A membership granted meanwhile counts at once on the desktop.
  auth::add_patient_to_groups(clinic.pool(), clinic.in_b, Ids{clinic.group_a});
  EXPECT_EQ(outcome([&] { desktop->get_patient(clinic.in_b); }), "ok");
  EXPECT_GE(source->asked.load(), 3);
}

TEST(ScopedServiceScope, RequestScopeRemembersEachPatientsMembershipForItsLife) {
  Clinic clinic;
  const auto request = clinic.confined_to({clinic.group_a});
  EXPECT_EQ(outcome([&] { request->get_patient(clinic.in_b); }),
            "NotFound: Patient not found: " + clinic.in_b);
  auth::add_patient_to_groups(clinic.pool(), clinic.in_b, Ids{clinic.group_a});
  // One request sees one answer; the next request sees the new membership.
  EXPECT_EQ(outcome([&] { request->get_patient(clinic.in_b); }),
            "NotFound: Patient not found: " + clinic.in_b);
  EXPECT_EQ(outcome([&] { clinic.confined_to({clinic.group_a})->get_patient(clinic.in_b); }), "ok");
}

TEST(ScopedServiceScope, ScopeThatCannotBeReadEndsTheCallUntouched) {
  class FailingSource final : public ScopeSource {
   public:
    auth::CallerScope current_scope() const override {
      throw AppError::database("groups unreadable");
    }
  };
  Clinic clinic;
  const auto desktop = new_scoped_service(clinic.local(), clinic.vault.vault().pool(),
                                          std::make_shared<FailingSource>());
  EXPECT_EQ(outcome([&] { desktop->delete_patient(clinic.in_a, std::nullopt); }),
            "DatabaseError: groups unreadable");
  EXPECT_EQ(outcome([&] { desktop->create_patient(new_patient("Elm")); }),
            "DatabaseError: groups unreadable");
  EXPECT_EQ(clinic.count("SELECT COUNT(*) FROM patients"), 4);
}

TEST(ScopedServiceScope, UnrestrictedCallerGetsExactlyTheWrappedAnswers) {
  for (const PatientCase& c : kPatientGated) {
    SCOPED_TRACE(c.name);
    Clinic clinic;
    auto source = std::make_shared<SwitchableSource>();
    const auto desktop = new_scoped_service(clinic.local(), clinic.vault.vault().pool(), source);
    const std::string unknown = util::new_uuid_v4();
    EXPECT_EQ(outcome([&] { c.call(*desktop, unknown); }),
              outcome([&] { c.call(*clinic.local(), unknown); }));
    // A patient of no group is no obstacle to a caller who sees every patient.
    const std::string verdict = outcome([&] { c.call(*desktop, clinic.in_none); });
    EXPECT_EQ(verdict.find("Patient not found"), std::string::npos) << verdict;
  }
}

TEST(ScopedServiceScope, FailedCheckIsReportedAndNotRemembered) {
  Clinic clinic;
  const auto request = clinic.confined_to({clinic.group_a});
  const auto rename = [&](const char* from, const char* to) {
    clinic.vault.vault().pool()->acquire().execute_batch(std::string("ALTER TABLE ") + from +
                                                         " RENAME TO " + to + ";");
  };
  rename("patient_access_groups", "patient_access_groups_away");
  const auto failure = testing::failure_of([&] { request->get_patient(clinic.in_a); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), ErrorKind::DatabaseError);
  rename("patient_access_groups_away", "patient_access_groups");
  // The same request asks again and now passes.
  EXPECT_EQ(request->get_patient(clinic.in_a).id, clinic.in_a);
}

}  // namespace
}  // namespace keldrin::service
