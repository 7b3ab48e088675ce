// The decisions of the keep-alive and message tasks, without I/O, so that they can be tested by
// a table and the tasks stay thin.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/websocket/websocket.hpp"

namespace tamberg::channel_manager {

// A channel that has this many unanswered pings when its turn comes is removed.
inline constexpr std::uint16_t max_pings_in_flight = 3;

struct KeepAliveStep {
    enum class Action {
        RemoveUnanswered,  // too many pings without a frame back: log and remove, no ping
        Ping,              // send a ping, then apply `after_ping`
    };
    Action action;
};
KeepAliveStep keep_alive_before_ping(std::uint16_t pings_in_flight);

struct AfterPing {
    bool remove = false;  // the ping could not be sent: remove silently
    bool mark = false;    // the previous ping is still unanswered: freeze the stored position, then pause
    std::uint16_t pings_in_flight = 0;
};
AfterPing keep_alive_after_ping(std::uint16_t pings_in_flight, bool sent);

struct IncomingStep {
    bool reset_pings = false;      // any frame answers the pings
    bool clear_mark = false;       // a text frame lifts the program's freeze
    bool log_unsupported = false;  // binary, ping and close frames
};
IncomingStep message_step(net::websocket::EventKind kind);

// The pause before the next try of a grant whose connection failed `failures` times in a row:
// 10 s, doubling with each failure, at most a minute (a channel the cloud takes again after an
// outage is back within a minute).
std::chrono::milliseconds set_up_retry_pause(unsigned failures);

// The keep-alive pass's table of channels and their pings in flight, with a header row.
std::string channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows);

}  // namespace tamberg::channel_manager
