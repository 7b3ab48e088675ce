/*
 * Process logger built around one State that is never destroyed: its mutex guards the settings and
 * the test sink, and an atomic flag records whether install has run. install stores the settings
 * and sets the flag. enabled checks the flag without the lock, then applies the prefix filters and
 * the level under the lock. write calls enabled, formats the line outside the lock, and then
 * either hands the record to the sink or writes it to descriptor 2.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>

namespace tamberg::core::log {
namespace {

struct State {
    std::mutex mutex;
    Settings settings;
    // Atomic so that enabled can drop records before install without taking the mutex.
    std::atomic<bool> installed{false};
    std::optional<Sink> sink;
};

State& state() {
    static State* s = new State();  // never destroyed: records may be written during exit
    return *s;
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    // Off, and any value outside the enum, reads "OFF".
    return "OFF";
}

void install(Settings settings) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.settings = std::move(settings);
    s.installed = true;
}

bool installed() { return state().installed.load(); }

bool enabled(Level level, std::string_view target) {
    auto& s = state();
    if (!s.installed.load() || level == Level::Off) return false;
    std::lock_guard lock(s.mutex);
    for (const auto& prefix : s.settings.off_prefixes) {
        // A prefix switches off the target equal to it and any target that goes on with "::":
        // prefix "net" blocks "net" and "net::tls" but not "network".
        if (target.substr(0, prefix.size()) == prefix &&
            (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::"))
            return false;
    }
    // Levels compare by number: with Info (3) set, Error, Warn and Info pass while Debug (4) and
    // Trace (5) do not; with Off (0) set, nothing passes.
    return static_cast<int>(level) <= static_cast<int>(s.settings.level);
}

std::string format_log_line(Level level, std::string_view message) {
    std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), "{:%Y-%m-%dT%H:%M:%S}Z [Varnoke Agent] {}: {}\n",
                   fmt::gmtime(now), level_name(level), message);
    return std::string(buf.data(), buf.size());
}

void write(Level level, std::string_view target, std::string_view message) {
    if (!enabled(level, target)) return;
    std::string line = format_log_line(level, message);
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        // The sink runs while the mutex is held, so records reach it one at a time.
        if (s.sink) {
            (*s.sink)(Record{level, std::string(target), std::string(message)}, line);
            return;
        }
    }
    // One write per record: a write cut short by a signal goes on with the rest of the line, and a
    // failed one (a closed pipe: SIGPIPE is ignored) drops the line, reported nowhere.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(2, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

void set_sink_for_testing(std::optional<Sink> sink) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.sink = std::move(sink);
}

}  // namespace tamberg::core::log
