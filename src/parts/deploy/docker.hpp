// The agent's handle on the local Docker Engine.
#pragma once

#include <string_view>

#include "core/async.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view docker_target = "tamberg::parts::deploy::docker";

class DockerManager {
public:
    DockerManager(net::docker::DockerClient client, cc::SharedLogsUpToDate logs_up_to_date)
        : client_(std::move(client)), logs_up_to_date_(std::move(logs_up_to_date)) {}

    // Called once at start-up beside the command-and-control start; sends nothing to the engine.
    core::Task<net::docker::DockerResult<void>> prewarm_local_docker_cache();

private:
    net::docker::DockerClient client_;
    cc::SharedLogsUpToDate logs_up_to_date_;
};

}  // namespace tamberg::parts::deploy
