/*
 * Tests ChannelManager with a FakeProvider for grants and fake log-channel endpoints, plain and
 * TLS. initialize opens the granted channels and starts the keep-alive and update tasks in a
 * TaskGroup. update_managed_channels opens only names not yet in the map, passes over bad grants
 * and returns the first error at the end. A grant whose set-up keeps failing waits a growing pause
 * between tries. Each coroutine test sets the provider to nullopt, cancels and waits on the tasks,
 * then calls close_all, so every connection ends before the loop run_async drives.
 * ChannelProviderErr's two string forms are checked from a table.
 */
#include "channel_manager/manager.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;
using core::log::Level;
using testing::run_async;
using Kind = ChannelProviderErr::Kind;

// One table row: kind and text go to the constructor; display and debug are the strings expected
// back.
struct ErrorForm {
    Kind kind;
    const char* text;
    const char* display;
    const char* debug;
};

TEST(ChannelProviderErrTest, DisplayAndDebugForms) {
    const ErrorForm table[] = {
        {Kind::WebSocketConnErr, "refused", "WebSocket connection failed: refused", R"(WebSocketConnErr("refused"))"},
        {Kind::UnknownWebSocketTypeReturned, "x", "Unknown type of web socket returned: x",
         R"(UnknownWebSocketTypeReturned("x"))"},
        {Kind::CannotSendMsgErr, "a\"b\\c\nd", "Cannot send message: a\"b\\c\nd", R"(CannotSendMsgErr("a\"b\\c\nd"))"},
        {Kind::NoChannelFound, "p1", "No channel found for the given parameter: p1", R"(NoChannelFound("p1"))"},
        {Kind::NoGrants, "No channel grants found.", "No channel grants: No channel grants found.",
         R"(NoGrants("No channel grants found."))"},
        {Kind::TimeoutErr, "t", "Timeout error: t", R"(TimeoutErr("t"))"},
        {Kind::NoAcknowledgmentErr, "", "No ack received error: ", R"(NoAcknowledgmentErr(""))"},
        {Kind::SocketErr, "\x1b", "Socket error: \x1b", R"(SocketErr("\u{1b}"))"},
    };
    for (const auto& row : table) {
        ChannelProviderErr e(row.kind, row.text);
        EXPECT_EQ(e.display(), row.display);
        EXPECT_EQ(e.debug(), row.debug);
    }
}

class ChannelManagerTest : public ::testing::Test {
protected:
    void SetUp() override { testing::TestCa::instance().trust_in_process(); }

    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
    // Starts true; tests read it after the run: opening a channel leaves it false, while a refused
    // connection leaves it true.
    LogsUpToDate logs_up_to_date_ = core::make_guarded(true);
    testing::LogCapture logs_;
};

// One plain and one TLS endpoint, so both transports open; each must see exactly one connection,
// and the plain one's request path comes from its grant URL.
TEST_F(ChannelManagerTest, InitializeOpensEveryGrantPlainAndTlsThenStartsTheTasks) {
    auto plain = testing::make_log_channel_endpoint(false);
    auto tls = testing::make_log_channel_endpoint(true);
    provider_->set(std::vector{grant(testing::log_channel_grant(*plain, "p1")), grant(testing::log_channel_grant(*tls, "p2"))});
    ChannelManager manager(provider_, fast_settings());
    auto outcome = run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider,
                                testing::LogCapture& logs) -> core::Task<std::pair<bool, std::size_t>> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        auto r = co_await m.initialize(flag, tasks);
        // The first update cycle follows at once: the grants are asked for twice at start-up.
        bool started = co_await eventually([&] { return provider.calls() >= 2 && logs.contains("Pinging program channels."); });
        auto size = co_await map_size(m);
        // Set before cancelling so that a cycle still under way finds no grants.
        provider.set(std::nullopt);
        tasks.cancel();
        co_await tasks.wait();
        co_await close_all(m);
        // Cancelled, the keep-alive passes and the update cycles stop.
        const auto pings = logs.count("Pinging program channels.");
        const auto asked = provider.calls();
        // 400 ms covers more than one update_period (250 ms) and two keep_alive_wait spans (150
        // ms), so a task left running would have pinged or asked again.
        co_await core::sleep(400ms);
        EXPECT_EQ(logs.count("Pinging program channels."), pings);
        EXPECT_EQ(provider.calls(), asked);
        co_return std::pair{r.ok() && started, size};
    }(manager, logs_up_to_date_, *provider_, logs_));
    EXPECT_TRUE(outcome.first) << logs_.text();
    EXPECT_EQ(outcome.second, 2u);
    EXPECT_EQ(plain->connection_count(), 1u);
    EXPECT_EQ(tls->connection_count(), 1u);
    EXPECT_EQ(plain->requests().at(0).path, "/logs/p1");
    // get is a coroutine, so it is run to completion here.
    EXPECT_FALSE(run_async(logs_up_to_date_->get()));
}

