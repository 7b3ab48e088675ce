// The tailer against the fake engine, with a recording sender and short timings.
#include "parts/cc/log_tailer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/rfc3339.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/eventually.hpp"
#include "parts/cc/tailer_recorder.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeEngineAnswer;
using testing::TailerRecorder;

const std::string program = "prog-1";
const std::string inspect_path = "/v1.43/containers/prog-1/json";
const std::string logs_path = "/v1.43/containers/prog-1/logs";

struct Fixture {
    testing::TempDir positions;
    FakeEngine engine;
    TailerRecorder recorder;
    Fixture() { deploy::set_log_positions_directory_for_testing(positions.path()); }
    ~Fixture() { deploy::set_log_positions_directory_for_testing(deploy::log_positions_directory_default); }

    void running(bool yes = true) {
        engine.route("GET", inspect_path,
                     FakeEngineAnswer::json(200, yes ? R"({"State":{"Running":true}})" : R"({"State":{"Running":false}})"));
    }
    void store_position(const std::string& text, bool frozen = false) {
        positions.write(program + ".json", R"({"last_position":{")" + program + R"(":{"timestamp":")" + text +
                                               R"("}},"refresh_tailing":)" + (frozen ? "true" : "false") + "}");
    }
    TailerSettings settings() const {
        TailerSettings s;
        s.docker_socket = engine.socket_path();
        s.timings = TailerTimings{100ms, 150ms, 200ms, 300ms};
        return s;
    }
    std::vector<testing::EngineRequestRecord> log_requests() const {
        std::vector<testing::EngineRequestRecord> out;
        for (auto& r : engine.requests())
            if (r.path == logs_path) out.push_back(r);
        return out;
    }
    // Runs the tailer while `body` runs, then sends the shutdown signal and waits for the task.
    void run_while(std::function<core::Task<void>()> body) {
        testing::run_async([&]() -> core::Task<void> {
            auto [tx, rx] = core::Watch<bool>::create(false);
            auto ex = co_await core::asio::this_coro::executor;
            auto done = core::Channel<int>::create(1);
            core::asio::co_spawn(ex, program_log_task(program, ShutdownReceiver{rx}, recorder.io(), settings()),
                                 [done](std::exception_ptr) { done->try_send(1); });
            auto running = body();  // named first (g++ 12 co_await temporaries)
            co_await std::move(running);
            tx.send(true);
            co_await done->receive();
        }());
    }
    // Runs the tailer for `duration`: for checks that something does not happen.
    void run_for(std::chrono::milliseconds duration) {
        run_while([duration]() -> core::Task<void> { co_await core::sleep(duration); });
    }
    // Runs the tailer until `done` holds (a failure after 10 s).
    void run_until(std::function<bool()> done) {
        run_while([done]() -> core::Task<void> { EXPECT_TRUE(co_await testing::eventually(done)); });
    }
};

std::string out(std::string_view line) { return FakeEngine::frame(1, line); }
std::string err(std::string_view line) { return FakeEngine::frame(2, line); }

FakeEngineAnswer followed(std::vector<std::string> pieces, bool end = false, std::chrono::milliseconds gap = 0ms) {
    std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
    for (auto& p : pieces) chunks.emplace_back(gap, std::move(p));
    return FakeEngineAnswer::stream("application/vnd.docker.multiplexed-stream", std::move(chunks), end);
}

TEST(LogTailer, AContainerTheEngineDoesNotKnowEndsTheTailerWithNothingOpenedOrLogged) {
    Fixture f;  // the fake answers the inspection 404
    testing::LogCapture logs;
    testing::run_async(tail_logs(program, f.recorder.io(), f.settings()), 5s);
    EXPECT_EQ(f.engine.requests().size(), 1u);
    EXPECT_TRUE(f.log_requests().empty());
    EXPECT_TRUE(logs.records().empty()) << logs.text();
}

// Docker's states of a container, as its inspection answers them.
const std::string exited_state = R"({"State":{"Status":"exited","Running":false,"Restarting":false,"Pid":0,"ExitCode":1}})";
// In the back-off between two starts of its restart policy: "running", and restarting.
const std::string restarting_state = R"({"State":{"Status":"restarting","Running":true,"Restarting":true,"Pid":0,"ExitCode":1}})";
const std::string running_state = R"({"State":{"Status":"running","Running":true,"Restarting":false,"Pid":4711,"ExitCode":0}})";

