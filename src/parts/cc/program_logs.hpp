// Container logs to the cloud: the agent's tailer per program (entries on the program's log
// channel, positions in the position files, the engine on its default socket) and the
// program-logs supervisor that runs them while online.
#pragma once

#include <string>

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/log_tailer.hpp"
#include "parts/cc/logs_supervisor.hpp"

namespace tamberg::parts::cc {

// Entries as log-channel frames, sent with send_batch_logs; positions advanced with
// update_log_position.
TailerIo channel_tailer_io(SharedChannelManager channel_manager);

core::Task<void> tail_logs(std::string program_id, SharedChannelManager channel_manager);
core::Task<void> program_log_task(std::string program_id, SharedChannelManager channel_manager,
                                  ShutdownReceiver shutdown);

// The device programs from a fresh AgentApi, the containers from the local default engine, one
// program_log_task per program with a container.
ProgramLogsSettings agent_program_logs_settings(SharedChannelManager channel_manager);
core::Task<void> start_program_logs(ShutdownReceiver shutdown, SharedChannelManager channel_manager);

// The supervisor as CommandControl::initialize starts it; never returns.
core::Task<void> send_program_logs(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date,
                                   SharedChannelManager channel_manager);

}  // namespace tamberg::parts::cc
