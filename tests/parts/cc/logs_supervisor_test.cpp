// The program-logs supervisor and its logs task, with scripted programs and containers and
// tailers that record their start and their stop.
#include "parts/cc/logs_supervisor.hpp"

#include <atomic>
#include <algorithm>
#include <mutex>

#include <gtest/gtest.h>

#include "core/task.hpp"
#include "net/http/http_client.hpp"
#include "parts/cc/cc_handler.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using core::log::Level;

const std::string start_line = "Starting fetching and sending program logs for any active program channels.";
const std::string stopped_line = "Stopped fetching and sending program logs.";
const std::string received_line = "Shutdown signal received for program logs, exiting.";
const std::string no_state_line = "Could not get remote state, so didn't start program logging.";
const std::string auto_signal = "Sent shutdown signal to program logs task.";
const std::string auto_graceful = "Program logs task stopped gracefully.";
const std::string refresh_signal =
    "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or starting of "
    "programs";
const std::string refresh_graceful = "Program logs task stopped gracefully and will be restarted.";

api::DeviceProgram program(std::string id) {
    api::DeviceProgram p;
    p.id = std::move(id);
    return p;
}

// Scripted cloud and engine; tailers that wait for the signal and record what they saw.
struct World {
    std::mutex m;
    std::vector<std::string> started;  // program ids, in start order
    std::vector<std::string> stopped;
    std::atomic<int> fetches{0};
    std::atomic<int> listings{0};
    std::atomic<bool> fetch_fails{false};
    std::atomic<bool> fetch_hangs{false};
    std::atomic<bool> engine_fails{false};
    std::atomic<int> fetch_failures{0};    // fetches that fail before they answer
    std::atomic<int> listing_failures{0};  // listings that fail before they answer
    std::chrono::milliseconds retry_pause{50};
    std::atomic<bool> logs_task_throws{false};
    std::atomic<int> logs_tasks{0};  // logs tasks begun

    ProgramLogsSettings logs_settings() {
        ProgramLogsSettings s;
        s.fetch_timeout = 200ms;
        s.retry_pause = retry_pause;
        s.fetch_device_programs = [this]() -> core::Task<std::optional<std::vector<api::DeviceProgram>>> {
            ++fetches;
            if (fetch_hangs) co_await core::sleep(60s);
            if (fetch_fails || fetch_failures-- > 0) co_return std::nullopt;
            co_return std::vector<api::DeviceProgram>{program("b"), program("a"), program("no-container")};
        };
        s.container_names = [this]() -> core::Task<std::optional<std::set<std::string>>> {
            ++listings;
            if (engine_fails || listing_failures-- > 0) co_return std::nullopt;
            co_return std::set<std::string>{"a", "b", "not-a-program"};
        };
        s.start_tailer = [this](const core::asio::any_io_executor& ex, std::string id, ShutdownReceiver shutdown) {
            {
                std::lock_guard l(m);
                started.push_back(id);
            }
            core::spawn_task(ex, "tailer " + id, tailer(id, std::move(shutdown)), core::TaskEnd::Expected);
        };
        return s;
    }
    core::Task<void> tailer(std::string id, ShutdownReceiver shutdown) {
        co_await shutdown.watch.changed();
        std::lock_guard l(m);
        stopped.push_back(id);
    }
    SupervisorSettings supervisor_settings() {
        SupervisorSettings s;
        s.logs_task = [this](ShutdownReceiver shutdown) -> core::Task<void> {
            ++logs_tasks;
            if (logs_task_throws) throw std::runtime_error("boom");
            co_await start_program_logs(std::move(shutdown), logs_settings());
        };
        return s;
    }
    std::vector<std::string> starts() {
        std::lock_guard l(m);
        return started;
    }
    std::vector<std::string> stops() {
        std::lock_guard l(m);
        return stopped;
    }
};

struct Shared {
    SharedConnectionMode mode = core::make_guarded(ConnectionMode::Autonomous);
    SharedLogsUpToDate up_to_date = core::make_guarded(true);
};

