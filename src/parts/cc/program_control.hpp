// Program start, stop and remove commands; the self-update command is in self_update.hpp.
#pragma once

#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

inline constexpr std::string_view program_control_target = "tamberg::parts::cc::program_control";

// The `data` of "request:start-program"; "request:stop-program" and "request:remove-program"
// carry a StopProgramMessage of the same shape.
struct StartProgramMessage {
    std::string program_id;
};
struct StopProgramMessage {
    std::string program_id;
};
inline auto describe(core::json::Tag<StartProgramMessage>) {
    return core::json::record<StartProgramMessage>("StartProgramMessage",
                                                   core::json::field("programId", &StartProgramMessage::program_id));
}
inline auto describe(core::json::Tag<StopProgramMessage>) {
    return core::json::record<StopProgramMessage>("StopProgramMessage",
                                                  core::json::field("programId", &StopProgramMessage::program_id));
}

core::Task<void> handle_start_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date);
core::Task<void> handle_stop_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date);
core::Task<void> handle_remove_program_message(core::json::Node data, SharedLogsUpToDate logs_up_to_date);

}  // namespace tamberg::parts::cc
