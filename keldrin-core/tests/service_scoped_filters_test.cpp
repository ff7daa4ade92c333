#include "keldrin/core/service/scoped_filters.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace keldrin::service::scoped {
namespace {

struct Case {
  VisiblePatients visible;
  std::vector<std::string> kept_jobs;
  std::vector<std::string> kept_access;
  std::vector<std::string> kept_relations;
};

TEST(ScopedFilters, KeepOnlyWhatConcernsVisiblePatientsInOrder) {
  // Jobs j1 (p1), j2 (no patient), j3 (p2), j4 (p1); access a1 (p2), a2 (p1);
  // relations r1 to p3, r2 to p1.
  const std::vector<Case> cases = {
      {{}, {}, {}, {}},
      {{"p1"}, {"j1", "j4"}, {"a2"}, {"r2"}},
      {{"p1", "p2"}, {"j1", "j3", "j4"}, {"a1", "a2"}, {"r2"}},
      {{"p3", "other"}, {}, {}, {"r1"}},
  };
  auto job = [](std::string id, std::optional<std::string> patient) {
    records::Job j;
    j.id = std::move(id);
    j.patient_id = std::move(patient);
    return j;
  };
  auto access = [](std::string patient, std::string when) {
    records::RecentPatientAccess a;
    a.patient_id = std::move(patient);
    a.accessed_at = std::move(when);
    return a;
  };
  auto relation = [](std::string id, std::string other) {
    records::PatientRelationView r;
    r.id = std::move(id);
    r.source_patient_id = "p1";  // the source is the caller's own patient, never the test
    r.other_patient_id = std::move(other);
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.visible.size());
    std::vector<std::string> ids;
    for (const auto& j : keep_visible_jobs(
             {job("j1", "p1"), job("j2", std::nullopt), job("j3", "p2"), job("j4", "p1")},
             c.visible)) {
      ids.push_back(j.id);
    }
    EXPECT_EQ(ids, c.kept_jobs);
    ids.clear();
    for (const auto& a :
         keep_visible_recent_access({access("p2", "a1"), access("p1", "a2")}, c.visible)) {
      ids.push_back(a.accessed_at);
    }
    EXPECT_EQ(ids, c.kept_access);
    ids.clear();
    for (const auto& r :
         keep_visible_relations({relation("r1", "p3"), relation("r2", "p1")}, c.visible)) {
      ids.push_back(r.id);
    }
    EXPECT_EQ(ids, c.kept_relations);
  }
}

}  // namespace
}  // namespace keldrin::service::scoped