// Runs the supervisor while `script` drives the shared values, then cancels it and waits for it.
template <typename Script>
void with_supervisor(World& world, Shared& shared, Script script, SupervisorSettings settings) {
    testing::run_async([&]() -> core::Task<void> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        tasks.spawn("supervisor", send_program_logs(shared.mode, shared.up_to_date, std::move(settings)));
        co_await script();
        tasks.cancel();
        co_await tasks.wait();
    }(), 10s);
}
template <typename Script>
void with_supervisor(World& world, Shared& shared, Script script) {
    with_supervisor(world, shared, std::move(script), world.supervisor_settings());
}

// The messages of the supervisor and its logs task, in order, without the tailers' lines.
std::vector<std::string> lines(const testing::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.target == cc_handler_target || r.target == program_logs_target) out.push_back(r.message);
    return out;
}

// Waits until the supervisor and its logs task have written `count` lines, the last one `last`.
core::Task<bool> lines_reach(const testing::LogCapture& logs, std::size_t count, const std::string& last) {
    co_return co_await testing::eventually([&] {
        auto now = lines(logs);
        return now.size() >= count && now[count - 1] == last;
    });
}

// A pause in which the supervisor's 5 ms tick runs many times: for checks that nothing happens.
constexpr auto quiet_ticks = 50ms;

TEST(ProgramLogsSupervisor, OnlineStartsOneTaskAutonomousStopsItOnlineAgainStartsANewOne) {
    World world;
    Shared shared;
    testing::LogCapture logs;
    std::vector<std::string> seen;  // before the test ends the supervisor
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        co_await core::sleep(quiet_ticks);
        EXPECT_TRUE(world.starts().empty());  // autonomous: nothing
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
        // Device programs in the order received, only those with a container.
        EXPECT_EQ(world.starts(), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(world.fetches.load(), 1);
        co_await shared.mode->set(ConnectionMode::Autonomous);
        EXPECT_TRUE(co_await lines_reach(logs, 5, auto_graceful));
        // The tailers end on their own threads, once they see the signal.
        EXPECT_TRUE(co_await testing::eventually([&] { return world.stops().size() == 2; }));
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 4; }));
        EXPECT_TRUE(co_await lines_reach(logs, 6, start_line));
        seen = lines(logs);
    });
    EXPECT_EQ(world.starts(), (std::vector<std::string>{"b", "a", "b", "a"}));
    EXPECT_EQ(seen, (std::vector<std::string>{start_line, auto_signal, received_line, stopped_line,
                                               auto_graceful, start_line}));
    EXPECT_TRUE(logs.contains(Level::Info, start_line));
    EXPECT_TRUE(logs.contains(Level::Debug, auto_signal));
    EXPECT_TRUE(logs.contains(Level::Debug, auto_graceful));
}

// The supervisor waits for a write of either value, not for time: with the clock standing still it
// acts on each change, and while autonomous it waits on the mode alone.
TEST(ProgramLogsSupervisor, ActsOnEveryChangeWithTheClockStandingStill) {
    testing::ScopedManualClock clock;
    World world;
    Shared shared;
    testing::LogCapture logs;
    std::vector<std::string> seen;  // before the test ends the supervisor
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        EXPECT_TRUE(co_await testing::eventually([&] { return shared.mode->watching() == 1; }));
        EXPECT_EQ(shared.up_to_date->watching(), 0u);
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
        EXPECT_TRUE(co_await testing::eventually(
            [&] { return shared.mode->watching() == 1 && shared.up_to_date->watching() == 1; }));
        co_await shared.up_to_date->set(false);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 4; }));
        co_await shared.mode->set(ConnectionMode::Autonomous);
        EXPECT_TRUE(co_await lines_reach(logs, 10, auto_graceful));
        seen = lines(logs);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.stops().size() == 4; }));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{start_line, refresh_signal, received_line, stopped_line, refresh_graceful,
                                               start_line, auto_signal, received_line, stopped_line, auto_graceful}));
}

