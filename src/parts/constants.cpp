/*
 * Turns the LOG_FILTER_LEVEL environment variable into a log level, read once and kept for the
 * whole process.
 */
#include "parts/constants.hpp"

#include <cstdlib>
#include <string_view>

namespace tamberg::parts::constants {

core::log::Level parse_log_filter_level(const char* value) {
    using core::log::Level;
    if (value == nullptr) return Level::Info;
    std::string_view v(value);
    if (v == "error") return Level::Error;
    if (v == "warn") return Level::Warn;
    if (v == "info") return Level::Info;
    if (v == "debug") return Level::Debug;
    if (v == "trace") return Level::Trace;
    // Matching is exact and case-sensitive: "Debug" or "debug " falls back to info.
    return Level::Info;
}

core::log::Level LOG_FILTER_LEVEL() {
    // The local static is set on first call only, so later changes to the environment are never
    // seen.
    static const core::log::Level level = parse_log_filter_level(std::getenv("LOG_FILTER_LEVEL"));
    return level;
}

}  // namespace tamberg::parts::constants
