// The connection mode shared by the command-and-control tasks, the tunnel and the web server.
#pragma once

#include <cstdint>
#include <memory>

#include "core/async.hpp"

namespace tamberg::channel_manager {
class ChannelManager;
}

namespace tamberg::parts::cc {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

using SharedConnectionMode = core::Guarded<ConnectionMode>;
using SharedLogsUpToDate = core::Guarded<bool>;
// The log-channel manager, shared behind its own lock by the dispatcher and the log tailers. Held
// by pointer so that this header needs only the manager's name.
using SharedChannelManager = core::Guarded<std::unique_ptr<channel_manager::ChannelManager>>;

}  // namespace tamberg::parts::cc
