// Program overview: the state report to the cloud, on request and every few seconds while online.
// One report lists the local containers, fetches the device's programs and posts the two joined
// by program id.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker.hpp"

namespace tamberg::parts::cc {

inline constexpr std::string_view program_state_target = "tamberg::parts::cc::program_state";
inline constexpr std::chrono::seconds program_state_interval{5};
// The report's requests have no limit of their own; the reporter's next tick waits for a running
// report, so one hung request must not stop reporting for good.
inline constexpr std::chrono::seconds program_state_request_timeout{30};
inline constexpr std::string_view not_deployed = "not-deployed";

struct ProgramOverview {
    std::string id;
    std::string name;
    std::string state;
    std::optional<std::int64_t> created_at;
};

struct ProgramOverviewResponse {
    std::vector<ProgramOverview> programs;
    // {"programs":[{"id":..,"name":..,"state":..,"createdAt":..|null}]}, compact, keys in this order.
    std::string to_json() const;
};

// The device's programs in the cloud's order, each with its container's state and creation time,
// or "not-deployed" and no time when no container carries its id as name.
ProgramOverviewResponse build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                               const std::map<std::string, deploy::ProgramStatus>& containers);

// What a report talks to. Production uses the defaults; tests point them at fakes and shorten the
// interval.
struct ProgramStateSettings {
    std::function<api::AgentApi()> make_api = [] { return api::AgentApi::create_default(); };
    std::function<net::docker::DockerClient()> make_docker = [] { return net::docker::DockerClient::from_local_defaults(); };
    std::chrono::milliseconds request_timeout = program_state_request_timeout;
    std::chrono::steady_clock::duration interval = program_state_interval;
};

// The reporter task's body, spawned last by CommandControl::initialize: a report on every tick
// while online. Never returns.
core::Task<void> send_program_state_to_cloud(SharedConnectionMode mode, ProgramStateSettings settings = {});
// One report; the dispatcher awaits it before acknowledging "request:program-overview".
core::Task<void> handle_request_program_overview_message(ProgramStateSettings settings = {});

// One report; every failure ends in a log line or silently, nothing is returned.
core::Task<void> send_local_program_state_to_cloud(const ProgramStateSettings& settings);
// Posts the report; a refusal is logged, a transport failure only returned.
core::Task<core::Status> push_local_programs_state_to_cloud(ProgramOverviewResponse overview,
                                                            const ProgramStateSettings& settings);

}  // namespace tamberg::parts::cc
