// The command-and-control root: starts the online check, the log-channel manager, the link and
// the background tasks that follow the connection mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/async.hpp"
#include "core/result.hpp"
#include "core/task.hpp"
#include "parts/agent_state.hpp"
#include "parts/api/api.hpp"
#include "parts/cc/authenticate.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/config.hpp"

namespace tamberg::parts::cc {

struct CommandControlSettings {
    OnlineCheckSettings online_check;
    LinkSettings link;
};

// Creates the log-channel manager around the cloud's grants (from a freshly read configuration)
// and starts its initialisation in `tasks`, which logs the outcome; returns at once with the
// manager the other tasks share. Its tasks run in `tasks`.
SharedChannelManager set_up_channel_manager(SharedLogsUpToDate logs_up_to_date, core::TaskGroup& tasks);

class CommandControl {
public:
    // Reads the configuration file twice (missing or malformed: fatal here).
    static CommandControl create();
    // Settings without an authenticator get the cloud's.
    CommandControl(api::AgentApi api, config::AgentConfig config, CommandControlSettings settings = {});

    // Starts every task of the subsystem in `tasks` and returns once they are spawned; always succeeds.
    core::Task<core::Status> initialize(AgentState state, core::TaskGroup& tasks) const;

private:
    // Kept for the life of the process; the tasks build their own.
    api::AgentApi api_;
    config::AgentConfig config_;
    CommandControlSettings settings_;
};

}  // namespace tamberg::parts::cc
