// Program start, stop and remove commands and the self-update command.
#pragma once

#include <boost/json/value.hpp>

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

core::Task<void> handle_start_program_message(boost::json::value data, SharedLogsUpToDate logs_up_to_date);
core::Task<void> handle_stop_program_message(boost::json::value data, SharedLogsUpToDate logs_up_to_date);
core::Task<void> handle_remove_program_message(boost::json::value data, SharedLogsUpToDate logs_up_to_date);

// Starts the update unit (or gives up) and returns; never waits for the update itself.
core::Task<void> handle_self_update_message();

}  // namespace tamberg::parts::cc
