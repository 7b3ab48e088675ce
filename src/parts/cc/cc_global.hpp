// The connection mode shared by the command-and-control tasks, the tunnel and the web server.
#pragma once

#include <cstdint>

#include "core/async.hpp"

namespace tamberg::parts::cc {

enum class ConnectionMode : std::uint8_t { Online = 0, Autonomous = 1 };

using SharedConnectionMode = core::SharedMutex<ConnectionMode>;
using SharedLogsUpToDate = core::SharedMutex<bool>;

}  // namespace tamberg::parts::cc