// The inspections answer these in turn, the last one from then on.
void inspections_answer(Fixture& f, std::vector<FakeEngineAnswer> answers, std::atomic<int>& inspections) {
    f.engine.route("GET", inspect_path, [answers = std::move(answers), &inspections](const testing::EngineRequestRecord&) {
        const auto i = static_cast<std::size_t>(inspections++);
        return answers[std::min(i, answers.size() - 1)];
    });
}

// A container that does not run when the tailing starts (stopped, in its restart back-off, or
// an engine that cannot answer yet) is looked at every few seconds and tailed once it runs, from
// its stored position as after any stop.
TEST(LogTailer, AContainerThatDoesNotRunAtTheStartIsWaitedForAndTailedOnceItRuns) {
    for (const auto& [name, not_yet] :
         std::vector<std::pair<std::string, FakeEngineAnswer>>{{"exited", FakeEngineAnswer::json(200, exited_state)},
                                                               {"restarting", FakeEngineAnswer::json(200, restarting_state)},
                                                               {"engine failing", FakeEngineAnswer::error(500, "starting")}}) {
        SCOPED_TRACE(name);
        Fixture f;
        f.store_position("1704067200000000");  // 2024-01-01T00:00:00Z
        std::atomic<int> inspections{0};
        inspections_answer(f, {not_yet, not_yet, not_yet, FakeEngineAnswer::json(200, running_state)}, inspections);
        std::atomic<int> opened_after{0};  // inspections before the log was opened
        f.engine.route("GET", logs_path, [&](const testing::EngineRequestRecord&) {
            opened_after = inspections.load();
            return followed({out("2024-01-01T00:00:00Z before\n"), out("2024-01-01T00:00:05Z started\n")});
        });
        f.run_until([&] { return f.recorder.all_sent().size() == 1; });
        EXPECT_EQ(opened_after, 4);
        EXPECT_EQ(inspections, 4);
        ASSERT_EQ(f.log_requests().size(), 1u);
        EXPECT_EQ(f.log_requests()[0].query, "follow=true&stdout=true&stderr=true&timestamps=true&since=1704067140");
        EXPECT_EQ(f.recorder.all_sent(), std::vector<std::string>{"2024-01-01T00:00:05Z|started\n"});
    }
}

// Docker's crash loop: the log of a container that exits ends; while the container waits for its
// next start it is reported running and restarting, and a follow request gets the log so far and
// its end. The tailer reopens once per start, not at every look during the back-off.
TEST(LogTailer, ACrashLoopIsReopenedOncePerStartNotDuringItsBackOff) {
    Fixture f;
    std::atomic<int> inspections{0};
    const auto running = FakeEngineAnswer::json(200, running_state);
    const auto restarting = FakeEngineAnswer::json(200, restarting_state);
    inspections_answer(f, {running, restarting, restarting, restarting, restarting, running}, inspections);
    std::mutex m;
    std::vector<int> opened_after;  // inspections before each open of the log
    f.engine.route("GET", logs_path, [&](const testing::EngineRequestRecord&) {
        std::lock_guard l(m);
        opened_after.push_back(inspections.load());
        if (opened_after.size() == 1) return followed({out("2024-01-01T00:00:00Z crashed\n")}, /*end=*/true);
        // The second start runs on.
        return followed({out("2024-01-01T00:00:00Z crashed\n"), out("2024-01-01T00:00:09Z runs\n")});
    });
    f.run_until([&] { return f.recorder.all_sent().size() == 3; });
    // Opened at the start and once the second start was seen; the four looks in the back-off
    // between them opened nothing.
    EXPECT_EQ(opened_after, (std::vector<int>{1, 6}));
    // Nothing was stored here, so the second open sends the whole log again.
    EXPECT_EQ(f.recorder.all_sent(), (std::vector<std::string>{"2024-01-01T00:00:00Z|crashed\n",
                                                                "2024-01-01T00:00:00Z|crashed\n",
                                                                "2024-01-01T00:00:09Z|runs\n"}));
}

