#include "keldrin/core/service/local_service.hpp"

#include <sys/stat.h>
#include <chrono>
#include <thread>

#include <utility>

#include "keldrin/core/app_error.hpp"
#include "keldrin/core/auth/role_policy.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/jobs/signals.hpp"
#include "keldrin/core/storage/file_envelope.hpp"
#include "keldrin/core/storage/file_key.hpp"
#include "keldrin/core/util/keyed_mutex.hpp"
#include "template_store.hpp"

namespace keldrin::service {

std::shared_ptr<LocalService> LocalService::create(std::shared_ptr<db::Pool> pool,
                                                   std::filesystem::path data_root,
                                                   LocalServiceOptions options) {
  return std::shared_ptr<LocalService>(
      new LocalService(std::move(pool), std::move(data_root), std::move(options)));
}

LocalService::LocalService(std::shared_ptr<db::Pool> pool, std::filesystem::path data_root,
                           LocalServiceOptions options)
    : pool_(std::move(pool)),
      data_root_(std::move(data_root)),
      image_locks_(std::make_shared<util::KeyedMutex>()),
      file_keys_(std::move(options.file_keys)),
      role_policy_(std::make_shared<auth::RolePolicy>(auth::new_role_policy_cache())),
      clock_(std::move(options.clock)),
      template_state_(std::make_shared<TemplateServiceState>()) {
  jobs::JobSystemOptions job_options;
  job_options.data_dir = data_root_;
  job_options.clock = clock_;
  // Jobs and image edits of one document take the same stripe, so a thumbnail job never
  // writes over an edit in progress.
  job_options.lock_key = [locks = image_locks_](std::string_view key) -> std::shared_ptr<void> {
    return std::make_shared<util::KeyedMutexGuard>(util::KeyedMutex::lock(locks, key));
  };
  job_options.file_keys = file_keys_;
  jobs_ = jobs::JobSystem::create(pool_, std::move(job_options));
  runner_stop_ = std::make_shared<jobs::StopSignal>();
}

LocalService::~LocalService() {
  runner_stop_->set();
  // The on-demand workers are detached; wait (bounded) until the ones this service started
  // have let go of the job system, so none runs on into a vault that is being closed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (jobs_->runner_count.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

const storage::FileKeySet* LocalService::require_file_keys() const {
  if (file_keys_) return file_keys_.get();
  // Checked on every call rather than once: a key created after start-up (the at-rest
  // migration) must stop clear reads and writes at once.
  struct stat info {};
  if (::lstat(storage::file_key_path(data_root_).c_str(), &info) == 0) {
    throw AppError::crypto(kFileKeyNotLoadedMessage);
  }
  return nullptr;
}

}  // namespace keldrin::service
