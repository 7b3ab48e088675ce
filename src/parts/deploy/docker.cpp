#include "parts/deploy/docker.hpp"

#include <chrono>
#include <functional>

#include "core/log.hpp"
#include "parts/deploy/log_positions.hpp"

namespace tamberg::parts::deploy {

namespace log = core::log;
using namespace std::chrono_literals;

namespace {

std::string_view without_leading_slashes(std::string_view name) {
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    return name;
}

// The engine's answer to a start of a running container or a stop of a stopped one.
bool is_not_modified(const core::Error& e) { return e.kind() == core::ErrorKind::Server && e.status() == 304; }

}  // namespace

std::string_view to_string(ContainerLifecycleOutcome outcome) {
    switch (outcome) {
        case ContainerLifecycleOutcome::Started: return "Started";
        case ContainerLifecycleOutcome::Stopped: return "Stopped";
        case ContainerLifecycleOutcome::AlreadyRunning: return "AlreadyRunning";
        case ContainerLifecycleOutcome::AlreadyStopped: return "AlreadyStopped";
        case ContainerLifecycleOutcome::NotFound: break;
    }
    return "NotFound";
}

core::Task<core::Result<std::map<std::string, ProgramStatus>>> DockerManager::list_containers() {
    auto listed = co_await client_.list_containers(true);
    if (!listed) co_return std::move(listed).error();
    std::map<std::string, ProgramStatus> out;
    for (auto& entry : *listed) {
        // A container without a name cannot be a program's: it is left out rather than filed
        // under "" or failing the whole list for the others.
        if (!entry.names || entry.names->empty()) continue;
        std::string name(without_leading_slashes(entry.names->front()));
        if (out.contains(name)) continue;
        out.emplace(name, ProgramStatus{entry.created, name, entry.state.value_or("")});
    }
    co_return out;
}

core::Task<core::Result<std::optional<net::docker::ContainerSummary>>> DockerManager::find_container_by_name(
    std::string name) {
    auto listed = co_await client_.list_containers(true);
    if (!listed) co_return std::move(listed).error();
    const std::string wanted = "/" + name;
    for (auto& entry : *listed) {
        if (!entry.names) continue;
        for (const auto& n : *entry.names)
            if (n == wanted) co_return std::optional<net::docker::ContainerSummary>(std::move(entry));
    }
    co_return std::optional<net::docker::ContainerSummary>();
}

core::Task<core::Result<ContainerLifecycleOutcome>> DockerManager::start_container(std::string name) {
    auto found = co_await find_container_by_name(name);
    if (!found) co_return std::move(found).error();
    if (!*found) {
        log::info(docker_target, "No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    if ((*found)->state == "running") {
        log::info(docker_target, "Container with name {} is already running.", name);
        co_return ContainerLifecycleOutcome::AlreadyRunning;
    }
    // Written false and held until the start position is stored: whoever acts on the clearing (the
    // logs supervisor, restarting the tailers) sees it only once the container runs and its start
    // is stored, so no new tailer finds it not running yet or opens its log from an older place.
    auto cleared = co_await logs_up_to_date_->lock();
    *cleared = false;
    log::info(docker_target, "Container with name {} exists, starting.", name);
    auto started = co_await client_.start_container(name);
    // 304: it was running after all (it started between the list and the start). Its start position
    // stays: storing "now" would drop the lines it has written since.
    if (!started && is_not_modified(started.error())) {
        log::info(docker_target, "Container with name {} is already running.", name);
        co_return ContainerLifecycleOutcome::AlreadyRunning;
    }
    if (!started) {
        log::error(docker_target, "Failed to start container {}: {}", name, net::docker::display(started.error()));
        co_return std::move(started).error();
    }
    // The tailer sends nothing older than the start.
    const auto position = position_text(std::chrono::system_clock::now());
    // Arguments named before the co_await: g++ 12 destroys a temporary argument of it twice.
    std::function<bool(LogPositions&)> change = [&](LogPositions& positions) {
        positions.set_position(name, LogPositionData{position});
        return true;
    };
    auto saved = co_await LogPositions::update(name, std::move(change));
    if (!saved) log::debug(docker_target, "Error saving log positions for program {}: {}", name, saved.error().message);
    log::info(docker_target, "Successfully started container {}.", name);
    co_return ContainerLifecycleOutcome::Started;
}

core::Task<core::Result<ContainerLifecycleOutcome>> DockerManager::stop_container(std::string name) {
    auto found = co_await find_container_by_name(name);
    if (!found) co_return std::move(found).error();
    if (!*found) {
        log::info(docker_target, "No container with name {} found.", name);
        co_return ContainerLifecycleOutcome::NotFound;
    }
    const auto& state = (*found)->state;
    if (state == "created" || state == "exited" || state == "dead") {
        log::info(docker_target, "Container with name {} is already stopped.", name);
        co_return ContainerLifecycleOutcome::AlreadyStopped;
    }
    co_await logs_up_to_date_->set(false);
    log::info(docker_target, "Container with name {} exists, stopping.", name);
    auto stopped = co_await client_.stop_container(name);
    // 304: it had stopped already (it exited between the list and the stop).
    if (!stopped && is_not_modified(stopped.error())) {
        log::info(docker_target, "Container with name {} is already stopped.", name);
        co_return ContainerLifecycleOutcome::AlreadyStopped;
    }
    if (!stopped) {
        log::error(docker_target, "Failed to stop container {}: {}", name, net::docker::display(stopped.error()));
        co_return std::move(stopped).error();
    }
    log::info(docker_target, "Successfully stopped container {}.", name);
    co_return ContainerLifecycleOutcome::Stopped;
}

core::Task<core::Result<void>> DockerManager::remove_container(std::string name) {
    log::info(docker_target, "Attempting to remove container {}.", name);
    auto found = co_await find_container_by_name(name);
    if (!found) co_return std::move(found).error();
    if (!*found) {
        log::info(docker_target, "No container with name {} found.", name);
        co_return core::Unit{};
    }
    log::info(docker_target, "Container with name {} exists, starting removal.", name);
    co_await logs_up_to_date_->set(false);
    log::info(docker_target, "Mandatory sleep of 8 seconds");
    co_await core::sleep(8s);
    const net::docker::RemoveOptions options(false, true, false);
    auto removed = co_await client_.remove_container(name, options);
    if (!removed) {
        log::error(docker_target, "Failed to remove container {}: {}", name, net::docker::display(removed.error()));
        co_return std::move(removed).error();
    }
    log::info(docker_target, "Successfully removed container {}.", name);
    co_return core::Unit{};
}

core::Task<core::Result<void>> DockerManager::pull(std::string reference,
                                                   std::optional<RegistryCredentials> credentials) {
    log::info(docker_target, "Attempting to pull image: {}", reference);
    auto pulled = co_await client_.create_image(reference, std::move(credentials));
    if (pulled) {
        log::info(docker_target, "Successfully pulled image: {}", reference);
        co_return core::Unit{};
    }
    const auto& e = pulled.error();
    switch (e.kind()) {
        case core::ErrorKind::Server:
            log::error(docker_target, "Failed to pull image: {}. Server responded with status code {}: {}", reference,
                       e.status().value_or(0), e.message);
            break;
        // A refusal the engine reports inside a success answer (podman's refused login) fails too.
        case core::ErrorKind::Stream: log::error(docker_target, "Failed to pull image: {}. {}", reference, e.message); break;
        default:
            log::error(docker_target, "Unexpected error while pulling image {}: {}", reference, net::docker::debug(e));
            break;
    }
    co_return std::move(pulled).error();
}

core::Task<core::Result<void>> DockerManager::pull_image(std::string registry_host, std::string image_name,
                                                         std::string username, std::string password) {
    RegistryCredentials credentials;
    credentials.username = std::move(username);
    credentials.password = std::move(password);
    credentials.serveraddress = registry_host;
    std::string reference = registry_host + image_name;
    co_return co_await pull(std::move(reference), std::move(credentials));
}

core::Task<core::Result<void>> DockerManager::pull_image_reference_with_docker_client(std::string image_reference) {
    std::optional<RegistryCredentials> anonymous;
    co_return co_await pull(std::move(image_reference), std::move(anonymous));
}

core::Task<core::Result<void>> DockerManager::prewarm_local_docker_cache() { co_return core::Unit{}; }

}  // namespace tamberg::parts::deploy