TEST(LogTailer, TaskEndsByItselfWhenTheTailerEnds) {
    Fixture f;  // the engine does not know the container
    testing::LogCapture logs;
    auto [tx, rx] = core::Watch<bool>::create(false);
    // The watch never changes: the task ends because the tailer did.
    testing::run_async(program_log_task(program, ShutdownReceiver{rx},
                                        f.recorder.io(), f.settings()),
                       5s);
    EXPECT_FALSE(logs.contains("Cancellation signal received for program logs."));
    EXPECT_TRUE(f.log_requests().empty());
}

TEST(LogTailer, WithoutPositionSendsTheWholeLogAndStoresTheLastLineOfTheWrittenBatch) {
    Fixture f;
    f.running();
    f.engine.route("GET", logs_path,
                   followed({out("2024-01-02T03:04:05.000000001Z hello\n"), err("2024-01-02T03:04:06Z on stderr\n"),
                             out("no-blank-here\n"), out("yesterday one\n"), FakeEngine::frame(0, "2024-01-02T03:04:07Z in\n"),
                             out("2024-01-02T03:04:08+01:00 \xff bad byte\n")}));
    f.run_until([&] { return !f.recorder.stored().empty(); });
    ASSERT_EQ(f.log_requests().size(), 1u);
    EXPECT_EQ(f.log_requests()[0].query, "follow=true&stdout=true&stderr=true&timestamps=true");
    // Sent by the timer, all in one batch, in order; the body keeps its newline.
    ASSERT_EQ(f.recorder.sent().size(), 1u);
    EXPECT_EQ(f.recorder.all_sent(),
              (std::vector<std::string>{"2024-01-02T03:04:05.000000001Z|hello\n", "2024-01-02T03:04:06Z|on stderr\n",
                                        "2024-01-02T03:04:08+01:00|\xef\xbf\xbd bad byte\n"}));
    EXPECT_EQ(f.recorder.stored(), (std::vector<std::string>{"2024-01-02T03:04:08+01:00"}));
    // The position file exists now (created by the first read) with no entry.
    EXPECT_EQ(f.positions.read(program + ".json"), R"({"last_position":{},"refresh_tailing":false})");
}

TEST(LogTailer, StoredPositionBacktracksAndKeepsOnlyLaterLines) {
    Fixture f;
    f.running();
    f.store_position("1704164585123456");
    // 1704164585.123456 is 2024-01-02T03:03:05.123456Z.
    f.engine.route("GET", logs_path,
                   followed({out("2024-01-02T03:03:05.123456Z at the position\n"),
                             out("2024-01-02T03:03:05.123456001Z a nanosecond later\n"),
                             out("2024-01-02T03:03:04Z earlier\n"), out("2024-01-02T03:04:00Z later\n")}));
    testing::LogCapture logs;
    f.run_until([&] { return f.recorder.all_sent().size() == 2; });
    ASSERT_EQ(f.log_requests().size(), 1u);
    EXPECT_EQ(f.log_requests()[0].query, "follow=true&stdout=true&stderr=true&timestamps=true&since=1704164525");
    EXPECT_TRUE(logs.contains(core::log::Level::Debug,
                              "Backtracking logs for program_id: prog-1 with the position timestamp: 1704164585"));
    EXPECT_EQ(f.recorder.all_sent(), (std::vector<std::string>{"2024-01-02T03:03:05.123456001Z|a nanosecond later\n",
                                                                "2024-01-02T03:04:00Z|later\n"}));
}

