// Container logs to the cloud: the log entry's frame format, the advance of a program's stored
// position, the batch sender of the log tailer and the single-line sender of the deployment
// banner; the agent's tailer per program (entries on the program's log channel, positions in the
// position files, the engine on its default socket) and the program-logs supervisor that runs
// them while online.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/log_tailer.hpp"
#include "parts/cc/logs_supervisor.hpp"

namespace tamberg::parts::cc {

// {"payload": base64 of {"body":..,"createdAt":..}}; createdAt is the time in nanoseconds since
// the epoch, null when that does not fit in 64 bits (or the timestamp does not parse, which
// callers rule out).
boost::json::object create_payload(std::string_view body, std::string_view timestamp);
// The frame text of that entry: its compact JSON.
std::string entry_frame(std::string_view body, std::string_view timestamp);

// Stores the timestamp minus 60 seconds as the program's position, or `not_before` (microseconds)
// when that is later, and lifts its freeze mark. An unparsable timestamp stores nothing.
core::Task<void> update_log_position(std::string program_id, std::string timestamp,
                                     std::optional<std::int64_t> not_before = std::nullopt);

// Sends the batch on the program's channel if it has one, logs the outcome per entry, then
// pauses. The batch is read, not consumed; it must outlive the call. True when it was written.
core::Task<bool> send_batch_logs(SharedChannelManager channel_manager, std::string program_id, const LogBatch& batch);

// Sends one log line ("{RFC 3339 time} {body}") as one entry. No channel for the program, or a
// line that is not a log line: success, nothing sent. A failure carries the ChannelProviderErr,
// with its debug form as the message (what "{:?}" of the error shows).
core::Task<core::Status> send_log(SharedChannelManager channel_manager, std::string program_id, std::string log);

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
