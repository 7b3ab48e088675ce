#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "parts/cc/cc_handler.hpp"
#include "parts/cc/cc_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAuthenticator;
using Answer = ScriptedAuthenticator::Answer;

const std::string to_online = "Transitioning from autonomous mode to online mode.";
const std::string to_autonomous = "Transitioning from online mode to autonomous mode.";

struct Run {
    ConnectionMode final_mode;
    int refreshes;
};

// Runs the online check with a short period for `duration`, then reports the mode and the number
// of WireGuard refreshes it started.
Run run_check(std::shared_ptr<ScriptedAuthenticator> auth, std::chrono::milliseconds period,
              std::chrono::milliseconds duration) {
    auto mode = core::make_guarded(ConnectionMode::Autonomous);
    auto refreshes = std::make_shared<std::atomic<int>>(0);
    OnlineCheckSettings settings;
    settings.period = period;
    settings.authenticator = auth;
    settings.start_wireguard_refresh = [refreshes](const core::asio::any_io_executor&) { ++*refreshes; };
    return ::tamberg::testing::run_async([&]() -> core::Task<Run> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        tasks.spawn("online check", periodically_check_online_state(mode, settings));
        co_await core::sleep(duration);
        tasks.cancel();
        co_await tasks.wait();
        co_return Run{co_await mode->get(), refreshes->load()};
    }());
}

TEST(OnlineCheck, StaysAutonomousSilentlyWhileTheCloudIsDown) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{false}});
    auto run = run_check(auth, 20ms, 150ms);
    EXPECT_EQ(run.final_mode, ConnectionMode::Autonomous);
    EXPECT_EQ(run.refreshes, 0);
    EXPECT_GE(auth->call_count(), 5u);
    EXPECT_EQ(logs.count(to_online) + logs.count(to_autonomous), 0u);
}

TEST(OnlineCheck, FirstSuccessLogsOnceAndRefreshesOnce) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{false}, {false}, {true}});
    auto run = run_check(auth, 20ms, 200ms);
    EXPECT_EQ(run.final_mode, ConnectionMode::Online);
    EXPECT_EQ(run.refreshes, 1);
    EXPECT_GE(auth->call_count(), 6u);
    EXPECT_EQ(logs.count(to_online), 1u);
    EXPECT_EQ(logs.count(to_autonomous), 0u);
    EXPECT_TRUE(logs.contains(core::log::Level::Info, to_online));
    for (const auto& r : logs.records())
        if (r.message == to_online) EXPECT_EQ(r.target, "tamberg::parts::cc::cc_handler");
}

TEST(OnlineCheck, GoesBackAndForth) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(
        std::vector<Answer>{{true}, {true}, {false}, {false}, {false}, {true}, {true}});
    auto run = run_check(auth, 20ms, 250ms);
    EXPECT_EQ(run.final_mode, ConnectionMode::Online);
    EXPECT_EQ(run.refreshes, 2);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{to_online, to_autonomous, to_online}));
}

// Periods long against a busy machine's scheduling delays: each bound below has half a period of
// room, and the lower ones are orderings that no delay can break.
TEST(OnlineCheck, OverdueChecksRunBackToBackAfterASlowAuthentication) {
    ::tamberg::testing::LogCapture logs;
    auto auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{true, 1010ms}, {true}});
    (void)run_check(auth, 500ms, 1900ms);
    auto calls = auth->calls();
    ASSERT_GE(calls.size(), 4u);
    auto at = [&](std::size_t i) { return calls[i] - calls[0]; };
    // The ticks due at 500 and 1000 ms were missed while the first check ran: both fire once it
    // returns, back to back, before the tick due at 1500 ms.
    EXPECT_GE(at(1), 1010ms);
    EXPECT_LT(at(2), 1500ms);
    // The schedule keeps its fixed rate: the next check is at the 1500 ms tick, never before, and
    // not a whole period after the catch-up (which would put it past 2000 ms).
    EXPECT_GE(at(3), 1500ms);
    EXPECT_LT(at(3), 2000ms);
}

}  // namespace
}  // namespace tamberg::parts::cc
