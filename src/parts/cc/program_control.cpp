#include "parts/cc/program_control.hpp"

namespace tamberg::parts::cc {

// The container commands and the update unit are not wired to the engine and systemd yet: the
// dispatcher already routes and acknowledges their messages.
core::Task<void> handle_start_program_message(boost::json::value, SharedLogsUpToDate) { co_return; }
core::Task<void> handle_stop_program_message(boost::json::value, SharedLogsUpToDate) { co_return; }
core::Task<void> handle_remove_program_message(boost::json::value, SharedLogsUpToDate) { co_return; }
core::Task<void> handle_self_update_message() { co_return; }

}  // namespace tamberg::parts::cc
