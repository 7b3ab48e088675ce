/*
 * Decisions of the keep-alive and message tasks, with no I/O, plus the set-up retry back-off and
 * the keep-alive table. Each function maps a ping count, a send outcome, a frame kind or a failure
 * count to a plain result that the caller acts on.
 */
#include "channel_manager/task_steps.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tamberg::channel_manager {

KeepAliveStep keep_alive_before_ping(std::uint16_t pings_in_flight) {
    // This is checked before pinging, so a channel whose count has reached 3 never gets a fourth
    // ping.
    if (pings_in_flight >= max_pings_in_flight) return {KeepAliveStep::Action::RemoveUnanswered};
    return {KeepAliveStep::Action::Ping};
}

AfterPing keep_alive_after_ping(std::uint16_t pings_in_flight, bool sent) {
    // A failed send leaves the count as it was; the channel is removed regardless.
    if (!sent) return {true, false, pings_in_flight};
    if (pings_in_flight == 0) return {false, false, 1};
    // A first ping marks nothing. From the second unanswered ping on, the position is frozen and
    // the count rises, capped at 3: a count of 2 becomes 3 with a mark, and the next turn removes
    // the channel.
    return {false, true, static_cast<std::uint16_t>(std::min<int>(pings_in_flight + 1, max_pings_in_flight))};
}

IncomingStep message_step(net::websocket::EventKind kind) {
    using net::websocket::EventKind;
    switch (kind) {
        case EventKind::Text: return {true, true, false};
        case EventKind::Pong: return {true, false, false};
        case EventKind::Binary:
        case EventKind::Ping:
        case EventKind::Close: return {true, false, true};
        case EventKind::Error:
        case EventKind::End:
        // These kinds change nothing: no reset, no mark cleared, nothing logged.
        case EventKind::TimedOut: return {};
    }
    return {};
}

std::chrono::milliseconds set_up_retry_pause(unsigned failures) {
    constexpr std::chrono::milliseconds first = std::chrono::seconds(10);
    constexpr std::chrono::milliseconds most = std::chrono::minutes(1);
    auto pause = first;
    // The pause doubles from 10 s for each failure after the first: 1 gives 10 s, 2 gives 20 s, 3
    // gives 40 s, and 4 gives 80 s, which is cut to 60 s. A count of 0 also gives 10 s.
    for (unsigned i = 1; i < failures && pause < most; ++i) pause *= 2;
    return std::min(pause, most);
}

std::string channel_table(const std::vector<std::pair<std::string, std::uint16_t>>& rows) {
    const std::string head_name = "Channel";
    const std::string head_count = "Pings in flight";
    std::size_t name_width = head_name.size();
    std::size_t count_width = head_count.size();
    std::vector<std::pair<std::string, std::string>> cells;
    cells.reserve(rows.size());
    for (const auto& [name, count] : rows) {
        cells.emplace_back(name, std::to_string(count));
        name_width = std::max(name_width, name.size());
        count_width = std::max(count_width, cells.back().second.size());
    }
    // Each rule is two characters wider than its column, for the space on either side of the cell
    // text.
    const std::string rule = fmt::format("+{:-<{}}+{:-<{}}+\n", "", name_width + 2, "", count_width + 2);
    std::string out = rule;
    out += fmt::format("| {:<{}} | {:<{}} |\n", head_name, name_width, head_count, count_width);
    out += rule;
    for (const auto& [name, count] : cells) out += fmt::format("| {:<{}} | {:<{}} |\n", name, name_width, count, count_width);
    // With no rows, the header's rule already closes the table, so no extra rule is added.
    if (!cells.empty()) out += rule;
    return out;
}

}  // namespace tamberg::channel_manager
