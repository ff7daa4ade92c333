// Argon2 cost of passwords and sign-in: hashing a new password, verifying a stored hash
// (right and wrong candidate cost the same), and whole sign-in refusals for a known
// account with a wrong password against an unknown user name. The two refusals should
// take about the same time: an unknown name is verified against a stand-in hash so that
// timing does not tell which names exist.
//
// Run:   build/bench/auth_argon2_bench

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/password.hpp"
#include "keldrin/core/auth/sign_in.hpp"
#include "keldrin/core/auth/users.hpp"
#include "keldrin/core/db/pool.hpp"
#include "keldrin/core/util/uuid.hpp"
#include "temp_vault.hpp"

namespace {

using namespace keldrin;

void BM_HashPassword(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(auth::hash_password("correct horse battery"));
}
BENCHMARK(BM_HashPassword)->Unit(benchmark::kMillisecond);

void BM_VerifyPassword(benchmark::State& state) {
  const std::string stored = auth::hash_password("correct horse battery");
  const std::string candidate =
      state.range(0) == 1 ? "correct horse battery" : "wrong horse battery";
  for (auto _ : state) benchmark::DoNotOptimize(auth::verify_password(candidate, stored));
  state.SetLabel(state.range(0) == 1 ? "right" : "wrong");
}
BENCHMARK(BM_VerifyPassword)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

struct SignInVault {
  testing::TempVault vault{testing::TempVault::Options{true, 4}};
  SignInVault() {
    db::Connection connection = vault.pool()->acquire();
    auth::insert_user(connection, util::new_uuid_v4(), {"known", "right-password", "dentist"},
                      auth::hash_password("right-password"));
  }
};

SignInVault& shared_vault() {
  static SignInVault vault;
  return vault;
}

// Arg 1: an existing account with a wrong password (the lock is lifted before it would
// engage, outside the timing). Arg 0: a user name that does not exist.
void BM_SignInRefusal(benchmark::State& state) {
  db::Pool& pool = *shared_vault().vault.pool();
  const bool known = state.range(0) == 1;
  const std::optional<std::string> name = known ? "known" : "nobody";
  int attempts = 0;
  for (auto _ : state) {
    try {
      auth::authenticate_user(pool, name, "wrong-password", std::nullopt,
                              auth::SignInMode::local());
    } catch (const AppError&) {
    }
    if (known && ++attempts % 4 == 0) {
      state.PauseTiming();
      db::Connection connection = pool.acquire();
      connection.execute("UPDATE users SET failed_login_attempts = 0, locked_until = NULL");
      state.ResumeTiming();
    }
  }
  state.SetLabel(known ? "known account, wrong password" : "unknown user name");
}
BENCHMARK(BM_SignInRefusal)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