// A reopen replays the minute before its stored position; a batch of that replay stores its last
// line less a minute, which must not take the position back behind where the open started, or
// each replay cut short would widen the next one.
TEST(LogTailer, ABatchOfAReplayNeverMovesThePositionBeforeTheOneTheOpenStartedFrom) {
    const std::string stored = "1704067800000000";  // 2024-01-01T00:10:00Z
    struct Case {
        int last_second;       // the first batch holds the lines of 00:10:01 up to 00:10:{this}
        std::string expected;  // the position stored after it
    };
    for (const auto& c : {Case{5, stored}, Case{59, stored}, Case{90, "1704067830000000"}}) {
        SCOPED_TRACE(c.last_second);
        Fixture f;
        f.running();
        f.store_position(stored);
        std::atomic<int> advanced{0};
        f.recorder.advance = [&](std::string program_id, std::string timestamp,
                                 std::optional<std::int64_t> not_before) -> core::Task<void> {
            co_await update_log_position(std::move(program_id), std::move(timestamp), not_before);
            ++advanced;
        };
        std::string lines;
        for (int i = 0; i <= c.last_second; ++i)
            lines += out(fmt::format("2024-01-01T00:{:02}:{:02}Z line {}\n", 10 + i / 60, i % 60, i));
        // The engine's replay from 00:09:00 on, then nothing more: the first batch goes out with
        // the timer, and the tailer is stopped after it.
        std::string replay;
        for (int i = 0; i < 60; ++i) replay += out(fmt::format("2024-01-01T00:09:{:02}Z before\n", i));
        f.engine.route("GET", logs_path, followed({replay + lines}));
        f.run_until([&] { return advanced == 1; });
        ASSERT_EQ(f.recorder.sent().size(), 1u);
        EXPECT_EQ(f.recorder.sent()[0].size(), static_cast<std::size_t>(c.last_second));
        EXPECT_EQ(f.positions.read(program + ".json"),
                  R"({"last_position":{")" + program + R"(":{"timestamp":")" + c.expected + R"("}},"refresh_tailing":false})");
    }
}

TEST(LogTailer, UnconvertiblePositionStillBacktracksButFiltersNothing) {
    Fixture f;
    f.running();
    f.store_position("not-a-number");
    f.engine.route("GET", logs_path, followed({out("1999-01-01T00:00:00Z old\n"), out("2024-01-01T00:00:00Z new\n")}));
    testing::LogCapture logs;
    f.run_until([&] { return f.recorder.all_sent().size() == 2; });
    EXPECT_TRUE(logs.contains(core::log::Level::Debug,
                              "Backtracking logs for program_id: prog-1 with the position timestamp: 0"));
    // since -60 means the whole log: nothing is sent to the engine.
    EXPECT_EQ(f.log_requests().at(0).query, "follow=true&stdout=true&stderr=true&timestamps=true");
    EXPECT_EQ(f.recorder.all_sent(),
              (std::vector<std::string>{"1999-01-01T00:00:00Z|old\n", "2024-01-01T00:00:00Z|new\n"}));
}

TEST(LogTailer, FrozenPositionIsLeftAsItIs) {
    Fixture f;
    f.running();
    f.store_position("0", /*frozen=*/true);
    f.engine.route("GET", logs_path, followed({out("2024-01-01T00:00:00Z a\n"), out("2024-01-01T00:00:01Z b\n")}));
    f.run_for(500ms);
    EXPECT_EQ(f.recorder.all_sent().size(), 2u);
    EXPECT_TRUE(f.recorder.stored().empty());
}

TEST(LogTailer, FlushesAfterEveryHundredAndTheRestByTheTimer) {
    Fixture f;
    f.running();
    std::string burst;
    for (int i = 0; i < 250; ++i) burst += out(fmt::format("2024-01-01T00:00:00.{:09}Z line {}\n", i, i));
    f.engine.route("GET", logs_path, followed({burst}));
    f.run_until([&] { return f.recorder.all_sent().size() == 250; });
    auto sent = f.recorder.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 100u);
    EXPECT_EQ(sent[1].size(), 100u);
    EXPECT_EQ(sent[2].size(), 50u);
    EXPECT_EQ(sent[2].back(), "2024-01-01T00:00:00.000000249Z|line 249\n");
}

TEST(LogTailer, AKeptLineFlushesABatchOlderThanOnePeriod) {
    Fixture f;
    f.running();
    // Lines every 40 ms: the 200 ms timer does not fire between them, the age rule sends.
    std::vector<std::string> pieces;
    for (int i = 0; i < 15; ++i) pieces.push_back(out(fmt::format("2024-01-01T00:00:{:02}Z n{}\n", i, i)));
    f.engine.route("GET", logs_path, followed(pieces, false, 40ms));
    f.run_until([&] { return f.recorder.all_sent().size() == 15; });
    auto sent = f.recorder.sent();
    ASSERT_GE(sent.size(), 2u);
    // The first batch went out with the line that found it one period old, several lines in.
    EXPECT_GE(sent[0].size(), 2u);
    EXPECT_EQ(f.recorder.all_sent().size(), 15u);
}

