#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "core/base64.hpp"
#include "parts/cc/cc_fakes.hpp"
#include "parts/cc/cc_handler.hpp"
#include "support/fake_message_service.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using ::tamberg::testing::FakeMessageService;
using ::tamberg::testing::FakeMessageServiceOptions;
using ::tamberg::testing::eventually;
using ::tamberg::testing::LogCapture;
using ::tamberg::testing::ScopedManualClock;
using testing::ScriptedAuthenticator;
using Answer = ScriptedAuthenticator::Answer;

using ::tamberg::testing::wait_until;

// The link's loops against the TLS fake message service, at their real pace on a manual clock.
// The loops and the test share one thread, and virtual time moves only once the loops have
// settled: each waits on the clock or on a lock that such a waiter holds, and no Pong is on its
// way. So what the loops do at each instant is fixed, whatever the machine's load; only the
// service and the sockets run in real time, and every wait for them is bounded.
class LinkTest : public ::testing::Test {
protected:
    LinkTest() : service(FakeMessageServiceOptions::with_test_ca()) {
        ::tamberg::testing::TestCa::instance().trust_in_process();
        settings.consumer_endpoint = "wss://" + service.endpoint_host();
        settings.authenticator = auth;
    }

    // Starts the three loops, runs `body` beside them, then cancels the loops and waits for them.
    void run(const std::function<core::Task<void>()>& body) {
        ::tamberg::testing::run_async(
            [&]() -> core::Task<void> {
                core::TaskGroup tasks(co_await core::asio::this_coro::executor);
                start = clock->now();
                start_maxq_worker_loop(AgentState{mode, logs_up_to_date, nullptr}, settings, tasks, link);
                co_await body();
                tasks.cancel();
                co_await tasks.wait();
                // The connection belongs to this io_context: it goes with it, not with the test.
                auto socket = co_await link.cc_socket->lock();
                socket->reset();
            }(),
            60s, 1);
    }

    // The connection in the link socket when it was last free to look at (weak: the test must
    // not keep a dropped connection open).
    std::shared_ptr<net::websocket::Connection> current_connection() {
        if (auto socket = link.cc_socket->try_lock()) {
            socket->unchanged();  // a look: the loops waiting for a change of the link sleep on
            connection = **socket;
        }
        return connection.lock();
    }

    // Frames the current connection has received and the receive loop has not read yet.
    std::size_t queued_frames() {
        auto c = current_connection();
        return c ? c->events().size() : 0;
    }

    // A Pong is still on its way when Pings are answered, the count is up and nothing waits in
    // the queue; moving time on then could read it a pass late.
    bool pongs_settled() {
        if (!answering_pings) return true;
        auto missed = link.missed_pings->try_lock();
        if (!missed) return false;
        missed->unchanged();
        if (**missed == 0) return true;
        auto c = current_connection();
        return !c || c->events().size() > 0 || c->events().is_closed();
    }

    // Each loop waits on the clock, for a lock, or for a change (of the mode, the link or a frame:
    // every such wait includes the mode's, so the mode's watchers count each once). The test
    // shares the loops' one thread, so these counts are one consistent picture.
    bool loops_settled() {
        const auto waiting = clock->pending() + link.cc_socket->waiting() + link.missed_pings->waiting() + mode->waiting() +
                             mode->watching();
        if (waiting != loops) return false;
        (void)current_connection();
        return pongs_settled();
    }

    core::Task<void> settle() {
        if (!co_await eventually([&] { return loops_settled(); }, 10s))
            ADD_FAILURE() << "the loops did not settle (" << clock->pending() << " waits on the clock)";
    }

    // Moves virtual time from deadline to deadline, settling before each, until `done` holds;
    // false when it does not within `limit` of virtual time.
    core::Task<bool> advance_until(std::function<bool()> done, core::Clock::duration limit = 60s) {
        const auto end = clock->now() + limit;
        for (;;) {
            co_await settle();
            if (done()) co_return true;
            auto next = clock->next_deadline();
            if (!next || *next > end) co_return false;
            clock->advance(*next - clock->now());
        }
    }

    // Moves virtual time forward by `d`, deadline by deadline.
    core::Task<void> advance_for(core::Clock::duration d) {
        const auto end = clock->now() + d;
        for (;;) {
            co_await settle();
            auto next = clock->next_deadline();
            if (!next || *next > end) break;
            clock->advance(*next - clock->now());
        }
        clock->advance(end - clock->now());
        co_await settle();
    }