TEST(ProgramLogsSupervisor, ClearedFlagRestartsTheTaskAndEveryTailer) {
    World world;
    Shared shared;
    testing::LogCapture logs;
    std::vector<std::string> seen;  // before the test ends the supervisor
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
        EXPECT_TRUE(co_await shared.up_to_date->get());
        co_await shared.up_to_date->set(false);  // a deployment, say
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 4; }));
        EXPECT_TRUE(co_await shared.up_to_date->get());  // set again by the restart
        EXPECT_TRUE(co_await lines_reach(logs, 6, start_line));
        EXPECT_TRUE(co_await testing::eventually([&] { return world.stops().size() >= 2; }));
        co_await core::sleep(quiet_ticks);
        auto stops = world.stops();
        std::sort(stops.begin(), stops.end());
        EXPECT_EQ(stops, (std::vector<std::string>{"a", "b"}));  // the first round only
        seen = lines(logs);
    });
    EXPECT_EQ(world.starts(), (std::vector<std::string>{"b", "a", "b", "a"}));
    EXPECT_EQ(seen, (std::vector<std::string>{start_line, refresh_signal, received_line, stopped_line,
                                               refresh_graceful, start_line}));
    EXPECT_EQ(world.fetches.load(), 2);
}

// A program start holds the flag, written false, while the engine starts the container: the
// supervisor does not look at it while autonomous, so going autonomous still stops the tailing at
// once, and going online waits for the start and tails only after it.
TEST(ProgramLogsSupervisor, AFlagHeldByAStartDelaysOnlyTheNextStartOfTheTailing) {
    World world;
    Shared shared;
    testing::LogCapture logs;
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
        auto held = co_await shared.up_to_date->lock();
        *held = false;
        co_await shared.mode->set(ConnectionMode::Autonomous);
        EXPECT_TRUE(co_await lines_reach(logs, 5, auto_graceful));
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return shared.up_to_date->waiting() == 1; }));
        EXPECT_EQ(world.logs_tasks.load(), 1);
        held.release();
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 4; }));
        EXPECT_TRUE(co_await lines_reach(logs, 6, start_line));
        EXPECT_TRUE(co_await shared.up_to_date->get());
    });
    EXPECT_EQ(world.logs_tasks.load(), 2);
}

// A failed or hanging fetch, or an engine that cannot list its containers, is tried again after a
// pause by the same logs task, until the tailers can start: nothing else has to change for them.
TEST(ProgramLogsSupervisor, AFailedOrHangingFetchOrListingIsTriedAgainUntilTheTailersStart) {
    const std::string no_list_line = "Could not list the containers, so no program is tailed.";
    for (const char* what : {"fetch fails", "fetch hangs", "listing fails"}) {
        SCOPED_TRACE(what);
        const std::string_view which = what;
        World world;
        if (which == "fetch fails") world.fetch_fails = true;
        if (which == "fetch hangs") world.fetch_hangs = true;
        if (which == "listing fails") world.engine_fails = true;
        const std::string& failure_line = which == "listing fails" ? no_list_line : no_state_line;
        Shared shared;
        testing::LogCapture logs;
        std::vector<std::string> seen;  // before the test ends the supervisor
        with_supervisor(world, shared, [&]() -> core::Task<void> {
            co_await shared.mode->set(ConnectionMode::Online);
            // The hanging fetch gives up after 200 ms each time.
            EXPECT_TRUE(co_await lines_reach(logs, 3, failure_line));
            EXPECT_TRUE(world.starts().empty());
            world.fetch_fails = false;
            world.fetch_hangs = false;
            world.engine_fails = false;
            EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
            seen = lines(logs);
        });
        EXPECT_EQ(world.starts(), (std::vector<std::string>{"b", "a"}));
        EXPECT_EQ(world.logs_tasks.load(), 1);  // no restart was needed
        ASSERT_GE(seen.size(), 3u);
        EXPECT_EQ(seen[0], start_line);
        for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], failure_line) << i;
        EXPECT_TRUE(logs.contains(Level::Error, failure_line));
        // Only what failed is asked for again.
        if (which == "listing fails") EXPECT_EQ(world.fetches.load(), 1);
        else EXPECT_EQ(world.listings.load(), 1);
    }
}

