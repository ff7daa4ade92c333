#pragma once
// The live role policy of one process: the permission set of every role, the lock that
// serialises reloads of the role catalog, the flag of a failed reload, and the cache of
// resolved access-group scopes with its epoch. Every permission check is answered from
// here without touching the database; the catalog is read only by a reload.
//
// A RolePolicy is a handle: copies share one state, so the local service, the desktop
// state and the host server that each hold a copy all see the same roles.
//
// Thread safety: every operation may be called from any thread. The role map admits many
// readers or one writer; the scope cache has a mutex of its own; the two are never held
// together. Checks take the read side for one lookup and allocate nothing.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keldrin/core/auth/caller_scope.hpp"
#include "keldrin/core/auth/permission.hpp"

namespace keldrin::auth {

// Hash for lookups by std::string_view without building a std::string.
struct RoleIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

class RolePolicy {
  struct State;

 public:
  // Role id (exact, case-sensitive text) to the permissions stored for the role.
  using RoleMap = std::unordered_map<std::string, PermissionSet, RoleIdHash, std::equal_to<>>;

  struct ScopeKey {
    std::string user_id;
    std::string role_id;
  };
  struct ScopeKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      if (std::string_view(a.user_id) != std::string_view(b.user_id)) {
        return std::string_view(a.user_id) < std::string_view(b.user_id);
      }
      return std::string_view(a.role_id) < std::string_view(b.role_id);
    }
  };
  struct ScopeKeyView {
    std::string_view user_id;
    std::string_view role_id;
  };
  struct ScopeEntry {
    std::uint64_t epoch = 0;             // the epoch the ids were read under
    std::vector<std::string> group_ids;  // ascending, each once
  };
  using ScopeCache = std::map<ScopeKey, ScopeEntry, ScopeKeyLess>;

  // Exclusive access to the role map, for a reload.
  class RolesWriteGuard {
   public:
    RoleMap& roles() noexcept { return *roles_; }

   private:
    friend class RolePolicy;
    explicit RolesWriteGuard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // keeps the locked state alive
    std::unique_lock<std::shared_mutex> lock_;
    RoleMap* roles_;
  };

  // Exclusive access to the scope cache.
  class ScopeCacheGuard {
   public:
    ScopeCache& entries() noexcept { return *cache_; }
    // The entry for (user, role), or nullptr.
    const ScopeEntry* find(std::string_view user_id, std::string_view role_id) const;
    // Stores (replacing) the ids read under `epoch`.
    void store(std::string_view user_id, std::string_view role_id, std::uint64_t epoch,
               std::vector<std::string> group_ids);

   private:
    friend class RolePolicy;
    explicit ScopeCacheGuard(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;  // keeps the locked state alive
    std::unique_lock<std::mutex> lock_;
    ScopeCache* cache_;
  };

  // Holds the reload lock; reloads are granted it in the order they asked for it.
  class ReloadGuard {
   public:
    ReloadGuard(ReloadGuard&& other) noexcept;
    ReloadGuard& operator=(ReloadGuard&&) = delete;
    ReloadGuard(const ReloadGuard&) = delete;
    ~ReloadGuard();

   private:
    friend class RolePolicy;
    explicit ReloadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A new, empty policy: no roles, reload lock free, not denying, empty cache, epoch 0.
  RolePolicy();

  // Stores `permissions` for the role (replacing any set stored before), then moves the
  // scope epoch on and empties the scope cache. Never fails.
  void set_role_permissions(std::string_view role_id, PermissionSet permissions);
  // The same from key texts; texts that are not exactly a permission key are skipped.
  void set_role_permissions(std::string_view role_id, std::span<const std::string> keys);

  // A copy of the role's effective set: the stored set, without manage_access_groups unless
  // the role id is exactly "admin". nullopt for a role the policy does not hold.
  std::optional<PermissionSet> role_policy_read_guard(std::string_view role_id) const noexcept;

  RolesWriteGuard lock_roles_for_write();
  ReloadGuard lock_reload();
  // Reloads that took a ticket and have not released the lock: the holder and those queued
  // behind it. May be out of date at once; tests use it to know a reload has queued.
  std::uint64_t reload_queue_length() const;

  // The last reload failed and the role map was emptied.
  bool is_denying() const noexcept;
  void set_denying(bool denying) noexcept;

  std::uint64_t current_scope_epoch() const noexcept;
  ScopeCacheGuard lock_scope_cache() const;
  // Moves the epoch on first, then empties the cache: a scope computed before this call
  // and stored after it carries the old epoch and is never served.
  void invalidate_access_scopes();

  // True when both handles share one state.
  bool shares_state_with(const RolePolicy& other) const noexcept { return state_ == other.state_; }

 private:
  std::shared_ptr<State> state_;
};

// The named form of RolePolicy(): one fresh policy.
RolePolicy new_role_policy_cache();

// The role is held and its set holds the permission; manage_access_groups only for "admin".
bool role_has_permission(const RolePolicy& policy, std::string_view role_id,
                         Permission permission) noexcept;
// The keys of the role's effective set in ascending byte order; empty for an unknown role.
std::vector<std::string> role_permissions_snapshot(const RolePolicy& policy,
                                                   std::string_view role_id);
// false for an unknown acting role; true for an unknown target role; else whether the
// target's effective set is within the acting role's effective set.
bool role_holds_all_permissions_of(const RolePolicy& policy, std::string_view acting_role_id,
                                   std::string_view target_role_id) noexcept;
// The role lacks view_all_patients (an unknown role is restricted).
bool is_restricted_to_access_groups(const RolePolicy& policy, std::string_view role_id) noexcept;

// The reach of a signed-in caller: unrestricted when the role holds view_all_patients,
// else the group ids cached for (user, role) while their epoch is current, else the ids
// `read_group_ids` answers (called without any lock held), stored under the epoch read
// before the call. Errors of `read_group_ids` pass through and nothing is stored.
CallerScope resolve_access_scope(const RolePolicy& policy, std::string_view user_id,
                                 std::string_view role_id,
                                 const std::function<std::vector<std::string>()>& read_group_ids);

}  // namespace keldrin::auth
