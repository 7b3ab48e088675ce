// A loopback TCP port that nothing listens on right now, for a child process to bind.
#pragma once

#include <cstdint>

namespace tamberg::testing {

std::uint16_t free_port();

}  // namespace tamberg::testing
