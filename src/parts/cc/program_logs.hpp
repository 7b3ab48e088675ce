// The program-logs supervisor: runs the log tailers while online and restarts them whenever
// logs_up_to_date is cleared.
#pragma once

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

core::Task<void> send_program_logs(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date,
                                   SharedChannelManager channel_manager);

}  // namespace tamberg::parts::cc