    std::size_t count_lines(const std::string& m) const { return logs.count(m); }

    ScopedManualClock clock;
    LogCapture logs;
    FakeMessageService service;
    std::shared_ptr<ScriptedAuthenticator> auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{true}});
    SharedConnectionMode mode = core::make_guarded(ConnectionMode::Online);
    SharedLogsUpToDate logs_up_to_date = core::make_guarded(true);
    LinkSettings settings;
    LinkState link;
    std::weak_ptr<net::websocket::Connection> connection;
    core::Clock::time_point start;
    static constexpr std::size_t loops = 3;
    bool answering_pings = true;
};

TEST_F(LinkTest, EveryAttemptAuthenticatesAfreshWithANewSubscription) {
    service.set_reject_status(401);
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.requests().size() >= 3; }));
    });
    auto requests = service.requests();
    std::set<std::string> subscriptions;
    for (const auto& r : requests) {
        EXPECT_TRUE(r.path_ok) << r.target;
        EXPECT_EQ(r.channel, "persistent/varnoke/agent-1");
        EXPECT_EQ(r.query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok+en%2B%2F%3D");
        subscriptions.insert(r.subscription);
    }
    // One authentication, one request and one of each line per 2-second cycle.
    EXPECT_EQ(requests.size(), 3u);
    EXPECT_EQ(subscriptions.size(), requests.size());
    EXPECT_EQ(auth->call_count(), requests.size());
    EXPECT_EQ(count_lines("Reconnecting"), requests.size());
    EXPECT_EQ(count_lines("Connecting to command and control channel persistent/varnoke/agent-1 at " +
                          settings.consumer_endpoint),
              requests.size());
    std::size_t errors = 0;
    for (const auto& r : logs.records())
        if (r.level == core::log::Level::Error && r.message.rfind("Could not create web socket connection: ", 0) == 0)
            ++errors;
    EXPECT_EQ(errors, requests.size());
    EXPECT_EQ(count_lines("Websocket connection created successfully"), 0u);
    std::vector<core::Clock::duration> at;
    for (auto t : auth->calls()) at.push_back(t - start);
    EXPECT_EQ(at, (std::vector<core::Clock::duration>{0s, 2s, 4s}));
}

TEST_F(LinkTest, FailedAuthenticationOpensNothing) {
    auth->set_answer({false});
    run([&]() -> core::Task<void> { co_await advance_for(5s); });
    // One per 2-second cycle: at 0, 2 and 4 s.
    EXPECT_EQ(count_lines("Cannot connect to API to open command and control link."), 3u);
    EXPECT_EQ(auth->call_count(), 3u);
    EXPECT_EQ(service.tcp_connection_count(), 0u);
}

TEST_F(LinkTest, UnansweredPingsDropTheConnectionAndTheCountStartsAfreshOnTheNext) {
    service.set_answer_pings(false);
    answering_pings = false;
    core::Clock::time_point connected_at, dropped_at, reconnect_at, second_drop_at;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1; }));
        connected_at = clock->now();
        EXPECT_TRUE(co_await advance_until([&] { return count_lines("Maximum pings of 3 lost") == 1; }));
        dropped_at = clock->now();
        EXPECT_TRUE(co_await advance_until([&] { return count_lines("Reconnecting") == 2; }));
        reconnect_at = clock->now();
        // A fresh count on the new connection: again four Pings before it goes.
        EXPECT_TRUE(co_await advance_until([&] { return count_lines("Maximum pings of 3 lost") == 2; }));
        second_drop_at = clock->now();
    });
    // Every attempt authenticated afresh: one call per "Reconnecting".
    const auto auth_calls = auth->call_count();
    EXPECT_EQ(auth_calls, count_lines("Reconnecting"));
    EXPECT_GE(auth_calls, 2u);
    // Once the service has seen a connection end, it has read every Ping sent on it.
    EXPECT_TRUE(wait_until([&] { return !service.is_open(0) && !service.is_open(1); }));
    EXPECT_EQ(service.pings(0).size(), 4u);
    EXPECT_EQ(service.pings(1).size(), 4u);
    EXPECT_EQ(service.pings(0), std::vector<std::string>(4, ""));
    EXPECT_EQ(service.close_code_from_client(0), std::nullopt);  // dropped without a Close frame
    // A Ping every 2 s from the connection on (each may wait out a read window that holds the
    // link), and the fourth one drops it.
    const auto first_life = dropped_at - connected_at;
    const auto second_life = second_drop_at - reconnect_at;
    EXPECT_GE(first_life, 4 * settings.ping_interval);
    EXPECT_LE(first_life, 4 * (settings.ping_interval + settings.read_window));
    EXPECT_GE(second_life, 4 * settings.ping_interval);
    EXPECT_LE(second_life, 4 * (settings.ping_interval + settings.read_window));
    // The connect loop notices on its next cycle at the latest.
    EXPECT_GE(reconnect_at, dropped_at);
    EXPECT_LE(reconnect_at - dropped_at, settings.connect_cycle);
}

