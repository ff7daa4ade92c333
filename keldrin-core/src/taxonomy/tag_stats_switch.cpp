#include "keldrin/core/taxonomy/tag_stats_switch.hpp"

#include "keldrin/core/db/connection.hpp"
#include "keldrin/core/db/database_site.hpp"

namespace keldrin::db::tag_stats {

bool switch_off_if_on(Connection& connection) {
  return with_database_site("tag_stats::switch_off_if_on", [&] {
    return connection.execute("UPDATE tag_stats_state SET valid = 0 WHERE id = 1 AND valid = 1") >
           0;
  });
}

}  // namespace keldrin::db::tag_stats
