// The last stage of every deployment: the new container's settings, its creation and start, the
// deployment banner on the program's log channel, and the build reported done.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/docker/docker_client.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view container_target = "tamberg::parts::deploy::container";

// Host network, privileged, restarted always; `Binds` only when given.
net::docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds);

// The four vkn.app.* labels the home screen reads; "none" for an absent URL or icon.
std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest);

// "2024-01-02T03:04:05.123+00:00": UTC, with 0, 3, 6 or 9 fraction digits, the fewest that show
// every non-zero digit.
std::string banner_time(std::chrono::system_clock::time_point t);
std::string deployment_banner(std::chrono::system_clock::time_point t, std::string_view build_id);

}  // namespace tamberg::parts::deploy
