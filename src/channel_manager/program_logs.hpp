// Log entries and their senders: the frame format, the advance of a program's stored position,
// the batch sender of the log tailer and the single-line sender of the deployment banner.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "channel_manager/manager.hpp"
#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::channel_manager {

inline constexpr std::string_view program_logs_target = "tamberg::parts::cc::program_logs";

// {"payload": base64 of {"body":..,"createdAt":..}}; createdAt is the time in nanoseconds since
// the epoch, null when that does not fit in 64 bits (or the timestamp does not parse, which
// callers rule out).
boost::json::object create_payload(std::string_view body, std::string_view timestamp);
// The frame text of that entry: its compact JSON.
std::string entry_frame(std::string_view body, std::string_view timestamp);

// Stores the timestamp minus 60 seconds as the program's position and lifts its freeze mark. An
// unparsable timestamp stores nothing.
core::Task<void> update_log_position(std::string program_id, std::string timestamp);

// Entries not yet sent, in order: (frame, body). The body is only used in the log lines.
using LogBatch = std::vector<std::pair<std::string, std::string>>;

// Sends the batch on the program's channel if it has one, logs the outcome per entry, then
// pauses. The batch is read, not consumed; it must outlive the call.
core::Task<void> send_batch_logs(SharedChannelManager channel_manager, std::string program_id, const LogBatch& batch);

// Sends one log line ("{RFC 3339 time} {body}") as one entry. No channel for the program, or a
// line that is not a log line: success, nothing sent. A failure carries the ChannelProviderErr,
// with its debug form as the message (what "{:?}" of the error shows).
core::Task<core::Status> send_log(SharedChannelManager channel_manager, std::string program_id, std::string log);

}  // namespace tamberg::channel_manager