// A timer runs only while a batch waits to be flushed: with the clock standing still, the tailer
// holds one for a batched line, and none once the batch went out.
TEST(LogTailer, ATimerRunsOnlyWhileABatchWaitsToBeFlushed) {
    testing::ScopedManualClock clock;
    Fixture f;
    f.running();
    f.engine.route("GET", logs_path, followed({out("2024-01-01T00:00:00Z a\n"), out("2024-01-01T00:00:01Z b\n")}, false, 1500ms));
    f.run_while([&]() -> core::Task<void> {
        for (std::size_t line = 1; line <= 2; ++line) {
            // The line is batched: its flush timer is the one wait on the clock.
            EXPECT_TRUE(co_await testing::eventually([&] { return clock->pending() == 1; }, 5s)) << "line " << line;
            EXPECT_EQ(f.recorder.all_sent().size(), line - 1);
            clock->advance(200ms);
            EXPECT_TRUE(co_await testing::eventually([&] { return f.recorder.all_sent().size() == line; }, 5s))
                << "line " << line;
            // Sent: the tailer waits for the next frame (or the log's end) with no timer.
            EXPECT_TRUE(co_await testing::eventually([&] { return clock->pending() == 0; }, 1s)) << "line " << line;
        }
    });
    EXPECT_EQ(f.recorder.all_sent(),
              (std::vector<std::string>{"2024-01-01T00:00:00Z|a\n", "2024-01-01T00:00:01Z|b\n"}));
}

TEST(LogTailer, StreamErrorDiscardsTheBatchAndTheReopenSendsItAgain) {
    Fixture f;
    f.running();
    std::string thirty;
    for (int i = 0; i < 30; ++i) thirty += out(fmt::format("2024-01-01T00:00:{:02}Z first {}\n", i, i));
    int opens = 0;
    f.engine.route("GET", logs_path, [&](const testing::EngineRequestRecord&) {
        if (++opens == 1) {
            auto a = followed({thirty});
            a.close_mid_body = true;  // the connection drops without the final chunk
            return a;
        }
        // The engine gives the whole log again (nothing was stored: since 0).
        return followed({thirty + out("2024-01-01T00:01:00Z second\n")});
    });
    testing::LogCapture logs;
    f.run_until([&] {
        const auto stored = f.recorder.stored();
        return f.recorder.all_sent().size() >= 31 && !stored.empty() && stored.back() == "2024-01-01T00:01:00Z";
    });
    EXPECT_GE(f.log_requests().size(), 2u);
    // The 30 lines of the broken stream were not sent with it and stored nothing, so the reopen
    // read them again: each went out once, in order.
    auto sent = f.recorder.all_sent();
    ASSERT_EQ(sent.size(), 31u);
    EXPECT_EQ(sent.front(), "2024-01-01T00:00:00Z|first 0\n");
    EXPECT_EQ(sent.back(), "2024-01-01T00:01:00Z|second\n");
    EXPECT_EQ(f.recorder.stored().back(), "2024-01-01T00:01:00Z");
    EXPECT_NE(logs.text().find("Error fetching logs: "), std::string::npos) << logs.text();
}

// Line i of a program that writes one line a second: its time and its frame in the recorder.
std::string line_time(int i) { return fmt::format("2024-01-01T{:02}:{:02}:{:02}Z", i / 3600, i / 60 % 60, i % 60); }
int line_index(const std::string& frame) { return std::stoi(frame.substr(frame.find("|line ") + 6)); }
bool holds_line_in(const std::vector<std::string>& frames, int from, int to) {
    for (const auto& frame : frames)
        if (const int i = line_index(frame); i >= from && i < to) return true;
    return false;
}

