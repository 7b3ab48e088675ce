// The agent's one logger: "{time} [Varnoke Agent] {LEVEL}: {message}", one write per record on stderr.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tamberg::core::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// A record as the sink sees it.
struct Record {
    Level level;
    std::string target;
    std::string message;
};

// Settings installed once per process: the default level and target prefixes that are switched off.
struct Settings {
    Level level = Level::Info;
    std::vector<std::string> off_prefixes;
};

// Installs the process logger. Before this, records are dropped.
void install(Settings settings);
bool installed();

// True when a record of that level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one record (already formatted message) if it passes the filters.
void write(Level level, std::string_view target, std::string_view message);

// The formatted line for a record, with the current UTC time: "2024-05-01T12:00:00Z [Varnoke Agent] INFO: msg\n".
std::string format_log_line(Level level, std::string_view message);

// Tests: route records to a callback instead of stderr (still through the same filters).
using Sink = std::function<void(const Record&, const std::string& line)>;
void set_sink_for_testing(std::optional<Sink> sink);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!enabled(level, target)) return;
    write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

}  // namespace tamberg::core::log
