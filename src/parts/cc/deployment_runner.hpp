// Where "deploy:advise" hands a read manifest.
#pragma once

#include <functional>
#include <optional>

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::cc {

// Carries out one read deployment. Tests put in a runner of their own to see the manifest.
using DeploymentRunner =
    std::function<core::Task<void>(manifest::DeploymentManifest, SharedChannelManager, SharedLogsUpToDate)>;
core::Task<void> run_deployment(manifest::DeploymentManifest manifest, SharedChannelManager channel_manager,
                                SharedLogsUpToDate logs_up_to_date);
void set_deployment_runner_for_testing(std::optional<DeploymentRunner> runner);

}  // namespace tamberg::parts::cc