TEST_F(LinkTest, AnsweredPingsKeepTheConnection) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.ping_count() >= 6; }));
    });
    EXPECT_EQ(service.connection_count(), 1u);
    EXPECT_EQ(count_lines("Maximum pings of 3 lost"), 0u);
    EXPECT_EQ(count_lines("Websocket connection created successfully"), 1u);
}

TEST_F(LinkTest, AClosedServiceConnectionIsReplacedAfterTheFailedPing) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return count_lines("Websocket connection created successfully") == 1; }));
        auto before = logs.records().size();
        service.send_close(1000, "going away");
        // The client has read the Close (and answered it) before time moves on.
        EXPECT_TRUE(co_await eventually([&] { return service.close_code_from_client(0).has_value(); }));
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 2; }));
        // The receive loop said nothing about the close.
        auto records = logs.records();
        std::vector<std::string> after;
        for (std::size_t i = before; i < records.size(); ++i) after.push_back(records[i].message);
        EXPECT_GE(after.size(), 2u);
        if (after.size() >= 2) {
            EXPECT_EQ(after[0].rfind("Could not send a ping: ", 0), 0u) << after[0];
            EXPECT_EQ(after[1], "Reconnecting");
        }
    });
}

TEST_F(LinkTest, AutonomousModeLeavesTheOpenConnectionUntouched) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1 && service.ping_count() >= 1; }));
        co_await mode->set(ConnectionMode::Autonomous);
        // A pass that saw the mode online before its pause may still read once.
        co_await advance_for(settings.receive_pause + settings.read_window);
        auto pings = service.ping_count();
        auto queued = queued_frames();
        service.send_envelope("m-1", R"({"type":"request:program-overview"})");
        // The envelope waits in the connection's queue: a read would find it at once.
        EXPECT_TRUE(co_await eventually([&] { return queued_frames() == queued + 1; }));
        co_await advance_for(8s);  // four Ping intervals, four connect cycles, 80 read pauses
        EXPECT_EQ(service.ping_count(), pings);
        EXPECT_TRUE(service.is_open(0));
        EXPECT_TRUE(service.texts(0).empty());  // nothing read while autonomous
        EXPECT_EQ(queued_frames(), queued + 1);
        co_await mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await advance_until([&] { return service.text_count(0) == 1; }));
    });
    EXPECT_EQ(service.connection_count(), 1u);
    EXPECT_EQ(auth->call_count(), 1u);
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"m-1"})"});
}

// A handler that throws a std::exception, then something else, then an aborted operation that
// nobody cancelled, then works.
class ThrowingOverview final : public CommandHandlers {
public:
    core::Task<void> program_overview() override {
        int call = ++calls;
        co_await core::sleep(1ms);
        if (call == 1) throw std::runtime_error("overview broke");
        if (call == 2) throw 7;
        if (call == 3) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    std::atomic<int> calls{0};
};

TEST_F(LinkTest, TheReceiveLoopSurvivesHandlersThatThrowAnything) {
    auto handlers = std::make_shared<ThrowingOverview>();
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1; }));
        for (const char* id : {"t-1", "t-2", "t-3", "t-4"})
            service.send_envelope(id, R"({"type":"request:program-overview"})");
        EXPECT_TRUE(co_await advance_until([&] { return service.text_count(0) == 1; }));
    });
    EXPECT_EQ(handlers->calls.load(), 4);
    // A command that threw is not acknowledged; the next frame is still read and handled.
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"t-4"})"});
    EXPECT_EQ(count_lines("Handling a command failed: overview broke"), 1u);
    EXPECT_EQ(count_lines("Handling a command failed: an exception that is not a std::exception"), 1u);
    const std::string aborted = boost::system::system_error(boost::asio::error::operation_aborted).what();
    EXPECT_EQ(count_lines("Handling a command failed: " + aborted), 1u);
    EXPECT_EQ(service.connection_count(), 1u);
}

