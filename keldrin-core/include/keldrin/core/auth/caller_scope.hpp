#pragma once
// The reach of one caller: unrestricted (the caller's role holds view_all_patients), or the
// access groups of the caller's user. A patient is reachable when it shares at least one
// group with the caller; an empty set of groups reaches no patient.

#include <string>
#include <vector>

namespace keldrin::auth {

class CallerScope {
 public:
  static CallerScope unrestricted() { return CallerScope(true, {}); }
  // Sorts the ids in ascending byte order and keeps each once.
  static CallerScope of_groups(std::vector<std::string> group_ids);

  bool is_unrestricted() const noexcept { return unrestricted_; }
  // Sorted, each id once; empty for an unrestricted caller.
  const std::vector<std::string>& group_ids() const noexcept { return group_ids_; }
  // A restricted caller without any group.
  bool reaches_no_patient() const noexcept { return !unrestricted_ && group_ids_.empty(); }

  bool operator==(const CallerScope&) const = default;

 private:
  CallerScope(bool unrestricted, std::vector<std::string> group_ids)
      : unrestricted_(unrestricted), group_ids_(std::move(group_ids)) {}
  bool unrestricted_;
  std::vector<std::string> group_ids_;
};

}  // namespace keldrin::auth
