#include "parts/cc/program_state.hpp"

namespace tamberg::parts::cc {

// The report itself (containers joined with the device programs) is not built yet; until it is,
// the reporter has nothing to send and ends at once.
core::Task<void> send_program_state_to_cloud(SharedConnectionMode) { co_return; }
core::Task<void> handle_request_program_overview_message() { co_return; }

}  // namespace tamberg::parts::cc