// initialize returns NoGrants yet still starts the tasks; the update task opens the channel once
// the provider has a grant, and the keep-alive pass pings it.
TEST_F(ChannelManagerTest, InitializeWithoutGrantsFailsYetTheTasksRunAndOpenTheChannelsOnceGranted) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    provider_->set(std::nullopt);
    ChannelManager manager(provider_, fast_settings());
    struct Outcome {
        ChannelResult result;
        bool opened = false;
        bool pinged = false;
    };
    auto outcome = run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider,
                                testing::FakeMessageService& endpoint, ChannelGrant later,
                                testing::LogCapture& logs) -> core::Task<Outcome> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        Outcome out;
        out.result = co_await m.initialize(flag, tasks);
        // The update task's first cycle finds no grants either; the cloud answers later, as after
        // a boot before the network was up.
        EXPECT_TRUE(co_await eventually([&] {
            return logs.contains("Failed to update managed channels: No channel grants: No channel grants found.");
        }));
        provider.set(std::vector{later});
        out.opened = co_await eventually([&] { return endpoint.connection_count() == 1; });
        out.pinged = co_await eventually([&] { return endpoint.ping_count() >= 1; });
        provider.set(std::nullopt);
        tasks.cancel();
        co_await tasks.wait();
        co_await close_all(m);
        co_return out;
    }(manager, logs_up_to_date_, *provider_, *endpoint, grant(testing::log_channel_grant(*endpoint, "p")), logs_));
    ASSERT_FALSE(outcome.result);
    // initialize words its NoGrants text apart from the update path's "No channel grants found.",
    // so the two causes can be told apart in the log.
    EXPECT_EQ(outcome.result.error().debug(),
              R"(NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))");
    EXPECT_TRUE(outcome.opened) << logs_.text();
    EXPECT_TRUE(outcome.pinged) << logs_.text();
    EXPECT_TRUE(logs_.contains("Failed to update managed channels: No channel grants: No channel grants found."));
    EXPECT_TRUE(logs_.contains("New channel with name program-log-channel-p discovered. Adding to managed list."));
    EXPECT_FALSE(run_async(logs_up_to_date_->get()));
}