class CountingOverview final : public CommandHandlers {
public:
    core::Task<void> program_overview() override {
        ++calls;
        co_return;
    }
    std::atomic<int> calls{0};
};

// At rest only the Pings are timed: the connect and receive loops wait for the link or the mode to
// change, and a frame is read and handled as it comes, with the clock standing still.
TEST_F(LinkTest, AtRestOnlyThePingsWaitOnTheClockAndAFrameIsHandledWithoutIt) {
    auto handlers = std::make_shared<CountingOverview>();
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1 && service.ping_count() >= 1; }));
        // The connect loop's own change of the link brings it one more look, a cycle later.
        co_await advance_for(2 * settings.connect_cycle);
        EXPECT_EQ(clock->pending(), 1u);     // the ping loop's interval
        EXPECT_EQ(mode->watching(), 2u);     // the connect and receive loops
        EXPECT_EQ(link.cc_socket->watching(), 2u);
        const auto at = clock->now();
        service.send_envelope("m-1", R"({"type":"request:program-overview"})");
        EXPECT_TRUE(co_await eventually([&] { return service.text_count(0) == 1; }));
        EXPECT_EQ(clock->now(), at);
        EXPECT_EQ(handlers->calls.load(), 1);
        // Autonomous: once their pauses are over, all three wait for the mode alone.
        co_await mode->set(ConnectionMode::Autonomous);
        co_await advance_for(settings.ping_interval + settings.connect_cycle);
        EXPECT_EQ(clock->pending(), 0u);
        EXPECT_EQ(mode->watching(), 3u);
        EXPECT_EQ(link.cc_socket->watching(), 0u);
        const auto pings = service.ping_count();
        co_await mode->set(ConnectionMode::Online);
        EXPECT_TRUE(co_await advance_until([&] { return service.ping_count() > pings; }));
    });
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"m-1"})"});
    EXPECT_EQ(service.connection_count(), 1u);
}

// A command still running when the loops are stopped.
class EndlessOverview final : public CommandHandlers {
public:
    core::Task<void> program_overview() override {
        started = true;
        co_await core::sleep(std::chrono::hours(1));
        finished = true;
    }
    std::atomic<bool> started{false}, finished{false};
};

TEST_F(LinkTest, StoppingTheLoopsDuringACommandEndsTheReceiveLoopWithoutAFailureLine) {
    auto handlers = std::make_shared<EndlessOverview>();
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1; }));
        service.send_envelope("e-1", R"({"type":"request:program-overview"})");
        EXPECT_TRUE(co_await advance_until([&] { return handlers->started.load(); }));
    });
    EXPECT_TRUE(handlers->started.load());
    EXPECT_FALSE(handlers->finished.load());
    EXPECT_TRUE(service.texts(0).empty());
    for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("Handling a command failed"), std::string::npos) << r.message;
}

// A command that takes five Ping intervals: it notes the Pings the service has seen when it
// starts (once the last Ping's Pong is back, so that no Ping is still on its way) and when it ends.
class SlowOverview final : public CommandHandlers {
public:
    SlowOverview(FakeMessageService& s, std::function<bool()> pongs_settled)
        : service(s), pongs_settled(std::move(pongs_settled)) {}
    core::Task<void> program_overview() override {
        started = true;
        started_at = core::current_clock()->now();
        EXPECT_TRUE(co_await eventually(pongs_settled));
        pings_at_start = service.ping_count();
        co_await core::sleep(10s);
        pings_at_end = service.ping_count();
        ended_at = core::current_clock()->now();
    }
    FakeMessageService& service;
    std::function<bool()> pongs_settled;
    std::atomic<bool> started{false};
    std::atomic<std::size_t> pings_at_start{0}, pings_at_end{0};
    core::Clock::time_point ended_at, started_at;
};

