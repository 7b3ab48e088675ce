/*
 * Tests the pure decision steps of the command and control link: how an online check changes the
 * connection mode, which loop may act on the link, how missed Pings count up to a drop, how a
 * connection resets that count, and what each received frame kind leads to. Each test drives these
 * functions through a table of cases or a simulated run, feeding each returned state into the next
 * call, so the loops' rules are checked without sockets or clocks.
 */
#include "parts/cc/link_steps.hpp"

#include <gtest/gtest.h>

namespace tamberg::parts::cc {
namespace {

using net::websocket::EventKind;
constexpr auto Online = ConnectionMode::Online;
constexpr auto Autonomous = ConnectionMode::Autonomous;

TEST(OnlineCheckStep, OnlyAChangeOfModeIsLoggedAndOnlyAStepToOnlineRefreshes) {
    struct Row {
        ConnectionMode current;
        bool authenticated;
        ConnectionMode next;
        std::optional<std::string_view> line;
        bool refresh;
    };
    const Row table[] = {
        {Autonomous, true, Online, "Transitioning from autonomous mode to online mode.", true},
        {Online, true, Online, std::nullopt, false},
        {Online, false, Autonomous, "Transitioning from online mode to autonomous mode.", false},
        {Autonomous, false, Autonomous, std::nullopt, false},
    };
    for (const auto& row : table) {
        const auto step = online_check_step(row.current, row.authenticated);
        // The message names the row, so a failing expectation shows which case broke.
        const auto at = ::testing::Message() << static_cast<int>(row.current) << " authenticated " << row.authenticated;
        EXPECT_EQ(step.mode, row.next) << at;
        EXPECT_EQ(step.line, row.line) << at;
        EXPECT_EQ(step.start_refresh, row.refresh) << at;
    }
}

TEST(OnlineCheckStep, ARunOfChecksLogsEachChangeOnceAndRefreshesOnEachStepToOnline) {
    // From start-up (autonomous): down, down, up, up, down, down, up.
    ConnectionMode mode = Autonomous;
    std::vector<std::string_view> lines;
    int refreshes = 0;
    for (bool ok : {false, false, true, true, false, false, true}) {
        // The mode passed in is the one the previous step returned, so a repeated result is not a
        // change and logs nothing.
        const auto step = online_check_step(mode, ok);
        if (step.line) lines.push_back(*step.line);
        refreshes += step.start_refresh ? 1 : 0;
        // Trace: false, false leave autonomous quietly; true switches to online (refresh 1); true
        // again is quiet; false switches to autonomous; false is quiet; the final true switches
        // back (refresh 2).
        mode = step.mode;
    }
    EXPECT_EQ(lines, (std::vector<std::string_view>{to_online_line, to_autonomous_line, to_online_line}));
    EXPECT_EQ(refreshes, 2);
    EXPECT_EQ(mode, Online);
}

TEST(LinkSteps, WhichLoopActsOnTheLink) {
    struct Row {
        ConnectionMode mode;
        LinkLoop loop;
        bool connected;
        bool acts;
    };
    // While autonomous no loop touches the link, connected or not.
    const Row table[] = {
        {Online, LinkLoop::Connect, false, true},     {Online, LinkLoop::Connect, true, false},
        {Online, LinkLoop::Receive, false, false},    {Online, LinkLoop::Receive, true, true},
        {Online, LinkLoop::Ping, false, false},       {Online, LinkLoop::Ping, true, true},
        {Autonomous, LinkLoop::Connect, false, false}, {Autonomous, LinkLoop::Connect, true, false},
        {Autonomous, LinkLoop::Receive, true, false},  {Autonomous, LinkLoop::Ping, true, false},
    };
    for (const auto& row : table) {
        // A loop acts only when both hold: Connect only while unconnected, Receive and Ping only
        // while connected, and none while autonomous.
        const bool acts = link_in_use(row.mode) && acts_on_link(row.loop, row.connected);
        EXPECT_EQ(acts, row.acts) << static_cast<int>(row.mode) << " loop " << static_cast<int>(row.loop)
                                  << " connected " << row.connected;
    }
}

TEST(LinkSteps, APingCountsUpAndTheFourthUnansweredOneDropsTheLink) {
    struct Row {
        std::uint16_t missed;
        bool sent;
        std::uint16_t next;
        LinkDrop drop;
    };
    const Row table[] = {
        {0, true, 1, LinkDrop::None},
        {2, true, 3, LinkDrop::None},
        {3, true, 4, LinkDrop::PingsLost},    // the limit is 4 (the line names 3)
        {4, true, 4, LinkDrop::PingsLost},    // never above the limit
        {0, false, 0, LinkDrop::PingFailed},  // a Ping that cannot be sent drops at once
        {3, false, 3, LinkDrop::PingFailed},
    };
    for (const auto& row : table) {
        // A sent Ping adds one to the count, capped at the limit, and reaching the limit drops the
        // link. A Ping that was not sent leaves the count as it is and drops the link with a
        // different reason.
        const auto outcome = after_ping(row.missed, row.sent);
        EXPECT_EQ(outcome.missed_pings, row.next) << row.missed << " sent " << row.sent;
        EXPECT_EQ(outcome.drop, row.drop) << row.missed << " sent " << row.sent;
    }
}

TEST(LinkSteps, AConnectionStartsTheCountAfreshAndAFailedAttemptLeavesIt) {
    // Only a successful connection zeroes the count; a failed attempt returns whatever count it
    // was given.
    EXPECT_EQ(missed_pings_after_connect(4, true), 0);
    EXPECT_EQ(missed_pings_after_connect(2, true), 0);
    EXPECT_EQ(missed_pings_after_connect(4, false), 4);
    EXPECT_EQ(missed_pings_after_connect(0, false), 0);
}

TEST(LinkSteps, SilentPingsDropAfterFourAndPongsKeepTheLink) {
    // Pings every pass; `answered` says whether a Pong is read before the next Ping.
    auto pings_until_drop = [](const std::vector<bool>& answered) {
        // Starting from the full limit shows that the connect reset clears even a count that had
        // reached the drop.
        std::uint16_t missed = missed_pings_after_connect(link_max_missed_pings, true);
        for (std::size_t i = 0; i < answered.size(); ++i) {
            const auto outcome = after_ping(missed, true);
            missed = outcome.missed_pings;
            if (outcome.drop != LinkDrop::None) return static_cast<int>(i + 1);
            // A Pong read between Pings zeroes the count, so only an unbroken run of unanswered
            // Pings reaches the limit.
            if (answered[i] && on_frame(EventKind::Pong) == FrameAction::ResetPings) missed = 0;
        }
        return 0;  // still connected
    };
    // All silent: the counts run 1, 2, 3, 4, and the fourth Ping drops the link.
    EXPECT_EQ(pings_until_drop(std::vector<bool>(10, false)), 4);
    EXPECT_EQ(pings_until_drop(std::vector<bool>(10, true)), 0);
    // The third Ping answered, then silence: four more Pings after it.
    EXPECT_EQ(pings_until_drop({false, false, true, false, false, false, false, false}), 7);
}

TEST(LinkSteps, WhatEachFrameDoes) {
    // Only a Text frame or a Pong leads to an action; every other kind, Close and Error included,
    // gives None.
    const std::pair<EventKind, FrameAction> table[] = {
        {EventKind::Text, FrameAction::HandleCommand}, {EventKind::Pong, FrameAction::ResetPings},
        {EventKind::Ping, FrameAction::None},          {EventKind::Close, FrameAction::None},
        {EventKind::Binary, FrameAction::None},        {EventKind::Error, FrameAction::None},
        {EventKind::End, FrameAction::None},           {EventKind::TimedOut, FrameAction::None},
    };
    for (const auto& [kind, action] : table) EXPECT_EQ(on_frame(kind), action) << static_cast<int>(kind);
}

}  // namespace
}  // namespace tamberg::parts::cc
