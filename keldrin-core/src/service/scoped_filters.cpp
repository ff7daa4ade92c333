#include "keldrin/core/service/scoped_filters.hpp"

#include <utility>

namespace keldrin::service::scoped {

std::vector<records::RecentPatientAccess> keep_visible_recent_access(
    std::vector<records::RecentPatientAccess> entries, const VisiblePatients& visible) {
  std::erase_if(entries, [&](const records::RecentPatientAccess& entry) {
    return !visible.contains(entry.patient_id);
  });
  return entries;
}

std::vector<records::Job> keep_visible_jobs(std::vector<records::Job> jobs,
                                            const VisiblePatients& visible) {
  std::erase_if(jobs, [&](const records::Job& job) {
    return !job.patient_id || !visible.contains(*job.patient_id);
  });
  return jobs;
}

std::vector<records::PatientRelationView> keep_visible_relations(
    std::vector<records::PatientRelationView> relations, const VisiblePatients& visible) {
  std::erase_if(relations, [&](const records::PatientRelationView& relation) {
    return !visible.contains(relation.other_patient_id);
  });
  return relations;
}

}  // namespace keldrin::service::scoped
