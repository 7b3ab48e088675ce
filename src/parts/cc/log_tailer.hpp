// The container log tailer: follows one program's container log on the engine, resumes from the
// program's stored position, turns each new line into a log entry, advances the position and
// sends the entries in batches over the program's log channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/program_logs_steps.hpp"

namespace tamberg::parts::cc {

// The tailer logs as part of the program logs.
inline constexpr std::string_view program_logs_target = "tamberg::parts::cc::program_logs";

// Entries not yet sent, in order: (frame, body). The body is only used in the log lines.
using LogBatch = std::vector<std::pair<std::string, std::string>>;

// What a tailer does besides following the engine and reading the stored position. Production
// binds the entry format, the position advance and the program's log channel; tests record.
struct TailerIo {
    // The frame text of one entry.
    std::function<std::string(std::string_view body, std::string_view timestamp)> make_entry;
    // Stores the line's time minus 60 s as the program's position, but never less than
    // `not_before` (microseconds), when given.
    std::function<core::Task<void>(std::string program_id, std::string timestamp,
                                   std::optional<std::int64_t> not_before)>
        advance_position;
    // Sends the batch (the caller empties it afterwards, whatever happened); true when it was
    // written to the program's channel.
    std::function<core::Task<bool>(std::string program_id, const LogBatch& batch)> send_batch;
};

struct TailerSettings {
    // Tests follow another engine; the agent always uses the default.
    std::string docker_socket{tailer_docker_socket};
    TailerTimings timings;
};

// Ends when the engine does not know the container at the start; otherwise runs until cancelled
// (a container that does not run yet is waited for).
core::Task<void> tail_logs(std::string program_id, TailerIo io, TailerSettings settings);

// The supervisor's stop signal as one holder sees it: a receiving side of the watch that one send
// reaches every tailer through. The sender counts the sides still held (a stop sends only then).
struct ShutdownReceiver {
    core::Watch<bool>::Receiver watch;
};

// Runs tail_logs until the shutdown watch changes (or its sender is gone).
core::Task<void> program_log_task(std::string program_id, ShutdownReceiver shutdown, TailerIo io,
                                  TailerSettings settings);

}  // namespace tamberg::parts::cc
