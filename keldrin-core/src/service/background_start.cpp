#include "keldrin/core/service/background_start.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "keldrin/core/jobs/job_runner.hpp"
#include "keldrin/core/jobs/job_system.hpp"
#include "keldrin/core/service/backfills.hpp"
#include "keldrin/core/service/local_service.hpp"
#include "keldrin/core/taxonomy/tag_stats_upkeep.hpp"
#include "keldrin/core/util/shutdown_signal.hpp"

namespace keldrin::service {

struct BackgroundWork::State {
  jobs::JobRunnerHandle runner;
  // The tag totals task watches one signal: set by stop_and_join, or forwarded from the
  // process-wide signal by the bridge.
  util::ShutdownSignal totals_stop;
  std::thread totals;
  std::thread bridge;
  std::unique_ptr<BackfillTasks> backfills;
  bool stopped = false;
};

BackgroundWork::BackgroundWork(std::unique_ptr<State> state) : state_(std::move(state)) {}

BackgroundWork::~BackgroundWork() { stop_and_join(); }

std::size_t BackgroundWork::runner_task_count() const {
  return state_->runner.task_count() + (state_->totals.joinable() ? 1 : 0);
}

void BackgroundWork::stop_and_join() {
  if (state_->stopped) return;
  state_->stopped = true;
  state_->totals_stop.request_stop();
  if (state_->backfills) state_->backfills->stop_and_join();
  state_->runner.join();
  if (state_->totals.joinable()) state_->totals.join();
  if (state_->bridge.joinable()) state_->bridge.join();
}

std::unique_ptr<BackgroundWork> spawn_backfill_tasks(
    const std::shared_ptr<const LocalService>& service, unsigned workers,
    std::chrono::milliseconds interval, const util::ShutdownSignal& stop) {
  // A shorter first wait would start the upkeep while the program is still opening its
  // windows.
  interval = std::max<std::chrono::milliseconds>(interval, std::chrono::seconds(1));
  auto state = std::make_unique<BackgroundWork::State>();
  service->register_job_handlers();
  // The pool of the desktop's own run, with the recovery of what an earlier run left; the
  // operations' on-demand start finds it alive and starts no second one.
  state->runner = jobs::run_job_runner(service->jobs(), workers, true);
  state->totals = db::tag_stats_fill::spawn(db::tag_stats_fill::task_config(interval),
                                            service->pool_ptr(), state->totals_stop);
  state->bridge = std::thread([process = &stop, own = &state->totals_stop] {
    // Wakes each second to see either signal; the process signal stops the totals task too.
    while (!own->wait_for(std::chrono::seconds(1))) {
      if (process->stop_requested()) {
        own->request_stop();
        return;
      }
    }
  });
  BackfillTimings timings;
  timings.start_delay = interval;
  state->backfills = BackfillTasks::start(service, timings, stop);
  return std::make_unique<BackgroundWork>(std::move(state));
}

}  // namespace keldrin::service
