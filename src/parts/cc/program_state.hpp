// Program overview: the state report to the cloud, on request and every few seconds while online.
#pragma once

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

// The reporter task's body, spawned last by CommandControl::initialize.
core::Task<void> send_program_state_to_cloud(SharedConnectionMode mode);
// One report; the dispatcher awaits it before acknowledging "request:program-overview".
core::Task<void> handle_request_program_overview_message();

}  // namespace tamberg::parts::cc
