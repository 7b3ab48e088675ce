// One deployment: a "deploy:advise" manifest ends with the program running in a new container,
// with the build reported failed, or (where the cloud cannot be told) with a local log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/container.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view service_target = "tamberg::parts::deploy::service";
inline constexpr std::string_view external_deployment_type = "external-container-image";

// Runs ./init.py unbuffered under the round-robin real-time policy at priority 99.
std::vector<std::string> hard_realtime_command();

// A legacy program id names a directory under the programs base path that is replaced and
// mounted into a privileged container: one plain path component, and not the log-position
// directory that shares the base path.
bool is_usable_program_id(std::string_view id);

class DeploymentService {
public:
    // The engine from the local defaults, the device's paths and the cloud of the build.
    DeploymentService();
    DeploymentService(net::docker::DockerClient client, ZipManager zips, AgentApiFactory agent_api);

    core::Task<void> deploy(const manifest::DeploymentManifest& manifest, cc::SharedChannelManager channel_manager,
                            cc::SharedLogsUpToDate logs_up_to_date) const;
    core::Task<void> deploy_external_container_image(const manifest::DeploymentManifest& manifest,
                                                     cc::SharedChannelManager channel_manager,
                                                     cc::SharedLogsUpToDate logs_up_to_date) const;
    core::Task<void> deploy_user_defined_program(const manifest::DeploymentManifest& manifest, bool hard_realtime,
                                                 cc::SharedChannelManager channel_manager,
                                                 cc::SharedLogsUpToDate logs_up_to_date) const;

private:
    core::Task<void> build_log(std::string build_id, std::string message, bool is_error) const;
    core::Task<void> send_build_log(const std::string& build_id, std::string_view message, bool is_error) const;

    net::docker::DockerClient client_;
    ZipManager zips_;
    AgentApiFactory agent_api_;
};

}  // namespace tamberg::parts::deploy
