// The last stage of every deployment: the new container's settings, its creation and start, the
// deployment banner on the program's log channel, and the build reported done.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view container_target = "tamberg::parts::deploy::container";

// The cloud calls of a deployment go through an AgentApi made afresh for each call (a new HTTP
// client and configuration); tests make theirs point at a local cloud.
using AgentApiFactory = std::function<api::AgentApi()>;
AgentApiFactory default_agent_api_factory();

// Host network, privileged, restarted always; `Binds` only when given.
net::docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds);

// The four vkn.app.* labels the home screen reads; "none" for an absent URL or icon.
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest);

// "2024-01-02T03:04:05.123+00:00": UTC, with 0, 3, 6 or 9 fraction digits, the fewest that show
// every non-zero digit.
std::string banner_time(std::chrono::system_clock::time_point t);
std::string deployment_banner(std::chrono::system_clock::time_point t, std::string_view build_id);

// Creates the container under the program id, starts it, sends the banner (a detached task),
// waits 3 seconds, clears `logs_up_to_date`, sends "Done." and marks the build completed. A
// failed creation or start ends with an error log only.
core::Task<void> create_and_start_container(net::docker::DockerClient client, manifest::DeploymentManifest manifest,
                                            std::string image, std::optional<std::vector<std::string>> command,
                                            net::docker::HostConfig host_config,
                                            std::map<std::string, std::string> labels,
                                            cc::SharedChannelManager channel_manager,
                                            cc::SharedLogsUpToDate logs_up_to_date,
                                            AgentApiFactory agent_api = default_agent_api_factory());

// Sends the banner once on the program's log channel; a failure is logged at debug level.
core::Task<void> send_deployment_banner(std::string program_id, std::string line, cc::SharedChannelManager channel_manager);

}  // namespace tamberg::parts::deploy
