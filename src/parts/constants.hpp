// Constants of the agent and the process-wide log level.
#pragma once

#include <string_view>

#include "core/log.hpp"

namespace tamberg::parts::constants {

inline constexpr std::string_view agent_version = "1.0.22";
inline constexpr std::string_view application_name = "Varnoke Agent";
inline constexpr std::string_view application_description = "Remote management agent for the Varnoke service";

// Level from a LOG_FILTER_LEVEL value: exact lower-case names, anything else (or none) is info.
core::log::Level parse_log_filter_level(const char* value);

// The process-wide level, computed once from the environment on first use.
core::log::Level LOG_FILTER_LEVEL();

}  // namespace tamberg::parts::constants