TEST_F(ChannelManagerTest, ABadGrantIsPassedOverAndItsErrorReturnedAtTheEnd) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    std::uint16_t closed_port;
    {
        // The endpoint is destroyed at the end of this block, leaving its port with no listener so
        // that a connection there is refused.
        auto gone = testing::make_log_channel_endpoint(false);
        closed_port = gone->port();
    }
    struct Case {
        std::string type;                // B's type
        std::string url;                 // B's URL, when it differs from the endpoint's
        Kind kind;
        std::string display_prefix;
    };
    // The type match is exact: a change of case or a trailing space is refused like any other
    // type.
    const Case cases[] = {
        {"other-channel", "", Kind::UnknownWebSocketTypeReturned, "Unknown type of web socket returned: other-channel"},
        {"Program-Log-Channel", "", Kind::UnknownWebSocketTypeReturned,
         "Unknown type of web socket returned: Program-Log-Channel"},
        {"program-log-channel ", "", Kind::UnknownWebSocketTypeReturned,
         "Unknown type of web socket returned: program-log-channel "},
        {"program-log-channel", "ws://127.0.0.1:" + std::to_string(closed_port) + "/logs/b", Kind::WebSocketConnErr,
         "WebSocket connection failed: "},
    };
    for (const auto& row : cases) {
        auto a = testing::log_channel_grant(*endpoint, "a");
        auto b = testing::log_channel_grant(*endpoint, "b");
        b.type = row.type;
        if (!row.url.empty()) b.url = row.url;
        auto c = testing::log_channel_grant(*endpoint, "c");
        auto d = testing::log_channel_grant(*endpoint, "d");
        // D fails too, yet the result checked is B's kind: the error kept is the first met, and
        // the grants after it are still opened.
        d.type = "second-bad-one";
        // At start-up: A, B, C and a second bad grant D.
        provider_->set(std::vector{grant(a), grant(b), grant(c), grant(d)});
        ChannelManager manager(provider_, fast_settings());
        const auto before = endpoint->connection_count();
        const std::string discovered = "New channel with name program-log-channel-b discovered. Adding to managed list.";
        const auto discovered_before = logs_.count(discovered);
        struct Outcome {
            ChannelResult at_start;
            std::vector<std::string> opened;
            ChannelResult update;
        };
        auto outcome = run_async([](ChannelManager& m, LogsUpToDate flag, ChannelGrant b, ChannelGrant c,
                                    FakeProvider& provider, testing::LogCapture& logs) -> core::Task<Outcome> {
            core::TaskGroup tasks(co_await core::asio::this_coro::executor);
            Outcome out;
            out.at_start = co_await m.initialize(flag, tasks);
            // From here the update cycles open nothing, so the map holds only what initialize
            // opened.
            provider.set(std::nullopt);
            // The tasks run: the first keep-alive pass comes.
            EXPECT_TRUE(co_await eventually([&] { return logs.contains("Pinging program channels."); }));
            {
                auto map = co_await m.channels()->lock();
                for (const auto& entry : *map) out.opened.push_back(entry.first);
            }
            std::sort(out.opened.begin(), out.opened.end());
            tasks.cancel();
            co_await tasks.wait();
            // An update that meets B again before a new grant E still opens E.
            provider.set(std::vector{b, c});
            out.update = co_await m.update_managed_channels(flag);
            co_await close_all(m);
            co_return out;
        }(manager, logs_up_to_date_, grant(b), grant(testing::log_channel_grant(*endpoint, "e")), *provider_, logs_));
        ASSERT_FALSE(outcome.at_start) << row.type;
        EXPECT_EQ(outcome.at_start.error().kind(), row.kind);
        EXPECT_EQ(outcome.at_start.error().display().rfind(row.display_prefix, 0), 0u) << outcome.at_start.error().display();
        EXPECT_EQ(outcome.opened, (std::vector<std::string>{"program-log-channel-a", "program-log-channel-c"}));
        ASSERT_FALSE(outcome.update);
        EXPECT_EQ(outcome.update.error().kind(), row.kind);
        // A, C at start-up and E in the update.
        EXPECT_EQ(endpoint->connection_count() - before, 3u);
        EXPECT_EQ(endpoint->requests().back().path, "/logs/e");
        // A refused type is tried at every update; a connection that failed waits for its next
        // try, its failure standing meanwhile.
        if (row.kind == Kind::WebSocketConnErr)
            EXPECT_EQ(logs_.count(discovered), discovered_before);
        else
            EXPECT_GT(logs_.count(discovered), discovered_before);
    }
}

// At start-up both grants of one name are connected; the map keeps one entry, that of the later
// grant (program p2).
TEST_F(ChannelManagerTest, TwoGrantsOfOneNameAtStartUpBothConnectAndTheSecondStays) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto first = testing::log_channel_grant(*endpoint, "p1");
    auto second = testing::log_channel_grant(*endpoint, "p2");
    second.channel_name = first.channel_name;
    provider_->set(std::vector{grant(first), grant(second)});
    ChannelManager manager(provider_, fast_settings());
    auto program = run_async([](ChannelManager& m, LogsUpToDate flag, testing::FakeMessageService& endpoint,
                                FakeProvider& provider) -> core::Task<std::string> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        auto r = co_await m.initialize(flag, tasks);
        provider.set(std::nullopt);  // nothing reopens what close_all drops
        if (!r) co_return "failed";
        auto map = co_await m.channels()->lock();
        if (map->size() != 1) co_return "map size " + std::to_string(map->size());
        std::string program = (co_await map->begin()->second->lock())->program_id;
        // The map guard is given up here, before the wait; it is not held while the test waits on
        // the endpoint.
        map.release();
        // The replaced connection closes once nothing holds it any more; the new one stays.
        bool closed = co_await eventually([&] { return !endpoint.is_open(0); });
        bool open = endpoint.is_open(1);
        tasks.cancel();
        co_await tasks.wait();
        co_await close_all(m);
        co_return program + (closed ? " first closed" : "") + (open ? " second open" : "");
    }(manager, logs_up_to_date_, *endpoint, *provider_));
    EXPECT_EQ(program, "p2 first closed second open");
    EXPECT_EQ(endpoint->connection_count(), 2u);
}

