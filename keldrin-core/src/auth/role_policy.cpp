#include "keldrin/core/auth/role_policy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>

namespace keldrin::auth {

struct RolePolicy::State {
  mutable std::shared_mutex roles_mutex;
  RoleMap roles;

  // The reload lock is a ticket lock, so reloads run in the order they asked for it and
  // the later of two reloads installs the later catalog.
  std::mutex reload_mutex;
  std::condition_variable reload_turn;
  std::uint64_t next_ticket = 0;
  std::uint64_t now_serving = 0;

  std::atomic<bool> denying{false};

  mutable std::mutex scope_mutex;
  ScopeCache scope_cache;
  std::atomic<std::uint64_t> scope_epoch{0};
};

namespace {

bool is_admin(std::string_view role_id) noexcept { return role_id == kAdminRoleId; }

PermissionSet effective(std::string_view role_id, PermissionSet stored) noexcept {
  if (!is_admin(role_id)) stored.erase(Permission::ManageAccessGroups);
  return stored;
}

}  // namespace

RolePolicy::RolesWriteGuard::RolesWriteGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), lock_(state_->roles_mutex), roles_(&state_->roles) {}

RolePolicy::ScopeCacheGuard::ScopeCacheGuard(std::shared_ptr<State> state)
    : state_(std::move(state)), lock_(state_->scope_mutex), cache_(&state_->scope_cache) {}

const RolePolicy::ScopeEntry* RolePolicy::ScopeCacheGuard::find(std::string_view user_id,
                                                                std::string_view role_id) const {
  const auto it = cache_->find(ScopeKeyView{user_id, role_id});
  return it == cache_->end() ? nullptr : &it->second;
}

void RolePolicy::ScopeCacheGuard::store(std::string_view user_id, std::string_view role_id,
                                        std::uint64_t epoch, std::vector<std::string> group_ids) {
  ScopeEntry entry{epoch, std::move(group_ids)};
  const auto it = cache_->find(ScopeKeyView{user_id, role_id});
  if (it != cache_->end()) {
    it->second = std::move(entry);
  } else {
    cache_->emplace(ScopeKey{std::string(user_id), std::string(role_id)}, std::move(entry));
  }
}

RolePolicy::ReloadGuard::ReloadGuard(ReloadGuard&& other) noexcept
    : state_(std::move(other.state_)) {}

RolePolicy::ReloadGuard::~ReloadGuard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->reload_mutex);
    ++state_->now_serving;
  }
  state_->reload_turn.notify_all();
}

RolePolicy::RolePolicy() : state_(std::make_shared<State>()) {}

RolePolicy new_role_policy_cache() { return RolePolicy(); }

void RolePolicy::set_role_permissions(std::string_view role_id, PermissionSet permissions) {
  {
    std::unique_lock lock(state_->roles_mutex);
    const auto it = state_->roles.find(role_id);
    if (it != state_->roles.end()) {
      it->second = permissions;
    } else {
      state_->roles.emplace(std::string(role_id), permissions);
    }
  }
  // The two locks are never held together: the cache is cleared after the map is released.
  invalidate_access_scopes();
}

void RolePolicy::set_role_permissions(std::string_view role_id, std::span<const std::string> keys) {
  set_role_permissions(role_id, permission_set_from_keys(keys));
}

std::optional<PermissionSet> RolePolicy::role_policy_read_guard(
    std::string_view role_id) const noexcept {
  std::shared_lock lock(state_->roles_mutex);
  const auto it = state_->roles.find(role_id);
  if (it == state_->roles.end()) return std::nullopt;
  return effective(role_id, it->second);
}

RolePolicy::RolesWriteGuard RolePolicy::lock_roles_for_write() { return RolesWriteGuard(state_); }

std::uint64_t RolePolicy::reload_queue_length() const {
  std::lock_guard lock(state_->reload_mutex);
  return state_->next_ticket - state_->now_serving;
}

RolePolicy::ReloadGuard RolePolicy::lock_reload() {
  std::unique_lock lock(state_->reload_mutex);
  const std::uint64_t ticket = state_->next_ticket++;
  state_->reload_turn.wait(lock, [&] { return state_->now_serving == ticket; });
  return ReloadGuard(state_);
}

bool RolePolicy::is_denying() const noexcept {
  return state_->denying.load(std::memory_order_acquire);
}

void RolePolicy::set_denying(bool denying) noexcept {
  state_->denying.store(denying, std::memory_order_release);
}

std::uint64_t RolePolicy::current_scope_epoch() const noexcept {
  return state_->scope_epoch.load(std::memory_order_acquire);
}

RolePolicy::ScopeCacheGuard RolePolicy::lock_scope_cache() const { return ScopeCacheGuard(state_); }

void RolePolicy::invalidate_access_scopes() {
  state_->scope_epoch.fetch_add(1, std::memory_order_acq_rel);
  std::lock_guard lock(state_->scope_mutex);
  state_->scope_cache.clear();
}

bool role_has_permission(const RolePolicy& policy, std::string_view role_id,
                         Permission permission) noexcept {
  // The administrator rule is decided before any lock is taken.
  if (permission == Permission::ManageAccessGroups && !is_admin(role_id)) return false;
  const auto set = policy.role_policy_read_guard(role_id);
  return set && set->contains(permission);
}

std::vector<std::string> role_permissions_snapshot(const RolePolicy& policy,
                                                   std::string_view role_id) {
  const auto set = policy.role_policy_read_guard(role_id);
  return set ? set->keys() : std::vector<std::string>{};
}

bool role_holds_all_permissions_of(const RolePolicy& policy, std::string_view acting_role_id,
                                   std::string_view target_role_id) noexcept {
  const auto acting = policy.role_policy_read_guard(acting_role_id);
  if (!acting) return false;
  const auto target = policy.role_policy_read_guard(target_role_id);
  if (!target) return true;
  return target->is_subset_of(*acting);
}

bool is_restricted_to_access_groups(const RolePolicy& policy, std::string_view role_id) noexcept {
  return !role_has_permission(policy, role_id, Permission::ViewAllPatients);
}

CallerScope CallerScope::of_groups(std::vector<std::string> group_ids) {
  std::sort(group_ids.begin(), group_ids.end());
  group_ids.erase(std::unique(group_ids.begin(), group_ids.end()), group_ids.end());
  return CallerScope(false, std::move(group_ids));
}

CallerScope resolve_access_scope(const RolePolicy& policy, std::string_view user_id,
                                 std::string_view role_id,
                                 const std::function<std::vector<std::string>()>& read_group_ids) {
  if (!is_restricted_to_access_groups(policy, role_id)) return CallerScope::unrestricted();

  // Read before anything else: an invalidation from here on makes what we store stale.
  const std::uint64_t epoch = policy.current_scope_epoch();
  {
    auto cache = policy.lock_scope_cache();
    if (const auto* entry = cache.find(user_id, role_id);
        entry != nullptr && entry->epoch == epoch) {
      return CallerScope::of_groups(entry->group_ids);
    }
  }
  // No lock is held across the database read.
  CallerScope scope = CallerScope::of_groups(read_group_ids());
  policy.lock_scope_cache().store(user_id, role_id, epoch, scope.group_ids());
  return scope;
}

}  // namespace keldrin::auth