TEST(LogTailer, AnOutageLongerThanTheReplayWindowLosesNoLine) {
    Fixture f;
    f.running();
    f.recorder.advance = update_log_position;
    constexpr int total = 360;
    constexpr int outage_from = 100, outage_to = 200;  // 100 s of log time without the channel
    constexpr int first_run = 300;                     // lines the container wrote before the restart
    // The engine starts at `since`, as a real one does; the first run gets what was written by then.
    int opens = 0;
    f.engine.route("GET", logs_path, [&](const testing::EngineRequestRecord& request) {
        const auto at = request.query.find("since=");
        const long since = at == std::string::npos ? 0 : std::stol(request.query.substr(at + 6));
        const int first = std::max(0, static_cast<int>(since - 1704067200));
        std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks;
        const int last = ++opens == 1 ? first_run : total;
        for (int i = first; i < last; i += 10) {
            std::string piece;
            for (int j = i; j < std::min(i + 10, last); ++j) piece += out(line_time(j) + fmt::format(" line {}\n", j));
            // The first outage line comes well after the flush period, so the lines before it
            // go out in batches of their own however slowly the machine runs.
            chunks.emplace_back(i == outage_from ? 2s : 40ms, std::move(piece));
        }
        return FakeEngineAnswer::stream("application/vnd.docker.multiplexed-stream", std::move(chunks), false);
    });
    // The channel is gone for the batches that hold an outage line; it is back for the last ones
    // of the first run, before the tailing is restarted.
    f.recorder.refuse = [](const std::vector<std::string>& frames) { return holds_line_in(frames, outage_from, outage_to); };
    // Runs the tailer until the line went out or was refused and, when `stored` is given, until
    // the position file holds it: the position is written after the batch is, and the tailer's
    // stop may rightly cancel a write that has not yet happened.
    auto run_until_sent = [&](int line, std::string stored = {}) {
        f.run_until([&] {
            if (!stored.empty() && f.positions.read(program + ".json") != stored) return false;
            std::lock_guard l(f.recorder.m);
            for (const auto* batches : {&f.recorder.batches, &f.recorder.refused})
                if (!batches->empty() && line_index(batches->back().back()) == line) return true;
            return false;
        });
    };
    auto stored_at = [&](int line) {
        return R"({"last_position":{")" + program + R"(":{"timestamp":")" +
               std::to_string(core::rfc3339::parse(line_time(line))->minus_seconds(60).unix_micros()) +
               R"("}},"refresh_tailing":false})";
    };
    run_until_sent(first_run - 1);
    auto first = f.recorder.all_sent();

    // The last line written before the outage is where the position stays, less 60 s, although
    // later batches were written again.
    int before_outage = -1;
    for (const auto& frame : first)
        if (line_index(frame) < outage_from) before_outage = std::max(before_outage, line_index(frame));
    ASSERT_EQ(before_outage, outage_from - 1);
    EXPECT_EQ(f.positions.read(program + ".json"), stored_at(before_outage));

    f.recorder.refuse = nullptr;
    run_until_sent(total - 1, stored_at(total - 1));
    auto all = f.recorder.all_sent();
    std::map<int, int> times_sent;
    for (const auto& frame : all) ++times_sent[line_index(frame)];

    std::set<int> written_after_outage;
    for (const auto& frame : first)
        if (line_index(frame) >= outage_to) written_after_outage.insert(line_index(frame));
    for (int i = 0; i < total; ++i) {
        EXPECT_GE(times_sent[i], 1) << "line " << i << " was lost";
        // Sent again: only the replay window before the stored line, and what went out after
        // the outage but before the restart.
        if (times_sent[i] > 1) {
            EXPECT_TRUE((i > before_outage - 60 && i <= before_outage) || written_after_outage.count(i) == 1)
                << "line " << i << " sent " << times_sent[i] << " times";
        }
        EXPECT_LE(times_sent[i], 2) << "line " << i;
    }
    EXPECT_EQ(f.positions.read(program + ".json"), stored_at(total - 1));
}

TEST(LogTailer, RefusedOpenIsRetriedAfterAPauseNotInATightLoop) {
    Fixture f;
    f.running();
    f.engine.route("GET", logs_path, FakeEngineAnswer::error(500, "engine is busy"));
    testing::LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    f.run_until([&] { return f.log_requests().size() >= 3; });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Each open after the first waits its 150 ms pause, however slowly the machine runs.
    const auto opens = f.log_requests().size();
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LE(opens, 1 + static_cast<std::size_t>(elapsed / 150ms));
    EXPECT_TRUE(logs.contains(core::log::Level::Debug,
                              "Error fetching logs: Docker responded with status code 500: engine is busy"));
}

