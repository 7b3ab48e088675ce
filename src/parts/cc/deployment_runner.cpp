// Where "deploy:advise" hands a read manifest.
#include <mutex>

#include "parts/cc/dispatch.hpp"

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
        std::lock_guard l(runner_mutex);
        runner = test_runner;
    }
    if (runner) co_await (*runner)(std::move(manifest), std::move(channel_manager), std::move(logs_up_to_date));
    // The deployment service is wired in here once it is built.
}

}  // namespace tamberg::parts::cc
