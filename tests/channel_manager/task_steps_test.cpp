/*
 * Checks the pure decision functions that the channel manager's tasks apply, each against a table
 * of inputs and expected results, with no sockets, clocks or files involved. The functions decide
 * whether a keep-alive pass pings or removes a channel, what follows a ping, what each frame kind
 * does, how long a failing grant waits and how the channel table is laid out. The silent-channel
 * test chains the two keep-alive steps as successive passes would, feeding each pass's count into
 * the next.
 */
#include "channel_manager/task_steps.hpp"

#include <gtest/gtest.h>

namespace tamberg::channel_manager {
namespace {

using net::websocket::EventKind;

// A count of three or more means removal before any ping is sent; the row for 7 shows that any
// count past the threshold removes, not just three exactly.
TEST(KeepAliveSteps, ACountOfThreeIsRemovedWithoutAPing) {
    const std::pair<std::uint16_t, KeepAliveStep::Action> table[] = {
        {0, KeepAliveStep::Action::Ping},
        {1, KeepAliveStep::Action::Ping},
        {2, KeepAliveStep::Action::Ping},
        {3, KeepAliveStep::Action::RemoveUnanswered},
        {7, KeepAliveStep::Action::RemoveUnanswered},
    };
    for (const auto& [count, action] : table) EXPECT_EQ(keep_alive_before_ping(count).action, action) << count;
}

// On a sent ping the count rises by one, and a mark comes only when the count was already nonzero;
// an unsent ping removes the channel without a mark, whatever the count.
TEST(KeepAliveSteps, AfterThePing) {
    struct Row {
        std::uint16_t count;
        bool sent;
        bool remove;
        bool mark;
        std::uint16_t next;
    };
    const Row table[] = {
        {0, true, false, false, 1},  // first unanswered ping: no mark
        {1, true, false, true, 2},   // the previous ping is unanswered: mark
        {2, true, false, true, 3},
        {0, false, true, false, 0},  // a ping that cannot be sent removes at once, silently
        {2, false, true, false, 2},
    };
    for (const auto& row : table) {
        auto step = keep_alive_after_ping(row.count, row.sent);
        EXPECT_EQ(step.remove, row.remove) << row.count << row.sent;
        EXPECT_EQ(step.mark, row.mark) << row.count << row.sent;
        // The next count is checked only when the channel stays, since a removed channel keeps no
        // count.
        if (!row.remove) EXPECT_EQ(step.pings_in_flight, row.next) << row.count;
    }
}

// Trace: counts 0, 1 and 2 each ping, giving counts 1, 2 and 3 with marks at 1 and 2 only. The
// fourth pass sees 3 and removes, so there are three pings, two marks and four passes.
TEST(KeepAliveSteps, ASilentChannelIsPingedThriceMarkedTwiceAndRemovedAtTheFourthPass) {
    std::uint16_t count = 0;
    int pings = 0;
    int marks = 0;
    int pass = 0;
    for (;;) {
        ++pass;
        if (keep_alive_before_ping(count).action == KeepAliveStep::Action::RemoveUnanswered) break;
        ++pings;
        auto step = keep_alive_after_ping(count, true);
        marks += step.mark ? 1 : 0;
        count = step.pings_in_flight;
        ASSERT_LE(count, max_pings_in_flight);
    }
    EXPECT_EQ(pings, 3);
    EXPECT_EQ(marks, 2);
    EXPECT_EQ(pass, 4);
}

// Every frame the peer sends resets the pings, and only Text clears the mark. Binary, Ping and
// Close are logged as unsupported, while Error, End and TimedOut change nothing.
TEST(MessageSteps, AnyFrameAnswersOnlyTextLiftsTheMark) {
    struct Row {
        EventKind kind;
        bool reset;
        bool clear;
        bool unsupported;
    };
    const Row table[] = {
        {EventKind::Text, true, true, false},     {EventKind::Pong, true, false, false},
        {EventKind::Binary, true, false, true},   {EventKind::Ping, true, false, true},
        {EventKind::Close, true, false, true},    {EventKind::Error, false, false, false},
        {EventKind::End, false, false, false},    {EventKind::TimedOut, false, false, false},
    };
    for (const auto& row : table) {
        auto step = message_step(row.kind);
        EXPECT_EQ(step.reset_pings, row.reset) << static_cast<int>(row.kind);
        EXPECT_EQ(step.clear_mark, row.clear) << static_cast<int>(row.kind);
        EXPECT_EQ(step.log_unsupported, row.unsupported) << static_cast<int>(row.kind);
    }
}

// The pause doubles with each failure, 10, 20 and 40 s, and is then capped at 60 s; the row for
// 1000 checks that the cap holds at very large counts.
TEST(SetUpSteps, AFailingGrantWaitsLongerAfterEachFailureUpToAMinute) {
    using namespace std::chrono_literals;
    const std::pair<unsigned, std::chrono::milliseconds> table[] = {
        {1, 10s}, {2, 20s}, {3, 40s}, {4, 60s}, {5, 60s}, {1000, 60s},
    };
    for (const auto& [failures, pause] : table) EXPECT_EQ(set_up_retry_pause(failures), pause) << failures;
}

// Each column is as wide as its longest cell, header included. With no rows only the borders and
// header remain; with rows the first column widens to the 23-character channel name, and shorter
// cells are padded with spaces.
TEST(ChannelTable, HeaderRowThenOneRowPerChannel) {
    EXPECT_EQ(channel_table({}),
              "+---------+-----------------+\n"
              "| Channel | Pings in flight |\n"
              "+---------+-----------------+\n");
    EXPECT_EQ(channel_table({{"program-log-channel-abc", 2}, {"x", 0}}),
              "+-------------------------+-----------------+\n"
              "| Channel                 | Pings in flight |\n"
              "+-------------------------+-----------------+\n"
              "| program-log-channel-abc | 2               |\n"
              "| x                       | 0               |\n"
              "+-------------------------+-----------------+\n");
}

}  // namespace
}  // namespace tamberg::channel_manager
