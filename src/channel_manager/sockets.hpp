// One open log channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/websocket/websocket.hpp"

namespace tamberg::channel_manager {

// Always shared as an async mutex inside the channel map; whoever holds that mutex may read or
// write the connection.
struct Socket {
    std::string program_id;
    std::shared_ptr<net::websocket::Connection> stream;
    // Keep-alive pings sent since the last frame came back; never above 3.
    std::uint16_t pings_in_flight = 0;
};

}  // namespace tamberg::channel_manager
