/*
 * Chooses what carries out a read deployment manifest: a runner put in by a test if one is set,
 * else a fresh deployment service. The runner is kept in a mutex-guarded optional, so setting it
 * and reading it may happen on different threads.
 */
#include "parts/cc/deployment_runner.hpp"

#include <mutex>

#include "parts/deploy/service.hpp"

namespace tamberg::parts::cc {

namespace {
std::mutex runner_mutex;
std::optional<DeploymentRunner> test_runner;
}  // namespace

void set_deployment_runner_for_testing(std::optional<DeploymentRunner> runner) {
    std::lock_guard l(runner_mutex);
    test_runner = std::move(runner);
}

core::Task<void> run_deployment(manifest::DeploymentManifest manifest, SharedChannelManager channel_manager,
                                SharedLogsUpToDate logs_up_to_date) {
    std::optional<DeploymentRunner> runner;
    {
        // The runner is copied out under the lock and awaited after the lock is released, so no
        // mutex is held across the suspension. Passing nullopt to the setter brings back the
        // service path.
        std::lock_guard l(runner_mutex);
        runner = test_runner;
    }
    if (runner) {
        co_await (*runner)(std::move(manifest), std::move(channel_manager), std::move(logs_up_to_date));
        co_return;
    }
    // One service per deployment, around an engine client from the local defaults.
    const deploy::DeploymentService service;
    co_await service.deploy(manifest, std::move(channel_manager), std::move(logs_up_to_date));
}

}  // namespace tamberg::parts::cc
