#pragma once
// The lists a group-scoped caller receives: only what concerns patients the caller may see.
// Each keeps the order it is given; an empty visible set keeps nothing.

#include <set>
#include <string>
#include <vector>

#include "keldrin/core/records/jobs.hpp"
#include "keldrin/core/records/patient.hpp"

namespace keldrin::service::scoped {

using VisiblePatients = std::set<std::string>;

std::vector<records::RecentPatientAccess> keep_visible_recent_access(
    std::vector<records::RecentPatientAccess> entries, const VisiblePatients& visible);
// A job without a patient says nothing about whom it concerns, so a scoped caller never sees it.
std::vector<records::Job> keep_visible_jobs(std::vector<records::Job> jobs,
                                            const VisiblePatients& visible);
std::vector<records::PatientRelationView> keep_visible_relations(
    std::vector<records::PatientRelationView> relations, const VisiblePatients& visible);

}  // namespace keldrin::service::scoped
