/*
 * Tests, table by table, the steps of the program log tailer and its supervisor: reading a stored
 * position, planning how to reopen the log stream, filtering lines against the position, splitting
 * a timestamped line, deciding when a batch is flushed, judging whether a container runs, and
 * choosing the supervisor's action on each tick. Each step takes plain values and returns a plain
 * result, so every row is checked without an engine, a channel or a clock. Where a step takes
 * timings, a last check passes its own values to show that they replace the defaults.
 */
#include "parts/cc/program_logs_steps.hpp"

#include <gtest/gtest.h>

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;

// A position is a decimal count of microseconds, with at most one leading sign and then digits
// only; blanks, a decimal point, hex or a value beyond int64 give nullopt. Seconds divide by
// 1,000,000 and truncate toward zero, so -1500000 gives -1, and anything unreadable gives 0.
TEST(TailerPosition, ReadsOnlySigned64BitDecimals) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> micros;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {"1704164585123456", 1704164585123456, 1704164585},
        {"0", 0, 0},
        {"-1", -1, 0},                 // truncated toward zero, not floored
        {"-1500000", -1500000, -1},
        {"999999", 999999, 0},
        {"9223372036854775807", INT64_MAX, 9223372036854},
        {"-9223372036854775808", INT64_MIN, -9223372036854},
        {"9223372036854775808", std::nullopt, 0},  // out of range
        {"", std::nullopt, 0},
        {"-", std::nullopt, 0},
        {"+5000000", 5000000, 5},
        {"+", std::nullopt, 0},
        {"+-5", std::nullopt, 0},
        {"++5", std::nullopt, 0},
        {"--5", std::nullopt, 0},
        {" 5", std::nullopt, 0},
        {"5 ", std::nullopt, 0},
        {"12a", std::nullopt, 0},
        {"1.5", std::nullopt, 0},
        {"0x10", std::nullopt, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_position_micros(c.text), c.micros) << '"' << c.text << '"';
        EXPECT_EQ(position_seconds(c.text), c.seconds) << '"' << c.text << '"';
    }
}

// With no stored position the stream opens from 0 without back-tracking. With one, it back-tracks
// to a minute before the position's second: 1704164585123456 µs is 1704164585 s, so since is
// 1704164525. An unreadable position counts as 0, so since is -60.
TEST(TailerOpen, PlansBacktrackingPauseAndSince) {
    struct Case {
        std::optional<std::string> stored;
        bool failed_at_once;
        OpenPlan want;
    };
    const Case cases[] = {
        {std::nullopt, false, {false, 0, 0, 0ms}},
        // The engine refused the last open before any frame: a short pause, no tight loop.
        {std::nullopt, true, {false, 0, 0, 1000ms}},
        {std::string("1704164585123456"), false, {true, 1704164585, 1704164525, 6000ms}},
        // The back-tracking pause already keeps a refusing engine from being hammered.
        {std::string("1704164585123456"), true, {true, 1704164585, 1704164525, 6000ms}},
        {std::string("garbage"), false, {true, 0, -60, 6000ms}},
        {std::string(""), false, {true, 0, -60, 6000ms}},
    };
    for (const auto& c : cases) {
        auto plan = plan_open(c.stored, c.failed_at_once);
        SCOPED_TRACE(c.stored.value_or("<none>") + (c.failed_at_once ? " failed" : ""));
        EXPECT_EQ(plan.backtracking, c.want.backtracking);
        EXPECT_EQ(plan.seconds, c.want.seconds);
        EXPECT_EQ(plan.since, c.want.since);
        EXPECT_EQ(plan.pause, c.want.pause);
    }
    // The first value replaces the 6 s back-tracking pause and the second replaces the 1 s pause
    // after a refused open.
    TailerTimings quick{50ms, 20ms, 100ms};
    EXPECT_EQ(plan_open(std::nullopt, true, quick).pause, 20ms);
    EXPECT_EQ(plan_open(std::string("1"), false, quick).pause, 50ms);
}

TEST(TailerOpen, LogOptionsFollowBothStreamsWithTimestamps) {
    // The stream follows stdout and stderr with timestamps, starts at the given second, and sets
    // no end (until 0) and no tail limit.
    auto o = tail_log_options(1704164525);
    EXPECT_TRUE(o.follow);
    EXPECT_TRUE(o.stdout_);
    EXPECT_TRUE(o.stderr_);
    EXPECT_TRUE(o.timestamps);
    EXPECT_EQ(o.since, 1704164525);
    EXPECT_EQ(o.until, 0);
    EXPECT_EQ(o.tail, "");
}

