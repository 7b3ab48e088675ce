// The decisions of the container log tailer and of its supervisor, without I/O, so that each
// can be checked by a table; the coroutines in log_tailer.cpp and logs_supervisor.cpp only
// carry them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/rfc3339.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

// The engine the tailer follows, whatever DOCKER_HOST says.
inline constexpr std::string_view tailer_docker_socket = "/var/run/docker.sock";

// A stored position: a signed 64-bit decimal count of microseconds (one optional "+" or "-", no
// blanks, nothing else). Nothing when the text is not such a number.
std::optional<std::int64_t> parse_position_micros(std::string_view text);

// The whole seconds of a stored position, truncated toward zero; 0 when it does not convert.
std::int64_t position_seconds(std::string_view text);

// How the log is opened: follow both streams with timestamps, from `since` (seconds) on.
net::docker::LogsOptions tail_log_options(std::int64_t since);

// What one open of the log does before the request.
struct OpenPlan {
    bool backtracking = false;      // a position is stored: log the back-tracking line
    std::int64_t seconds = 0;       // the stored position's seconds (for that line)
    std::int64_t since = 0;         // where the engine starts the log
    std::chrono::milliseconds pause{0};
};

struct TailerTimings {
    std::chrono::milliseconds backtrack_pause{6000};
    // After an open that failed before any frame came, with no position stored: without it an
    // engine that refuses the request at once would be asked again in a tight loop.
    std::chrono::milliseconds failed_open_pause{1000};
    // The timer of the main loop and the age of a batch that makes a kept line flush it.
    std::chrono::milliseconds flush_period{1000};
    // After the log ended: how often the container is looked at to learn that it runs again.
    std::chrono::milliseconds drained_check{3000};
};

OpenPlan plan_open(const std::optional<std::string>& stored, bool last_open_failed_at_once,
                   const TailerTimings& timings = {});

// Which lines one open of the log keeps. Without a stored position every line is kept; with one,
// only lines strictly later than it. A stored text that is no number filters nothing, as if
// there were none: filtering everything would silence the program until some other writer
// replaced the position.
class PositionFilter {
public:
    PositionFilter() = default;
    explicit PositionFilter(const std::optional<std::string>& stored);
    bool keep(core::rfc3339::Instant line) const;

private:
    std::optional<core::rfc3339::Instant> after_;
};

// Whether the tailer takes the container for running: the engine says so, and it is not waiting
// in its restart back-off (Docker reports a crash-looping container as running and restarting,
// and answers a follow request with the log so far only).
bool container_runs(const std::optional<net::docker::ContainerState>& state);
// Whether an inspection failed because the engine does not know the container (not because the
// engine could not answer).
bool container_gone(const core::Error& inspection_error);

// A log line split at its first blank into the timestamp and the body (the rest, unchanged);
// nothing when the line has no blank.
std::optional<std::pair<std::string_view, std::string_view>> split_log_line(std::string_view line);

// A batch goes out once it holds more than 99 entries, or when a kept line finds it at least
// one whole flush period old.
inline constexpr std::size_t batch_flush_threshold = 99;
bool flush_after_line(std::size_t batch_size, std::chrono::steady_clock::duration since_last_flush,
                      std::chrono::milliseconds flush_period = std::chrono::seconds(1));

// One tick of the program-logs supervisor. `logs_up_to_date` is only looked at while online
// (the supervisor reads it only then).
enum class SupervisorAction {
    None,
    Start,    // no task recorded: start one and set logs_up_to_date
    Restart,  // stop the recorded task with the refresh texts, then start a new one
    Stop,     // stop the recorded task with the autonomous texts
};
SupervisorAction supervisor_step(ConnectionMode mode, bool logs_up_to_date, bool task_recorded);

// The two texts of one way of stopping the logs task.
struct StopTexts {
    std::string_view signal;
    std::string_view graceful;
};
inline constexpr StopTexts refresh_stop_texts{
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
    "programs",
    "Program logs task stopped gracefully and will be restarted."};
inline constexpr StopTexts autonomous_stop_texts{"Sent shutdown signal to program logs task.",
                                                 "Program logs task stopped gracefully."};

}  // namespace tamberg::parts::cc
