// The process-wide shared values, in one place. Each field is a shared handle behind its own
// lock, so an AgentState is passed by value and every copy sees the same values. A value that
// a new task shares goes in here as a field.
#pragma once

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts {

struct AgentState {
    // Online or autonomous: written by the online check, read by the link, the tunnel and the
    // web server.
    cc::SharedConnectionMode mode = core::make_guarded(cc::ConnectionMode::Autonomous);
    // False while a deployment changes the programs, so that the log tasks catch up afterwards.
    cc::SharedLogsUpToDate logs_up_to_date = core::make_guarded(true);
    // The log-channel manager; CommandControl::initialize sets it up for the tasks it starts
    // (none before that, and none in tests that do not need one).
    cc::SharedChannelManager channel_manager;
};

}  // namespace tamberg::parts
