// Cost of the permission checks that every desktop command and every host request passes.
// Besides time, each benchmark reports `allocs_per_check`: heap allocations per checked
// name, counted by replacing the global allocation functions in this program. The checks
// are meant to allocate nothing and read no database; a figure above 0 is a regression.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "keldrin/core/auth/operation_permissions.hpp"
#include "keldrin/core/auth/permission_policy.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/util/uuid.hpp"

namespace {
// Per thread, so that each benchmark thread counts only its own checks.
thread_local std::uint64_t g_allocations = 0;
}  // namespace

// The replacements below pair malloc with free on purpose; GCC cannot see that they match.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using keldrin::auth::AccessControlMode;
using keldrin::auth::Permission;
using keldrin::auth::PermissionSet;
using keldrin::auth::RolePolicy;

// A clinic's catalog: the five built-in roles and a handful of its own with UUID ids.
struct Catalog {
  RolePolicy policy;
  std::string clinic_role;
  Catalog() {
    policy.set_role_permissions("admin", PermissionSet::all());
    policy.set_role_permissions(
        "remote_viewer", PermissionSet{Permission::ComparisonView, Permission::SearchView,
                                       Permission::ViewAllPatients, Permission::ViewPatientFile,
                                       Permission::ViewPatientList});
    policy.set_role_permissions(
        "front_office",
        PermissionSet{Permission::CreatePatient, Permission::UseAi, Permission::ViewAllPatients,
                      Permission::ViewPatientFile, Permission::ViewPatientList});
    policy.set_role_permissions(
        "dental_assistant",
        PermissionSet{Permission::ImportDocuments, Permission::TagDocuments,
                      Permission::ViewPatientFile, Permission::ViewPatientList});
    policy.set_role_permissions("dentist", PermissionSet::all());
    for (int i = 0; i < 10; ++i) {
      clinic_role = keldrin::util::new_uuid_v4();
      policy.set_role_permissions(
          clinic_role, PermissionSet{Permission::ViewPatientFile, Permission::ViewPatientList,
                                     Permission::SearchView});
    }
  }
};

std::vector<std::string> operation_names() {
  std::vector<std::string> names;
  for (const auto& entry : keldrin::auth::listed_operations()) names.emplace_back(entry.name);
  names.emplace_back("not_an_operation_at_all");
  names.emplace_back("whoami");
  return names;
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  const double checks = static_cast<double>(state.iterations());
  state.counters["allocs_per_check"] =
      benchmark::Counter(checks == 0 ? 0.0 : static_cast<double>(g_allocations - before) / checks,
                         benchmark::Counter::kAvgThreads);
}

void BM_RequiredPermission(benchmark::State& state) {
  const auto names = operation_names();
  std::size_t i = 0;
  const std::uint64_t before = g_allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keldrin::auth::required_permission(names[i]));
    i = (i + 1) % names.size();
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RequiredPermission);

void BM_PermissionAllows(benchmark::State& state) {
  static const Catalog catalog;
  const auto names = operation_names();
  const std::string role = state.range(0) == 0 ? std::string("dentist") : catalog.clinic_role;
  std::size_t i = 0;
  const std::uint64_t before = g_allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keldrin::auth::permission_allows(catalog.policy, role, names[i]));
    i = (i + 1) % names.size();
  }
  report_allocations(state, before);
}
// 0: a built-in role id; 1: a clinic role (UUID id, confined to access groups).
BENCHMARK(BM_PermissionAllows)->Arg(0)->Arg(1)->Threads(1)->Threads(8);

void BM_CheckCommandAccessAllowed(benchmark::State& state) {
  static const Catalog catalog;
  const std::vector<std::string> commands = {"get_patient", "list_documents_page",
                                             "search_patients", "read_document_bytes",
                                             "rename_username"};
  std::size_t i = 0;
  const std::uint64_t before = g_allocations;
  for (auto _ : state) {
    keldrin::auth::check_command_access(AccessControlMode::RoleBased,
                                        std::string_view("remote_viewer"), commands[i],
                                        catalog.policy);
    i = (i + 1) % commands.size();
  }
  report_allocations(state, before);
}
BENCHMARK(BM_CheckCommandAccessAllowed);

void BM_RoleHasPermission(benchmark::State& state) {
  static const Catalog catalog;
  const std::uint64_t before = g_allocations;
  for (auto _ : state) {
    benchmark::DoNotOptimize(keldrin::auth::role_has_permission(catalog.policy, catalog.clinic_role,
                                                                Permission::ViewAllPatients));
  }
  report_allocations(state, before);
}
BENCHMARK(BM_RoleHasPermission)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