TEST(LogTailer, AnEndedLogIsOpenedAgainOnceTheContainerRunsAgain) {
    Fixture f;
    f.recorder.advance = update_log_position;
    // Running at the start, stopped after its log ends, then started again by the engine.
    std::atomic<int> inspections{0};
    std::atomic<bool> runs_again{false};
    f.engine.route("GET", inspect_path, [&](const testing::EngineRequestRecord&) {
        const bool running = ++inspections == 1 || runs_again;
        return FakeEngineAnswer::json(200, running ? R"({"State":{"Running":true}})" : R"({"State":{"Running":false}})");
    });
    int opens = 0;
    f.engine.route("GET", logs_path, [&](const testing::EngineRequestRecord&) {
        if (++opens == 1) return followed({out("2024-01-01T00:00:00Z first run\n")}, /*end=*/true);
        // Runs on: this log does not end.
        return followed({out("2024-01-01T00:00:00Z first run\n"), out("2024-01-01T00:00:10Z second run\n")});
    });
    testing::LogCapture logs;
    f.run_while([&]() -> core::Task<void> {
        // The entry batched before the end goes out with the timer; the stopped container is
        // looked at again without a reopen.
        EXPECT_TRUE(co_await testing::eventually([&] { return f.recorder.all_sent().size() == 1 && inspections >= 3; }));
        EXPECT_EQ(f.log_requests().size(), 1u);
        runs_again = true;
        EXPECT_TRUE(co_await testing::eventually([&] { return f.recorder.all_sent().size() == 3; }));
    });
    ASSERT_EQ(f.log_requests().size(), 2u);
    // Opened again as after any stop: from the stored position, less 60 s, with the pause.
    EXPECT_EQ(f.log_requests()[1].query, "follow=true&stdout=true&stderr=true&timestamps=true&since=1704067080");
    EXPECT_TRUE(logs.contains(core::log::Level::Debug,
                              "Backtracking logs for program_id: prog-1 with the position timestamp: 1704067140"));
    // The first run's line comes again with the 60 s replay.
    EXPECT_EQ(f.recorder.all_sent(),
              (std::vector<std::string>{"2024-01-01T00:00:00Z|first run\n", "2024-01-01T00:00:00Z|first run\n",
                                        "2024-01-01T00:00:10Z|second run\n"}));
}

TEST(LogTailer, AnEndedLogOfAContainerThatIsGoneIsNotOpenedAgain) {
    Fixture f;
    std::atomic<int> inspections{0};
    f.engine.route("GET", inspect_path, [&](const testing::EngineRequestRecord&) {
        if (++inspections == 1) return FakeEngineAnswer::json(200, R"({"State":{"Running":true}})");
        return FakeEngineAnswer::error(404, "no such container");
    });
    f.engine.route("GET", logs_path, followed({out("2024-01-01T00:00:00Z last words\n")}, /*end=*/true));
    f.run_while([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await testing::eventually([&] { return inspections == 2; }));
        // Several check periods later: not looked at again, not reopened.
        (void)co_await testing::eventually([&] { return inspections > 2; }, 1s);
    });
    EXPECT_EQ(inspections, 2);
    EXPECT_EQ(f.log_requests().size(), 1u);
    EXPECT_EQ(f.recorder.all_sent(), (std::vector<std::string>{"2024-01-01T00:00:00Z|last words\n"}));
}

TEST(LogTailer, ShutdownEndsTheTaskWithItsLineOnlyForTrue) {
    for (bool value : {true, false}) {
        Fixture f;
        f.running();
        f.engine.route("GET", logs_path, followed({out("2024-01-01T00:00:00Z x\n")}));
        testing::LogCapture logs;
        auto t0 = std::chrono::steady_clock::now();
        testing::run_async([&]() -> core::Task<void> {
            auto [tx, rx] = core::Watch<bool>::create(false);
            auto ex = co_await core::asio::this_coro::executor;
            auto done = core::Channel<int>::create(1);
            core::asio::co_spawn(ex, program_log_task(program, ShutdownReceiver{rx}, f.recorder.io(), f.settings()),
                                 [done](std::exception_ptr) { done->try_send(1); });
            co_await core::sleep(100ms);
            tx.send(value);
            co_await done->receive();
        }(), 5s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);  // room for a loaded machine
        EXPECT_EQ(logs.contains(core::log::Level::Debug, "Cancellation signal received for program logs."), value);
    }
}

}  // namespace
}  // namespace tamberg::parts::cc
