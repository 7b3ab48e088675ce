// The agent's handle on the local Docker Engine for everything but container creation. Each
// program runs in one container named by its program id.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view docker_target = "tamberg::parts::deploy::docker";

using net::docker::RegistryCredentials;

// One container as `list_containers` reports it.
struct ProgramStatus {
    std::optional<std::int64_t> created;  // the engine's creation time, seconds since the epoch
    std::string name;                     // the first name without its leading "/"
    std::string state;                    // "running", "exited", ...; empty when the engine gave none
    bool operator==(const ProgramStatus&) const = default;
};

enum class ContainerLifecycleOutcome { Started, Stopped, AlreadyRunning, AlreadyStopped, NotFound };

std::string_view to_string(ContainerLifecycleOutcome outcome);

class DockerManager {
public:
    DockerManager(net::docker::DockerClient client, cc::SharedLogsUpToDate logs_up_to_date)
        : client_(std::move(client)), logs_up_to_date_(std::move(logs_up_to_date)) {}

    // Every container, running or not, by name; of two with the same first name the engine's
    // first wins. Entries without a name are left out; an entry without a state gets "".
    core::Task<core::Result<std::map<std::string, ProgramStatus>>> list_containers();
    // The first list entry that has "/{name}" among its names.
    core::Task<core::Result<std::optional<net::docker::ContainerSummary>>> find_container_by_name(std::string name);

    // A start also stores the start time as the program's log position. Start, stop and removal
    // clear `logs_up_to_date` before they ask the engine, so the log tailing restarts; a start
    // holds the flag's lock from that write until its position is stored (at most the engine's
    // request time-out), so the restart comes after both.
    core::Task<core::Result<ContainerLifecycleOutcome>> start_container(std::string name);
    core::Task<core::Result<ContainerLifecycleOutcome>> stop_container(std::string name);
    // Waits 8 seconds before the removal of a container that exists.
    core::Task<core::Result<void>> remove_container(std::string name);

    // The legacy deployment's pull of "{registry_host}{image_name}" with the registry's login.
    core::Task<core::Result<void>> pull_image(std::string registry_host, std::string image_name, std::string username,
                                              std::string password);
    // The external deployment's pull: the hand-written authenticated request with credentials
    // (even a record without any field), the anonymous pull through the client without.
    core::Task<core::Result<void>> pull_image_reference(std::string image_reference,
                                                        std::optional<RegistryCredentials> credentials);
    // The anonymous pull of a full image reference.
    core::Task<core::Result<void>> pull_image_reference_with_docker_client(std::string image_reference);

    // Called once at start-up beside the command-and-control start; sends nothing to the engine.
    core::Task<core::Result<void>> prewarm_local_docker_cache();

private:
    core::Task<core::Result<void>> pull(std::string reference, std::optional<RegistryCredentials> credentials);

    net::docker::DockerClient client_;
    cc::SharedLogsUpToDate logs_up_to_date_;
};

}  // namespace tamberg::parts::deploy