// The pause after each failure starts at 5 s and doubles up to 60 s (measured on a clock that
// moves only when the test moves it).
TEST(ProgramLogsSupervisor, ThePauseBeforeEachRetryDoublesFromFiveSecondsUpToAMinute) {
    for (bool listing : {false, true}) {
        SCOPED_TRACE(listing ? "listing" : "fetch");
        testing::ScopedManualClock clock;
        World world;
        world.retry_pause = 5s;
        (listing ? world.listing_failures : world.fetch_failures) = 7;
        auto& tries = listing ? world.listings : world.fetches;
        Shared shared;
        testing::LogCapture logs;
        with_supervisor(world, shared, [&]() -> core::Task<void> {
            co_await shared.mode->set(ConnectionMode::Online);
            int expected_tries = 1;
            for (auto pause : {5s, 10s, 20s, 40s, 60s, 60s, 60s}) {
                // Failed: the task waits for its pause, and only for it.
                EXPECT_TRUE(co_await testing::eventually([&] { return tries.load() == expected_tries && clock->pending() == 1; }))
                    << expected_tries;
                EXPECT_EQ(*clock->next_deadline() - clock->now(), pause);
                EXPECT_EQ(clock->advance(pause - 1ms), 0u);
                EXPECT_EQ(tries.load(), expected_tries);
                EXPECT_EQ(clock->advance(1ms), 1u);
                ++expected_tries;
            }
            EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
            EXPECT_EQ(tries.load(), 8);
        });
        EXPECT_EQ(logs.count(listing ? "Could not list the containers, so no program is tailed." : no_state_line), 7u);
    }
}

// The retry against the fake cloud: its programs call answers 500 once, then the programs.
TEST(ProgramLogsSupervisor, AProgramsCallThatFailsOnceIsMadeAgainAndTheTailersStart) {
    testing::ScopedManualClock clock;
    testing::FakeCloud cloud(testing::FakeCloud::Options{false});
    std::atomic<int> calls{0};
    cloud.on("GET", "/agent/authenticated/programs", [&](const testing::RecordedRequest&) {
        if (++calls == 1) return testing::Reply{500, ""};
        return testing::ok(R"({"programs":[{"id":"b","name":"B","hardRealtime":false},{"id":"no-container","name":"N","hardRealtime":false},{"id":"a","name":"A","hardRealtime":false}]})");
    });
    World world;
    Shared shared;
    testing::LogCapture logs;
    std::vector<std::string> seen;  // before the test ends the supervisor
    auto settings = world.supervisor_settings();
    settings.logs_task = [&world, &cloud](ShutdownReceiver shutdown) -> core::Task<void> {
        auto s = world.logs_settings();
        s.retry_pause = 5s;
        s.fetch_timeout = 30s;
        s.fetch_device_programs = [&cloud]() -> core::Task<std::optional<std::vector<api::DeviceProgram>>> {
            auto config = config::AgentConfig::parse("agent_id: agent-1\nagent_secret: secret-1\n");
            api::AgentApi agent_api(net::http::HttpClient::create(), *config);
            agent_api.set_base_url(cloud.base_url());
            co_return co_await agent_api.get_device_programs();
        };
        co_await start_program_logs(std::move(shutdown), std::move(s));
    };
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await lines_reach(logs, 2, no_state_line));
        EXPECT_TRUE(co_await testing::eventually([&] { return clock->pending() == 1; }));
        EXPECT_TRUE(world.starts().empty());
        clock->advance(5s);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.starts().size() == 2; }));
        seen = lines(logs);
    }, settings);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(world.starts(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(seen, (std::vector<std::string>{start_line, no_state_line}));
}

// A stop ends the task at once, also in the pause between two tries (a minute here) and in a
// fetch that does not answer.
TEST(ProgramLogsSupervisor, AStopEndsTheRetriesAtOnce) {
    for (bool in_fetch : {false, true}) {
        SCOPED_TRACE(in_fetch ? "in the fetch" : "in the pause");
        World world;
        world.engine_fails = !in_fetch;
        world.fetch_hangs = in_fetch;
        world.retry_pause = 60s;
        Shared shared;
        testing::LogCapture logs;
        auto settings = world.supervisor_settings();
        settings.logs_task = [&world](ShutdownReceiver shutdown) -> core::Task<void> {
            auto s = world.logs_settings();
            s.fetch_timeout = 60s;
            co_await start_program_logs(std::move(shutdown), std::move(s));
        };
        const std::string failure = in_fetch ? start_line : "Could not list the containers, so no program is tailed.";
        const auto t0 = std::chrono::steady_clock::now();
        with_supervisor(world, shared, [&]() -> core::Task<void> {
            co_await shared.mode->set(ConnectionMode::Online);
            EXPECT_TRUE(co_await lines_reach(logs, in_fetch ? 1 : 2, failure));
            EXPECT_TRUE(co_await testing::eventually([&] { return world.fetches.load() == 1; }));
            co_await shared.mode->set(ConnectionMode::Autonomous);
            EXPECT_TRUE(co_await lines_reach(logs, in_fetch ? 5 : 6, auto_graceful));
        }, settings);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
        EXPECT_TRUE(world.starts().empty());
        std::vector<std::string> expected{start_line};
        if (!in_fetch) expected.push_back(failure);
        for (const auto& line : {auto_signal, received_line, stopped_line, auto_graceful}) expected.push_back(line);
        EXPECT_EQ(lines(logs), expected);
    }
}

TEST(ProgramLogsSupervisor, ATaskThatFailedIsReportedAtTheNextStop) {
    World world;
    world.logs_task_throws = true;
    Shared shared;
    testing::LogCapture logs;
    with_supervisor(world, shared, [&]() -> core::Task<void> {
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.logs_tasks.load() == 1; }));
        co_await core::sleep(quiet_ticks);
        EXPECT_TRUE(lines(logs).empty());  // reported only when stopped
        co_await shared.mode->set(ConnectionMode::Autonomous);
        EXPECT_TRUE(co_await testing::eventually([&] { return !lines(logs).empty(); }));
    });
    EXPECT_EQ(lines(logs), (std::vector<std::string>{"Program logs task failed to finish gracefully: Panic(\"boom\")"}));
    EXPECT_TRUE(logs.contains(Level::Error, "Program logs task failed to finish gracefully: Panic(\"boom\")"));
}

