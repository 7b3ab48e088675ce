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
using ::tamberg::testing::LogCapture;
using testing::ScriptedAuthenticator;
using Answer = ScriptedAuthenticator::Answer;

bool wait_until(const std::function<bool()>& p, std::chrono::milliseconds t = 3s) {
    return FakeMessageService::wait_until(p, t);
}

// The link's loops against the TLS fake message service, at a tenth of their real pace.
class LinkTest : public ::testing::Test {
protected:
    LinkTest() : service(FakeMessageServiceOptions::with_test_ca()) {
        ::tamberg::testing::TestCa::instance().trust_in_process();
        settings.consumer_endpoint = "wss://" + service.endpoint_host();
        settings.connect_cycle = 200ms;
        settings.ping_interval = 200ms;
        settings.receive_pause = 10ms;
        settings.read_window = 5ms;
        settings.authenticator = auth;
    }

    // Starts the three loops, runs `body` beside them, then cancels the loops and waits for them.
    void run(const std::function<core::Task<void>()>& body) {
        ::tamberg::testing::run_async([&]() -> core::Task<void> {
            core::TaskGroup tasks(co_await core::asio::this_coro::executor);
            start_maxq_worker_loop(AgentState{mode, logs_up_to_date, nullptr}, settings, tasks);
            co_await body();
            tasks.cancel();
            co_await tasks.wait();
        }());
    }

    std::size_t count_lines(const std::string& m) const { return logs.count(m); }

    LogCapture logs;
    FakeMessageService service;
    std::shared_ptr<ScriptedAuthenticator> auth = std::make_shared<ScriptedAuthenticator>(std::vector<Answer>{{true}});
    SharedConnectionMode mode = core::make_guarded(ConnectionMode::Online);
    SharedLogsUpToDate logs_up_to_date = core::make_guarded(true);
    LinkSettings settings;
};

TEST_F(LinkTest, EveryAttemptAuthenticatesAfreshWithANewSubscription) {
    service.set_reject_status(401);
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return service.requests().size() >= 3; }));
        co_return;
    });
    auto requests = service.requests();
    std::set<std::string> subscriptions;
    for (const auto& r : requests) {
        EXPECT_TRUE(r.path_ok) << r.target;
        EXPECT_EQ(r.channel, "persistent/varnoke/agent-1");
        EXPECT_EQ(r.query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=tok+en%2B%2F%3D");
        subscriptions.insert(r.subscription);
    }
    EXPECT_EQ(subscriptions.size(), requests.size());
    EXPECT_GE(auth->call_count(), requests.size());
    EXPECT_GE(count_lines("Reconnecting"), requests.size());
    EXPECT_GE(count_lines("Connecting to command and control channel persistent/varnoke/agent-1 at " +
                          settings.consumer_endpoint),
              requests.size());
    std::size_t errors = 0;
    for (const auto& r : logs.records())
        if (r.level == core::log::Level::Error && r.message.rfind("Could not create web socket connection: ", 0) == 0)
            ++errors;
    EXPECT_GE(errors, requests.size());
    EXPECT_EQ(count_lines("Websocket connection created successfully"), 0u);
}

TEST_F(LinkTest, FailedAuthenticationOpensNothing) {
    auth->set_answer({false});
    run([&]() -> core::Task<void> { co_await core::sleep(500ms); });
    EXPECT_GE(count_lines("Cannot connect to API to open command and control link."), 2u);
    EXPECT_LE(count_lines("Cannot connect to API to open command and control link."), 4u);  // one per cycle
    EXPECT_EQ(service.tcp_connection_count(), 0u);
}

TEST_F(LinkTest, UnansweredPingsDropTheConnectionAndTheCountStartsAfreshOnTheNext) {
    service.set_answer_pings(false);
    std::chrono::steady_clock::time_point dropped_at, reconnect_at;
    std::size_t auth_calls = 0;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return count_lines("Maximum pings of 3 lost") == 1; }));
        dropped_at = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([&] { return count_lines("Reconnecting") == 2; }));
        reconnect_at = std::chrono::steady_clock::now();
        // A fresh count on the new connection: again four Pings before it goes.
        EXPECT_TRUE(wait_until([&] { return count_lines("Maximum pings of 3 lost") == 2; }, 4s));
        co_return;
    });
    // Every attempt authenticated afresh: one call per "Reconnecting" (both happen with no wait
    // between them, so the counts agree once the loops have stopped), at least one per connection.
    auth_calls = auth->call_count();
    EXPECT_EQ(auth_calls, count_lines("Reconnecting"));
    EXPECT_EQ(service.pings(0).size(), 4u);
    EXPECT_EQ(service.pings(1).size(), 4u);
    EXPECT_EQ(service.pings(0), std::vector<std::string>(4, ""));
    EXPECT_TRUE(wait_until([&] { return !service.is_open(0); }));
    EXPECT_EQ(service.close_code_from_client(0), std::nullopt);  // dropped without a Close frame
    // The connect loop notices on its next cycle.
    EXPECT_LT(reconnect_at - dropped_at, 450ms);
    EXPECT_GE(auth_calls, 2u);
}

