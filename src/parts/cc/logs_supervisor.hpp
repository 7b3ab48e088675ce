// The program-logs supervisor: while the agent is online it keeps one logs task running, which
// starts a tailer for every device program that has a container; a cleared logs_up_to_date
// restarts the task (and so the set of tailers), autonomous mode stops it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/log_tailer.hpp"

namespace tamberg::parts::cc {

// What the logs task asks and starts. The agent's settings ask the cloud with a fresh AgentApi
// and the local engine, and start program_log_task.
struct ProgramLogsSettings {
    // The device programs; nothing when they cannot be fetched.
    std::function<core::Task<std::optional<std::vector<api::DeviceProgram>>>()> fetch_device_programs;
    // A fetch that takes longer counts as failed: while it hangs, the supervisor could not stop
    // or restart the tailing.
    std::chrono::milliseconds fetch_timeout{std::chrono::seconds(30)};
    // The names of the engine's containers; nothing when the engine cannot list them.
    std::function<core::Task<std::optional<std::set<std::string>>>()> container_names;
    // After a failed listing or fetch: the first pause before the next try, doubled at each
    // failure up to the last.
    std::chrono::milliseconds retry_pause{std::chrono::seconds(5)};
    std::chrono::milliseconds retry_pause_max{std::chrono::seconds(60)};
    // Starts one tailer, detached, holding its own receiving side of the shutdown watch.
    std::function<void(const core::asio::any_io_executor&, std::string program_id, ShutdownReceiver shutdown)>
        start_tailer;
};

// The logs task: lists the containers and fetches the device programs, each again after a pause
// until it has them, starts the tailers, then waits for the shutdown signal. The signal ends it
// wherever it waits.
core::Task<void> start_program_logs(ShutdownReceiver shutdown, ProgramLogsSettings settings);

struct SupervisorSettings {
    // The body of each logs task.
    std::function<core::Task<void>(ShutdownReceiver shutdown)> logs_task;
};

// Never returns.
core::Task<void> send_program_logs(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date,
                                   SupervisorSettings settings);

}  // namespace tamberg::parts::cc