TEST(ProgramLogsSupervisor, CancellingTheSupervisorEndsTheLogsTaskWhereverItWaits) {
    World world;
    world.fetch_hangs = true;
    Shared shared;
    testing::LogCapture logs;
    auto logs_task_over = std::make_shared<std::atomic<bool>>(false);
    auto settings = world.supervisor_settings();
    settings.logs_task = [&world, logs_task_over](ShutdownReceiver shutdown) -> core::Task<void> {
        struct Over {
            std::shared_ptr<std::atomic<bool>> flag;
            ~Over() { *flag = true; }
        } over{logs_task_over};
        auto s = world.logs_settings();
        s.fetch_timeout = 60s;  // held in the fetch: no shutdown signal can reach it there
        co_await start_program_logs(std::move(shutdown), std::move(s));
    };
    testing::run_async([&]() -> core::Task<void> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        tasks.spawn("supervisor", send_program_logs(shared.mode, shared.up_to_date, settings));
        co_await shared.mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await testing::eventually([&] { return world.fetches.load() == 1; }, 2s));
        tasks.cancel();
        co_await tasks.wait();
        EXPECT_TRUE(co_await testing::eventually([&] { return logs_task_over->load(); }, 2s));
    }(), 10s);
    // A cancellation is no failure: nothing is reported. The supervisor's end drops the watch's
    // sending side, which the task may see before its cancellation reaches it: then it ends
    // with its closing line, as after any stop.
    for (const auto& r : logs.records()) EXPECT_NE(r.level, Level::Error) << r.message;
    auto seen = lines(logs);
    EXPECT_LE(seen.size(), 2u);
    if (seen.size() == 2) EXPECT_EQ(seen[1], stopped_line);
    seen.resize(1);
    EXPECT_EQ(seen, std::vector<std::string>{start_line});
}

}  // namespace
}  // namespace tamberg::parts::cc