// Second update: a_moved's name is already mapped, so the other endpoint sees no TCP connection; b
// opens, and b_again, of the same name, is skipped, which gives sizes 1 then 2 and two connections
// in all.
TEST_F(ChannelManagerTest, AnUpdateOpensOnlyNamesNotOpenYet) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto other = testing::make_log_channel_endpoint(false);
    auto a = testing::log_channel_grant(*endpoint, "a");
    auto b = testing::log_channel_grant(*endpoint, "b");
    auto b_again = testing::log_channel_grant(*endpoint, "b2");
    b_again.channel_name = b.channel_name;
    auto a_moved = testing::log_channel_grant(*other, "a-elsewhere");
    a_moved.channel_name = a.channel_name;
    ChannelManager manager(provider_, fast_settings());
    auto sizes = run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider, ChannelGrant a,
                              std::vector<ChannelGrant> later) -> core::Task<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        provider.set(std::vector{a});
        if (!co_await m.update_managed_channels(flag)) co_return out;
        out.push_back(co_await map_size(m));
        provider.set(later);
        if (!co_await m.update_managed_channels(flag)) co_return out;
        out.push_back(co_await map_size(m));
        co_await close_all(m);
        co_return out;
    }(manager, logs_up_to_date_, *provider_, grant(a), std::vector{grant(a_moved), grant(b), grant(b_again)}));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2}));
    EXPECT_EQ(endpoint->connection_count(), 2u);
    EXPECT_EQ(endpoint->requests().back().path, "/logs/b");
    EXPECT_EQ(other->tcp_connection_count(), 0u);
    EXPECT_EQ(logs_.count("New channel with name program-log-channel-a discovered. Adding to managed list."), 1u);
    EXPECT_EQ(logs_.count("New channel with name program-log-channel-b discovered. Adding to managed list."), 1u);
}

