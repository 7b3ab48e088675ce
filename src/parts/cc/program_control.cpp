#include "parts/cc/program_control.hpp"

namespace tamberg::parts::cc {

// The update unit is not wired to systemd yet: the dispatcher already routes and acknowledges
// its message. The container commands are in program_commands.cpp.
core::Task<void> handle_self_update_message() { co_return; }

}  // namespace tamberg::parts::cc
