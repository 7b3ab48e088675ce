// The start, stop and remove commands: each reads the program id, which is also the container's
// name, and hands the work to its own DockerManager.
#include "parts/cc/program_control.hpp"

#include "core/log.hpp"
#include "parts/deploy/docker.hpp"

namespace tamberg::parts::cc {

namespace log = core::log;
using deploy::ContainerLifecycleOutcome;
using deploy::DockerManager;

// A message that does not deserialize is logged and dropped before any engine call. Otherwise a
// manager on the local engine defaults starts the container named by the program id, and each
// outcome is logged.
core::Task<void> handle_start_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    auto message = core::json::read_node<StartProgramMessage>(data);
    if (!message) {
        log::error(program_control_target, "Got an advisory to start a program but could not deserialize the request.");
        co_return;
    }
    const auto& id = message->program_id;
    log::info(program_control_target, "Attempting to start program '{}'.", id);
    // The shared logs_up_to_date handle moves into the manager. A start holds the flag while the
    // engine starts the container, which is why the supervisor leaves the flag unread while
    // autonomous.
    DockerManager manager(net::docker::DockerClient::from_local_defaults(), std::move(logs_up_to_date));
    auto outcome = co_await manager.start_container(id);
    // An error means the engine call failed. A missing container is a successful answer, NotFound,
    // and is logged separately below.
    if (!outcome) {
        log::error(program_control_target, "Failed to start program '{}': {}", id, net::docker::display(outcome.error()));
        co_return;
    }
    // Every outcome is listed; the ones only a stop can yield log nothing.
    switch (*outcome) {
        case ContainerLifecycleOutcome::Started: log::info(program_control_target, "Started program '{}'.", id); break;
        case ContainerLifecycleOutcome::AlreadyRunning:
            log::info(program_control_target, "Program '{}' is already running.", id);
            break;
        case ContainerLifecycleOutcome::NotFound:
            log::error(program_control_target, "Cannot start program '{}': container not found.", id);
            break;
        case ContainerLifecycleOutcome::Stopped:
        case ContainerLifecycleOutcome::AlreadyStopped: break;  // a start never yields these
    }
}

// Same flow as the start handler. NotFound is logged as an error, while AlreadyStopped is only
// info.
core::Task<void> handle_stop_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    auto message = core::json::read_node<StopProgramMessage>(data);
    if (!message) {
        log::error(program_control_target, "Got an advisory to stop a program but could not deserialize the request.");
        co_return;
    }
    const auto& id = message->program_id;
    log::info(program_control_target, "Attempting to stop program '{}'.", id);
    DockerManager manager(net::docker::DockerClient::from_local_defaults(), std::move(logs_up_to_date));
    auto outcome = co_await manager.stop_container(id);
    if (!outcome) {
        log::error(program_control_target, "Failed to stop program '{}': {}", id, net::docker::display(outcome.error()));
        co_return;
    }
    switch (*outcome) {
        case ContainerLifecycleOutcome::Stopped: log::info(program_control_target, "Stopped program '{}'.", id); break;
        case ContainerLifecycleOutcome::AlreadyStopped:
            log::info(program_control_target, "Program '{}' is already stopped.", id);
            break;
        case ContainerLifecycleOutcome::NotFound:
            log::error(program_control_target, "Cannot stop program '{}': container not found.", id);
            break;
        case ContainerLifecycleOutcome::Started:
        case ContainerLifecycleOutcome::AlreadyRunning: break;  // a stop never yields these
    }
}

core::Task<void> handle_remove_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date) {
    // A remove request carries the stop message's shape, so the stop reader is reused.
    auto message = core::json::read_node<StopProgramMessage>(data);
    if (!message) {
        log::error(program_control_target,
                   "Got an advisory to remove a docker program but could not deserialize the request.");
        co_return;
    }
    // The handle moves into the manager just as for start and stop. Here no outcome is logged per
    // case.
    DockerManager manager(net::docker::DockerClient::from_local_defaults(), std::move(logs_up_to_date));
    // The manager logs the removal's outcome; the cloud learns it from the next state report.
    (void)co_await manager.remove_container(message->program_id);
}

}  // namespace tamberg::parts::cc