// The stored microseconds are compared at nanosecond precision: 1704164585123456 µs is 1704164585
// s plus 123456000 ns, and only lines strictly after that instant are kept. No position, or one
// that does not parse or overflow, keeps everything.
TEST(TailerFilter, KeepsOnlyLinesStrictlyLaterAtNanosecondPrecision) {
    const std::optional<std::string> stored = std::string("1704164585123456");
    struct Case {
        std::optional<std::string> stored;
        core::rfc3339::Instant line;
        bool kept;
    };
    const Case cases[] = {
        {stored, {1704164585, 123456000}, false},  // exactly at the position
        {stored, {1704164585, 123456001}, true},   // one nanosecond later
        {stored, {1704164585, 123455999}, false},
        {stored, {1704164584, 999999999}, false},
        {stored, {1704164586, 0}, true},
        {std::nullopt, {0, 0}, true},               // no position: everything
        {std::nullopt, {-100, 0}, true},
        // A position that does not convert filters nothing.
        {std::string(""), {1, 0}, true},
        {std::string("-"), {1, 0}, true},
        {std::string("12x"), {1, 0}, true},
        {std::string("99999999999999999999"), {1, 0}, true},
        // Before the epoch: -1 µs is 1969-12-31T23:59:59.999999Z.
        {std::string("-1"), {-1, 999999000}, false},
        {std::string("-1"), {-1, 999999001}, true},
        {std::string("-1"), {0, 0}, true},
        {std::string("-1000000"), {-1, 0}, false},
        {std::string("-1000000"), {-1, 1}, true},
        // Far past 2262, where a 64-bit nanosecond count ends.
        {stored, {253402300799, 0}, true},
        {std::string("9223372036854775807"), {253402300799, 999999999}, false},
    };
    for (const auto& c : cases) {
        PositionFilter filter(c.stored);
        EXPECT_EQ(filter.keep(c.line), c.kept)
            << c.stored.value_or("<none>") << " vs " << c.line.seconds << "." << c.line.nanos;
    }
    // A default-built filter has no position and keeps every line.
    EXPECT_TRUE(PositionFilter().keep({0, 0}));
}

// The timestamp is the text before the first blank, and the body is everything after that blank,
// further blanks and newline included. A line with no blank is not split, and a leading blank
// gives an empty timestamp.
TEST(TailerLine, SplitsAtTheFirstBlankAndKeepsTheRest) {
    struct Case {
        std::string line;
        bool split;
        std::string timestamp;
        std::string body;
    };
    const Case cases[] = {
        {"2024-01-02T03:04:05.123456789Z hello\n", true, "2024-01-02T03:04:05.123456789Z", "hello\n"},
        {"2024-01-02T03:04:05Z  two  blanks \n", true, "2024-01-02T03:04:05Z", " two  blanks \n"},
        {"2024-01-02T03:04:05Z ", true, "2024-01-02T03:04:05Z", ""},
        {" leading", true, "", "leading"},
        {"2024-01-02T03:04:05Z\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto got = split_log_line(c.line);
        ASSERT_EQ(got.has_value(), c.split) << c.line;
        if (!got) continue;
        EXPECT_EQ(got->first, c.timestamp);
        EXPECT_EQ(got->second, c.body);
    }
}

// A batch is flushed at 100 entries or more, or once its age reaches the period, 1000 ms by
// default; the third argument replaces that period, so 99 ms stays and 100 ms flushes.
TEST(TailerFlush, MoreThan99EntriesOrOneWholePeriod) {
    struct Case {
        std::size_t size;
        std::chrono::milliseconds age;
        bool flush;
    };
    const Case cases[] = {
        {1, 0ms, false},   {99, 999ms, false}, {100, 0ms, true},  {250, 0ms, true},
        {1, 999ms, false}, {1, 1000ms, true},  {1, 1999ms, true}, {1, 60000ms, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flush_after_line(c.size, c.age), c.flush) << c.size << " entries, " << c.age.count() << " ms";
    EXPECT_FALSE(flush_after_line(5, 99ms, 100ms));
    EXPECT_TRUE(flush_after_line(5, 100ms, 100ms));
}

// Running as the tailer sees it: Docker's "running" without a restart back-off.
TEST(TailerContainer, RunsOnlyWhenRunningAndNotRestarting) {
    struct Case {
        const char* name;
        std::optional<bool> running, restarting;
        bool runs;
    };
    const Case cases[] = {
        {"running", true, false, true},           {"running, no restart field", true, std::nullopt, true},
        {"restart back-off", true, true, false},  {"exited", false, false, false},
        {"no running field", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // A missing running field counts as not running, and a missing restarting field counts as
        // not restarting.
        net::docker::ContainerState state;
        state.running = c.running;
        state.restarting = c.restarting;
        EXPECT_EQ(container_runs(state), c.runs) << c.name;
    }
    // With no state at all, the container does not run.
    EXPECT_FALSE(container_runs(std::nullopt));
}

// Online with no tailing task starts one, whatever the flag. Online with a task restarts it only
// when logs are not up to date. Autonomous stops any task, and without a task does nothing.
TEST(Supervisor, TickDecisions) {
    using enum SupervisorAction;
    struct Case {
        ConnectionMode mode;
        bool up_to_date;
        bool task;
        SupervisorAction want;
    };
    const Case cases[] = {
        {ConnectionMode::Online, true, false, Start},
        {ConnectionMode::Online, false, false, Start},
        {ConnectionMode::Online, true, true, None},
        {ConnectionMode::Online, false, true, Restart},
        {ConnectionMode::Autonomous, true, true, Stop},
        {ConnectionMode::Autonomous, false, true, Stop},
        {ConnectionMode::Autonomous, true, false, None},
        {ConnectionMode::Autonomous, false, false, None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(supervisor_step(c.mode, c.up_to_date, c.task), c.want)
            << (c.mode == ConnectionMode::Online ? "online" : "autonomous") << " up_to_date=" << c.up_to_date
            << " task=" << c.task;
}

}  // namespace
}  // namespace tamberg::parts::cc
