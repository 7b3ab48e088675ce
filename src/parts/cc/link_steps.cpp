/*
 * Pure decision functions for the online check and the link loops. Each maps its inputs to a mode,
 * a count or an action, and the loops carry out the result.
 */
#include "parts/cc/link_steps.hpp"

namespace tamberg::parts::cc {

// The four cases work as follows. Online and failed gives autonomous with a log line. Autonomous
// and failed stays autonomous silently. Autonomous and succeeded gives online, a log line and a
// refresh. Any other mode that succeeds is set online silently.
OnlineCheckStep online_check_step(ConnectionMode current, bool authenticated) {
    if (!authenticated) {
        if (current == ConnectionMode::Online) return {ConnectionMode::Autonomous, to_autonomous_line, false};
        return {ConnectionMode::Autonomous, std::nullopt, false};
    }
    if (current == ConnectionMode::Autonomous) return {ConnectionMode::Online, to_online_line, true};
    return {ConnectionMode::Online, std::nullopt, false};
}

bool link_in_use(ConnectionMode mode) { return mode == ConnectionMode::Online; }

bool acts_on_link(LinkLoop loop, bool connected) {
    switch (loop) {
        case LinkLoop::Connect: return !connected;
        case LinkLoop::Receive:
        case LinkLoop::Ping: return connected;
    }
    // This return is reached only by a value outside the three enumerators.
    return false;
}

// With the limit of 4, successive sent pings take the count 0→1→2→3 with no drop, and 3→4 drops
// the link. A count already at 4 stays at 4 and drops again. A failed send keeps the count as it
// was.
PingOutcome after_ping(std::uint16_t missed_pings, bool sent) {
    if (!sent) return {missed_pings, LinkDrop::PingFailed};
    // Never above the limit: the ping that reaches it drops the connection.
    const auto missed = static_cast<std::uint16_t>(missed_pings >= link_max_missed_pings ? link_max_missed_pings
                                                                                          : missed_pings + 1);
    return {missed, missed >= link_max_missed_pings ? LinkDrop::PingsLost : LinkDrop::None};
}

std::uint16_t missed_pings_after_connect(std::uint16_t missed_pings, bool connected) {
    return connected ? 0 : missed_pings;
}

// Only a Pong and a text frame lead to an action. Every other event kind, including errors and the
// end, is ignored here.
FrameAction on_frame(net::websocket::EventKind kind) {
    using net::websocket::EventKind;
    switch (kind) {
        case EventKind::Pong: return FrameAction::ResetPings;
        case EventKind::Text: return FrameAction::HandleCommand;
        case EventKind::Binary:
        case EventKind::Ping:
        case EventKind::Close:
        case EventKind::Error:
        case EventKind::End:
        case EventKind::TimedOut: return FrameAction::None;
    }
    return FrameAction::None;
}

}  // namespace tamberg::parts::cc
