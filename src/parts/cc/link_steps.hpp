// The decisions of the online check and of the link's three loops, without I/O, so that each can
// be checked by a table; the loops in cc_handler.cpp only take the locks, wait and carry them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "net/websocket/websocket.hpp"
#include "parts/cc/cc_global.hpp"

namespace tamberg::parts::cc {

// ---- Online check ------------------------------------------------------------------------------

inline constexpr std::string_view to_online_line = "Transitioning from autonomous mode to online mode.";
inline constexpr std::string_view to_autonomous_line = "Transitioning from online mode to autonomous mode.";

// What one check does with the outcome of its authentication. Only a change of mode is logged,
// and only a step to online starts a relay refresh.
struct OnlineCheckStep {
    ConnectionMode mode;                   // the mode to set
    std::optional<std::string_view> line;  // logged at INFO
    bool start_refresh = false;
};
OnlineCheckStep online_check_step(ConnectionMode current, bool authenticated);

// ---- Link --------------------------------------------------------------------------------------

// The ping that brings the count to this drops the connection; the log line names one less.
inline constexpr std::uint16_t link_max_missed_pings = 4;

enum class LinkLoop { Connect, Receive, Ping };

// Whether a loop deals with the link at all in this pass. While autonomous none does, so an open
// link stays open, unread and unpinged until the mode is online again.
bool link_in_use(ConnectionMode mode);

// Once it holds the link: the connect loop opens one when there is none; the receive and ping
// loops need one to read from or to ping.
bool acts_on_link(LinkLoop loop, bool connected);

enum class LinkDrop {
    None,
    PingsLost,   // "Maximum pings of {} lost"
    PingFailed,  // "Could not send a ping: {}"
};
struct PingOutcome {
    std::uint16_t missed_pings;
    LinkDrop drop;
};
// The count after one Ping on a connected link, and whether the link goes.
PingOutcome after_ping(std::uint16_t missed_pings, bool sent);

// The missed-ping count once the connect loop has stored its attempt's result: a new connection
// starts afresh, a failed attempt leaves the count alone.
std::uint16_t missed_pings_after_connect(std::uint16_t missed_pings, bool connected);

enum class FrameAction {
    None,           // time-outs, read errors, the end and frames the link does not use: silent
    ResetPings,     // a Pong answers the Pings
    HandleCommand,  // a text frame: its envelope, command and acknowledgement
};
FrameAction on_frame(net::websocket::EventKind kind);

}  // namespace tamberg::parts::cc
