// The online check on a manual clock: virtual time moves from one of its waits to the next, so
// every count and every instant below is exact, however busy the machine.
#include <atomic>

#include <gtest/gtest.h>

#include "parts/cc/cc_fakes.hpp"
#include "parts/cc/cc_handler.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAuthenticator;
using Answer = ScriptedAuthenticator::Answer;
using ::tamberg::testing::eventually;
using ::tamberg::testing::ScopedManualClock;

const std::string to_online = "Transitioning from autonomous mode to online mode.";
const std::string to_autonomous = "Transitioning from online mode to autonomous mode.";

struct Run {
    ConnectionMode final_mode = ConnectionMode::Autonomous;
    int refreshes = 0;
    // When each authentication started, from the check's start.
    std::vector<core::Clock::duration> calls;
};

// Runs the online check for `duration` of virtual time (with the build's period unless another is
// given), then reports the mode, the WireGuard refreshes it started and its authentications.
Run run_check(std::shared_ptr<ScriptedAuthenticator> auth, core::Clock::duration duration,
              std::optional<core::Clock::duration> period = std::nullopt) {
    ScopedManualClock clock;
    auto mode = core::make_guarded(ConnectionMode::Autonomous);
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    OnlineCheckSettings settings;
    if (period) settings.period = *period;
    settings.authenticator = auth;
    settings.start_wireguard_refresh = [refreshes](const core::asio::any_io_executor&) { ++*refreshes; };
    const auto start = clock->now();
    auto run = ::tamberg::testing::run_async([&]() -> core::Task<Run> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        tasks.spawn("online check", periodically_check_online_state(mode, settings));
        // The check is the only task: once it waits on the clock (its next tick, or a slow
        // authentication) it has done all it can until time moves.
        for (;;) {
            if (!co_await eventually([&] { return clock->pending() == 1; })) {
                ADD_FAILURE() << "the online check never came to wait on the clock";
                break;
            }
            auto next = clock->next_deadline();
            if (!next || *next > start + duration) break;
            clock->advance(*next - clock->now());
        }
        tasks.cancel();
        co_await tasks.wait();
        Run run;  // named first (g++ 12 co_await temporaries, core/async.hpp)
        run.final_mode = co_await mode->get();
        run.refreshes = refreshes->load();
        co_return run;
    }());
    for (auto at : auth->calls()) run.calls.push_back(at - start);
    return run;
}

TEST(OnlineCheck, StaysAutonomousSilentlyWhileTheCloudIsDown) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{false}});
    auto run = run_check(auth, 30s);
    EXPECT_EQ(run.final_mode, ConnectionMode::Autonomous);
    EXPECT_EQ(run.refreshes, 0);
    EXPECT_EQ(auth->call_count(), 8u);  // every 4 s from the start: 0, 4, ... 28 s
    EXPECT_EQ(logs.count(to_online) + logs.count(to_autonomous), 0u);
}

TEST(OnlineCheck, FirstSuccessLogsOnceAndRefreshesOnce) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{false}, {false}, {true}});
    auto run = run_check(auth, 30s);
    EXPECT_EQ(run.final_mode, ConnectionMode::Online);
    EXPECT_EQ(run.refreshes, 1);
    EXPECT_EQ(auth->call_count(), 8u);
    EXPECT_EQ(logs.count(to_online), 1u);
    EXPECT_EQ(logs.count(to_autonomous), 0u);
    EXPECT_TRUE(logs.contains(core::log::Level::Info, to_online));
    for (const auto& r : logs.records())
        if (r.message == to_online) {
            EXPECT_EQ(r.target, "tamberg::parts::cc::cc_handler");
        }
}

TEST(OnlineCheck, GoesBackAndForth) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(
        std::vector<Answer>{{true}, {true}, {false}, {false}, {false}, {true}, {true}});
    auto run = run_check(auth, 30s);
    EXPECT_EQ(run.final_mode, ConnectionMode::Online);
    EXPECT_EQ(run.refreshes, 2);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{to_online, to_autonomous, to_online}));
}

// A slow first authentication: the ticks that fell due while it ran fire back to back as soon as
// it returns, and the schedule keeps its fixed rate from the start (never a whole period after
// the catch-up, never before the next tick).
TEST(OnlineCheck, OverdueChecksRunBackToBackAfterASlowAuthentication) {
    using ms = std::chrono::milliseconds;
    struct Case {
        std::optional<ms> period;  // none: the build's 4 s
        ms first_authentication;
        ms duration;
        std::vector<ms> calls;
    };
    const std::vector<Case> cases = {
        // Due at 500 and 1000 ms while the first check ran: both at 1010 ms, then the 1500 ms tick.
        {ms(500), ms(1010), ms(1900), {ms(0), ms(1010), ms(1010), ms(1500)}},
        // An authentication that takes 30 s: the seven ticks due at 4 ... 28 s all run at 30 s.
        {std::nullopt, ms(30000), ms(38000),
         {ms(0), ms(30000), ms(30000), ms(30000), ms(30000), ms(30000), ms(30000), ms(30000), ms(32000), ms(36000)}},
    };
    for (const auto& c : cases) {
        auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{true, c.first_authentication}, {true}});
        auto run = run_check(auth, c.duration, c.period);
        std::vector<ms> calls;
        for (auto at : run.calls) calls.push_back(std::chrono::duration_cast<ms>(at));
        EXPECT_EQ(calls, c.calls) << "first authentication " << c.first_authentication.count() << " ms";
        EXPECT_EQ(run.final_mode, ConnectionMode::Online);
        EXPECT_EQ(run.refreshes, 1);
    }
}

}  // namespace
}  // namespace tamberg::parts::cc
