#include "keldrin/core/taxonomy/tag_stats_fill.hpp"

#include <array>
#include <limits>

#include "keldrin/core/taxonomy/taxonomy_closure.hpp"

namespace keldrin::db::tag_stats_fill {
namespace {

constexpr std::array<std::string_view, 6> kStatusLabels = {
    "ready", "absent", "tables_missing", "triggers_missing", "filling", "tree_dirty"};

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

unsigned missing(unsigned expected, unsigned found) noexcept {
  return found >= expected ? 0 : expected - found;
}

}  // namespace

TotalsStatus totals_status(const TagStatsState& state) noexcept {
  if (!state.row_present) return TotalsStatus::Absent;
  if (state.tables_present != kTotalsTables) return TotalsStatus::TablesMissing;
  if (state.triggers_present != kTotalsTriggers) return TotalsStatus::TriggersMissing;
  if (!state.valid) return TotalsStatus::Filling;
  if (state.tree_dirty) return TotalsStatus::TreeDirty;
  return TotalsStatus::Ready;
}

std::string_view totals_status_label(TotalsStatus status) noexcept {
  return kStatusLabels[static_cast<std::size_t>(status)];
}

SchemaGaps schema_gaps(Connection& connection) {
  const TagStatsState state = read_tag_stats_state(connection);
  return {missing(kTotalsTables, state.tables_present),
          missing(kTotalsTriggers, state.triggers_present)};
}

std::uint64_t TotalsFindings::total() const noexcept {
  std::uint64_t sum = add_saturating(closure, patient_rows);
  sum = add_saturating(sum, node_totals);
  return add_saturating(sum, patients_total ? 1 : 0);
}

}  // namespace keldrin::db::tag_stats_fill
