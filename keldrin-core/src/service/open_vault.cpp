#include "keldrin/core/service/open_vault.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "keldrin/core/patients/patient_name_key.hpp"
#include "keldrin/core/taxonomy/tag_stats_recount.hpp"

namespace keldrin::service {

std::shared_ptr<db::Pool> open_vault_database(db::OpenDatabaseOptions options) {
  std::vector<db::OpenStep> steps{db::patient_repository::name_key_open_step(),
                                  db::tag_stats::recount_marker_open_step()};
  steps.insert(steps.end(), std::make_move_iterator(options.after_migrations.begin()),
               std::make_move_iterator(options.after_migrations.end()));
  options.after_migrations = std::move(steps);
  return db::open_database(options);
}

}  // namespace keldrin::service