TEST_F(LinkTest, ALongCommandHoldsPingsBackUntilItsAcknowledgement) {
    auto handlers = std::make_shared<SlowOverview>(service, [this] { return pongs_settled(); });
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(co_await advance_until([&] { return service.connection_count() == 1; }));
        co_await advance_for(3s);
        const auto pings_before = service.ping_count();
        EXPECT_EQ(pings_before, 1u);  // the Ping at 2 s
        const auto sent_at = clock->now();
        service.send_envelope("slow-1", R"({"type":"request:program-overview"})");
        // The envelope is on its way in the service's thread, where the loops' count cannot see
        // it: time moved on now would send the 4-second Ping before the command starts, and that
        // Ping's Pong, queued behind the envelope and read only after the command, would zero the
        // missed count while the held-back Ping is still unanswered.
        EXPECT_TRUE(co_await eventually([&] { return handlers->started.load(); }));
        EXPECT_EQ(handlers->started_at, sent_at);
        // The Ping held back goes out once the command and its acknowledgement are done, at
        // the same instant.
        EXPECT_TRUE(co_await advance_until([&] {
            return service.text_count(0) == 1 && service.ping_count() > handlers->pings_at_end;
        }));
        EXPECT_EQ(clock->now(), handlers->ended_at);
        EXPECT_EQ(service.ping_count(), handlers->pings_at_end + 1);
        EXPECT_EQ(handlers->pings_at_start.load(), pings_before);  // the 4-second Ping was held back
    });
    EXPECT_TRUE(handlers->started.load());
    EXPECT_EQ(handlers->pings_at_end.load(), handlers->pings_at_start.load());
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"slow-1"})"});
    EXPECT_EQ(service.connection_count(), 1u);
}

TEST(LinkUrl, IsBuiltFromEndpointChannelSubscriptionAndThreePairs) {
    EXPECT_EQ(build_link_url("wss://mq.example", {"persistent/tenant/ns/topic", "a b+c/d=*~"}, "AbC123xyZ0"),
              "wss://mq.example/persistent/tenant/ns/topic/AbC123xyZ0"
              "?subscriptionType=Key_Shared&receiverQueueSize=50&token=a+b%2Bc%2Fd%3D*%7E");
}

// Characters a URL path cannot hold are percent-encoded; "/" and an escape already in the text stay.
TEST(LinkUrl, ChannelCharactersAPathCannotHoldArePercentEncoded) {
    struct Case {
        std::string channel;
        std::string path;
    };
    const std::vector<Case> cases = {
        {"a b#c?d%41\xC3\xA9", "/a%20b%23c%3Fd%41%C3%A9/"},
        {"p|q", "/p%7Cq/"},
        {"[x]", "/%5Bx%5D/"},
        {"a^b\\c", "/a%5Eb%5Cc/"},
        {"100%", "/100%25/"},
        {"%4", "/%254/"},
        {"%zz", "/%25zz/"},
        {"50%-off", "/50%25-off/"},
        {"{}<>\"`", "/%7B%7D%3C%3E%22%60/"},
        {"ok-._~!$&'()*+,;=:@/seg", "/ok-._~!$&'()*+,;=:@/seg/"},
    };
    for (const auto& c : cases) {
        auto url = build_link_url("wss://h", {c.channel, "t"}, "s");
        EXPECT_EQ(url, "wss://h" + c.path + "s?subscriptionType=Key_Shared&receiverQueueSize=50&token=t") << c.channel;
        // The URL the link sends must be one the URL parser accepts.
        EXPECT_TRUE(boost::urls::parse_uri(url).has_value()) << url;
    }
}

TEST(LinkUrl, SubscriptionNamesAreTenRandomLettersAndDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto name = random_subscription_name();
        ASSERT_EQ(name.size(), 10u);
        for (unsigned char c : name) ASSERT_TRUE(std::isalnum(c)) << name;
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), 200u);
    // The test build's endpoint (naming the setting here also links the test build's settings).
    EXPECT_EQ(build::consumer_endpoint_host, "127.0.0.1:18444");
    EXPECT_EQ(consumer_endpoint(), "wss://127.0.0.1:18444");
}

}  // namespace
}  // namespace tamberg::parts::cc
