/*
 * Pure decision steps for the container log tailer and its supervisor. Both plan_open and
 * PositionFilter read the same stored position text through parse_position_micros. The seconds
 * decide where the engine reopens the log, and the microseconds decide which of the returned lines
 * are kept. The remaining functions turn an engine state, an inspection error, a raw line, a batch
 * size or a connection mode into a yes/no or an action for the coroutines to carry out.
 */
#include "parts/cc/program_logs_steps.hpp"

#include <charconv>

namespace tamberg::parts::cc {

std::optional<std::int64_t> parse_position_micros(std::string_view text) {
    // Signed decimal with an optional sign; from_chars takes "-" but not "+", so one "+" is
    // taken off first (and "+-1" stays refused). Overflow is reported as out of range.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::int64_t position_seconds(std::string_view text) {
    auto micros = parse_position_micros(text);
    // Example: "90000000" gives 90 and "-1500000" gives -1. Any text that is not a number gives 0.
    return micros ? *micros / 1'000'000 : 0;  // C++ division truncates toward zero
}

net::docker::LogsOptions tail_log_options(std::int64_t since) {
    net::docker::LogsOptions options;
    options.follow = true;
    options.stdout_ = true;
    options.stderr_ = true;
    options.timestamps = true;
    options.since = since;
    options.until = 0;
    options.tail.clear();
    return options;
}

OpenPlan plan_open(const std::optional<std::string>& stored, bool last_open_failed_at_once,
                   const TailerTimings& timings) {
    OpenPlan plan;
    if (stored) {
        plan.backtracking = true;
        plan.seconds = position_seconds(*stored);
        // Example: a stored "90000000" yields seconds 90 and since 30. A stored text that does not
        // convert yields since -60.
        plan.since = plan.seconds - 60;
        plan.pause = timings.backtrack_pause;
    } else if (last_open_failed_at_once) {
        plan.pause = timings.failed_open_pause;
    }
    return plan;
}

PositionFilter::PositionFilter(const std::optional<std::string>& stored) {
    if (!stored) return;
    // An unparsable stored text leaves after_ empty, so keep() passes every line.
    if (auto micros = parse_position_micros(*stored)) after_ = core::rfc3339::Instant::from_unix_micros(*micros);
}

// The comparison is strict, so a line stamped exactly at the stored instant is dropped.
bool PositionFilter::keep(core::rfc3339::Instant line) const { return !after_ || line > *after_; }
bool container_runs(const std::optional<net::docker::ContainerState>& state) {
    return state && state->running.value_or(false) && !state->restarting.value_or(false);
}

bool container_gone(const core::Error& inspection_error) {
    // Either signal is enough: the error's kind, or an HTTP 404 status on it.
    return inspection_error.kind() == core::ErrorKind::NotFound || inspection_error.status() == 404;
}

std::optional<std::pair<std::string_view, std::string_view>> split_log_line(std::string_view line) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    // Example: "T1 a b" becomes ("T1", "a b"). "T1 " becomes ("T1", "") with an empty body, and
    // "T1" alone gives nothing.
    return std::pair{line.substr(0, blank), line.substr(blank + 1)};
}

bool flush_after_line(std::size_t batch_size, std::chrono::steady_clock::duration since_last_flush,
                      std::chrono::milliseconds flush_period) {
    // The test is strictly greater than the threshold, so a batch of 100 flushes and one of 99
    // does not.
    if (batch_size > batch_flush_threshold) return true;
    // Whole periods only: 1.9 s counts as one, 0.9 s as none.
    return since_last_flush / flush_period >= 1;
}

SupervisorAction supervisor_step(ConnectionMode mode, bool logs_up_to_date, bool task_recorded) {
    // The table reads: offline with a task gives Stop, offline without one gives None, online
    // without a task gives Start, and online with a task gives Restart only when logs_up_to_date
    // is false.
    if (mode != ConnectionMode::Online) return task_recorded ? SupervisorAction::Stop : SupervisorAction::None;
    if (!task_recorded) return SupervisorAction::Start;
    return logs_up_to_date ? SupervisorAction::None : SupervisorAction::Restart;
}

}  // namespace tamberg::parts::cc