TEST_F(LinkTest, AnsweredPingsKeepTheConnection) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return service.ping_count() >= 6; }));
        co_return;
    });
    EXPECT_EQ(service.connection_count(), 1u);
    EXPECT_EQ(count_lines("Maximum pings of 3 lost"), 0u);
    EXPECT_EQ(count_lines("Websocket connection created successfully"), 1u);
}

TEST_F(LinkTest, AClosedServiceConnectionIsReplacedAfterTheFailedPing) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return count_lines("Websocket connection created successfully") == 1; }));
        auto before = logs.records().size();
        service.send_close(1000, "going away");
        EXPECT_TRUE(wait_until([&] { return service.connection_count() == 2; }));
        // The receive loop said nothing about the close.
        auto records = logs.records();
        std::vector<std::string> after;
        for (std::size_t i = before; i < records.size(); ++i) after.push_back(records[i].message);
        EXPECT_GE(after.size(), 2u);
        if (after.size() >= 2) {
            EXPECT_EQ(after[0].rfind("Could not send a ping: ", 0), 0u) << after[0];
            EXPECT_EQ(after[1], "Reconnecting");
        }
        co_return;
    });
}

TEST_F(LinkTest, AutonomousModeLeavesTheOpenConnectionUntouched) {
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return service.connection_count() == 1 && service.ping_count() >= 1; }));
        co_await mode->set(ConnectionMode::Autonomous);
        co_await core::sleep(250ms);  // a Ping already under way may still land
        auto pings = service.ping_count();
        service.send_envelope("m-1", R"({"type":"request:program-overview"})");
        co_await core::sleep(800ms);
        EXPECT_EQ(service.ping_count(), pings);
        EXPECT_TRUE(service.is_open(0));
        EXPECT_TRUE(service.texts(0).empty());  // nothing read while autonomous
        co_await mode->set(ConnectionMode::Online);
        EXPECT_TRUE(wait_until([&] { return service.texts(0).size() == 1; }));
        co_return;
    });
    EXPECT_EQ(service.connection_count(), 1u);
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"m-1"})"});
}

// A handler that throws a std::exception, then something else, then works.
class ThrowingOverview final : public CommandHandlers {
public:
    core::Task<void> program_overview() override {
        int call = ++calls;
        co_await core::sleep(1ms);
        if (call == 1) throw std::runtime_error("overview broke");
        if (call == 2) throw 7;
    }
    std::atomic<int> calls{0};
};

TEST_F(LinkTest, TheReceiveLoopSurvivesHandlersThatThrowAnything) {
    auto handlers = std::make_shared<ThrowingOverview>();
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return service.connection_count() == 1; }));
        for (const char* id : {"t-1", "t-2", "t-3"}) service.send_envelope(id, R"({"type":"request:program-overview"})");
        EXPECT_TRUE(wait_until([&] { return service.texts(0).size() == 1; }));
        co_return;
    });
    EXPECT_EQ(handlers->calls.load(), 3);
    // A command that threw is not acknowledged; the next frame is still read and handled.
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"t-3"})"});
    EXPECT_EQ(count_lines("Handling a command failed: overview broke"), 1u);
    EXPECT_EQ(count_lines("Handling a command failed: an exception that is not a std::exception"), 1u);
    EXPECT_EQ(service.connection_count(), 1u);
}

// A command that takes a while: it notes the Pings the service has seen when it starts and ends.
class SlowOverview final : public CommandHandlers {
public:
    explicit SlowOverview(FakeMessageService& s) : service(s) {}
    core::Task<void> program_overview() override {
        pings_at_start = service.ping_count();
        co_await core::sleep(1s);
        pings_at_end = service.ping_count();
    }
    FakeMessageService& service;
    std::atomic<std::size_t> pings_at_start{0}, pings_at_end{0};
};

TEST_F(LinkTest, ALongCommandHoldsPingsBackUntilItsAcknowledgement) {
    auto handlers = std::make_shared<SlowOverview>(service);
    settings.handlers = handlers;
    run([&]() -> core::Task<void> {
        EXPECT_TRUE(wait_until([&] { return service.connection_count() == 1; }));
        co_await core::sleep(300ms);
        service.send_envelope("slow-1", R"({"type":"request:program-overview"})");
        EXPECT_TRUE(wait_until([&] { return service.texts(0).size() == 1; }));
        auto pings_at_ack = service.ping_count();
        EXPECT_TRUE(wait_until([&] { return service.ping_count() > pings_at_ack; }));
        co_return;
    });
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