TEST_F(ChannelManagerTest, AnUpdateWithoutGrantsIsNoGrants) {
    provider_->set(std::nullopt);
    ChannelManager manager(provider_, fast_settings());
    auto r = run_async(manager.update_managed_channels(logs_up_to_date_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "No channel grants: No channel grants found.");
}

// A refused connection leaves the map empty and the up-to-date flag true, since nothing was
// opened.
TEST_F(ChannelManagerTest, ARefusedConnectionIsWebSocketConnErrAndLeavesTheFlag) {
    std::uint16_t closed_port;
    {
        auto gone = testing::make_log_channel_endpoint(false);
        closed_port = gone->port();
    }
    provider_->set(std::vector{ChannelGrant{"ws://127.0.0.1:" + std::to_string(closed_port) + "/logs/p",
                                            "program-log-channel-p", ChannelType{"program-log-channel", "p"}}});
    ChannelManager manager(provider_, fast_settings());
    auto outcome = run_async([](ChannelManager& m, LogsUpToDate flag) -> core::Task<std::pair<ChannelResult, std::size_t>> {
        auto r = co_await m.update_managed_channels(flag);
        co_return std::pair{r, co_await map_size(m)};
    }(manager, logs_up_to_date_));
    ASSERT_FALSE(outcome.first);
    EXPECT_EQ(outcome.first.error().kind(), Kind::WebSocketConnErr);
    EXPECT_EQ(outcome.first.error().display().rfind("WebSocket connection failed: ", 0), 0u);
    EXPECT_EQ(outcome.second, 0u);
    EXPECT_TRUE(run_async(logs_up_to_date_->get()));
}

TEST_F(ChannelManagerTest, AStalledHandshakeHoldsNoMapAndFailsWithinTheSetUpBound) {
    auto endpoint = testing::make_log_channel_endpoint(true);
    endpoint->set_stall_handshake(true);
    provider_->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
    auto settings = fast_settings();
    settings.setup_timeout = 300ms;
    ChannelManager manager(provider_, settings);
    struct Timing {
        ChannelResult result;
        std::chrono::steady_clock::duration failed_after;
        std::chrono::steady_clock::duration map_free_after;
    };
    auto timing = run_async([](ChannelManager& m, LogsUpToDate flag) -> core::Task<Timing> {
        const auto start = std::chrono::steady_clock::now();
        // Capacity 1, so the single try_send needs no waiting receiver.
        auto other = core::Channel<std::chrono::steady_clock::duration>::create(1);
        // Another user of the map, as the tasks and senders are, queued behind the set-up.
        core::asio::co_spawn(co_await core::asio::this_coro::executor,
                             [](ChannelManager& m, auto other, auto start) -> core::Task<void> {
                                 co_await core::sleep(20ms);
                                 auto map = co_await m.channels()->lock();
                                 (void)other->try_send(std::chrono::steady_clock::now() - start);
                             }(m, other, start),
                             core::asio::detached);
        auto r = co_await m.update_managed_channels(flag);
        const auto failed = std::chrono::steady_clock::now() - start;
        auto freed = co_await other->receive();
        // A closed channel gives an hour, which fails the comparison below.
        co_return Timing{r, failed, freed.value_or(std::chrono::hours(1))};
    }(manager, logs_up_to_date_));
    ASSERT_FALSE(timing.result);
    EXPECT_EQ(timing.result.error().kind(), Kind::WebSocketConnErr);
    EXPECT_NE(timing.result.error().text().find("timed out"), std::string::npos) << timing.result.error().text();
    EXPECT_GE(timing.failed_after, 250ms);
    // Room for a loaded machine, and still short of the agent's own 10 s bound.
    EXPECT_LT(timing.failed_after, 6s);
    // The other user did not wait for the set-up.
    EXPECT_LT(timing.map_free_after, timing.failed_after);
    // One TCP connection: the stalled set-up is not tried again within the same update.
    EXPECT_EQ(endpoint->tcp_connection_count(), 1u);
}

// A grant whose host never completes a set-up is tried again after 10 s, then 20 s, 40 s and 60 s,
// not at every update cycle; once it answers it is opened at its next try.
TEST_F(ChannelManagerTest, AGrantThatKeepsFailingIsTriedAgainAfterAGrowingPause) {
    // The clock here moves only by advance, so the pauses between tries are stepped through
    // without real waiting.
    testing::ScopedManualClock clock;
    auto endpoint = testing::make_log_channel_endpoint(false);
    endpoint->set_stall_handshake(true);
    provider_->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
    auto settings = fast_settings();
    settings.setup_timeout = 100ms;
    ChannelManager manager(provider_, settings);
    // After each step: the clock moved on by this much, then one update.
    const std::pair<std::chrono::seconds, std::size_t> steps[] = {
        {0s, 1},   // the first try fails: the next in 10 s
        {0s, 1}, {9s, 1}, {1s, 2},  // the second fails: the next in 20 s
        {10s, 2}, {10s, 3},         // the third: 40 s
        {39s, 3}, {1s, 4},
    };
    auto tries = run_async([](ChannelManager& m, LogsUpToDate flag, testing::ScopedManualClock& clock,
                              testing::FakeMessageService& endpoint,
                              const decltype(steps)& steps) -> core::Task<std::vector<std::size_t>> {
        std::vector<std::size_t> out;
        for (const auto& [wait, expected] : steps) {
            clock->advance(wait);
            auto r = co_await m.update_managed_channels(flag);
            // Tried or waiting, the failure is the result.
            EXPECT_FALSE(r);
            if (!r) {
                EXPECT_EQ(r.error().kind(), Kind::WebSocketConnErr);
            }
            out.push_back(endpoint.tcp_connection_count());
        }
        // It answers now: opened at its next try (60 s on).
        endpoint.set_stall_handshake(false);
        clock->advance(59s);
        auto early = co_await m.update_managed_channels(flag);
        EXPECT_FALSE(early);
        clock->advance(1s);
        auto opened = co_await m.update_managed_channels(flag);
        EXPECT_TRUE(opened);
        out.push_back(co_await map_size(m));
        co_await close_all(m);
        co_return out;
    }(manager, logs_up_to_date_, clock, *endpoint, steps));
    std::vector<std::size_t> expected;
    for (const auto& step : steps) expected.push_back(step.second);
    expected.push_back(1);
    EXPECT_EQ(tries, expected);
    EXPECT_EQ(endpoint->connection_count(), 1u);
    // The discovery line appears once per try: four failed tries and the last that opens, not at
    // the updates that only waited.
    EXPECT_EQ(logs_.count("New channel with name program-log-channel-p discovered. Adding to managed list."), 5u);
}

}  // namespace
}  // namespace tamberg::channel_manager
