/*
 * Tests the WebSocket client against a FakeMessageService on loopback. Each test runs its whole
 * body as one task through run_async, connects, drives frames or failures from the service side,
 * then checks both the events next_event hands back and what the service recorded. The first group
 * covers text and headers, time-outs, pings and pongs, close and error ordering, size and
 * read-ahead bounds, dropping the handle and failed setups. The second group checks TLS
 * verification against the trust paths named by SSL_CERT_FILE, and each of its tests calls
 * ca.trust_in_process() before it ends.
 */
#include "net/websocket/websocket.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_message_service.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"
#include "support/trust_file.hpp"

namespace tamberg::net::websocket {
namespace {

using namespace std::chrono_literals;
using testing::FakeMessageService;
using testing::run_async;

// Every test connects to this target, and the recorded request target is compared with it, so the
// query part must reach the service unchanged.
const std::string link_path = "/persistent/t/chan/abcdefghij?token=x";

// A connection belongs to the io_context it was made on, so each test body runs as one task.
core::Task<std::shared_ptr<Connection>> must_connect(const std::string& url, ConnectOptions options = {}) {
    // On failure this records a non-fatal failure and yields nullptr. Each caller checks the
    // pointer and co_returns rather than dereferencing it.
    auto result = co_await connect(url, std::move(options));
    if (!result) ADD_FAILURE() << "connect failed: " << result.error().message;
    co_return result ? *result : nullptr;
}

using ::tamberg::testing::wait_until;

TEST(WebSocketClient, ExchangesTextAndSendsHeaders) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        ConnectOptions options;
        // The check below looks for this exact name and value pair among the headers the service
        // recorded for the handshake.
        options.headers = {{"X-Probe", "42"}};
        auto c = co_await must_connect(service.base_url() + link_path, options);
        if (!c) co_return;
        // One connect gives exactly one upgrade request. A retried or doubled handshake would show
        // up here as a second entry.
        EXPECT_EQ(service.requests().size(), 1u);
        EXPECT_EQ(service.requests().at(0).target, link_path);
        auto headers = service.requests().at(0).headers;
        EXPECT_NE(std::find(headers.begin(), headers.end(), std::pair<std::string, std::string>{"X-Probe", "42"}),
                  headers.end());

        service.send_text("hello");
        auto e = co_await c->next_event(2s);
        EXPECT_EQ(e.kind, EventKind::Text);
        EXPECT_EQ(e.payload, "hello");

        EXPECT_TRUE((co_await c->send_text("{\"ack\":true}")).ok());
        // A successful send_text does not mean the service has recorded the frame yet, so the
        // count is polled instead of read at once.
        EXPECT_TRUE(wait_until([&] { return service.text_count(0) == 1; }));
        EXPECT_EQ(service.texts(0), std::vector<std::string>{"{\"ack\":true}"});
    }());
}

TEST(WebSocketClient, TimedOutWindowLosesNothing) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        auto start = std::chrono::steady_clock::now();
        // With nothing queued, a 50 ms window gives TimedOut. The bounds below check that the wait
        // really lasted about that long.
        EXPECT_EQ((co_await c->next_event(50ms)).kind, EventKind::TimedOut);
        auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, 45ms);
        EXPECT_LT(waited, 5s);  // room for a loaded machine
        // The frame sent after the time-out must still arrive, so a timed-out next_event leaves
        // any later read intact.
        service.send_text("late");
        auto e = co_await c->next_event(2s);
        EXPECT_EQ(e.kind, EventKind::Text);
        EXPECT_EQ(e.payload, "late");
    }());
}

TEST(WebSocketClient, ControlFramesKeepTheirPlaceAndPeerPingsAreAnswered) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        // The ping is sent before the text and the events come out in that order, so control
        // frames are reported in stream order. The pong_count check shows that the layer also
        // answered the ping by itself.
        service.send_ping("are-you-there");
        service.send_text("after-ping");
        auto e1 = co_await c->next_event(2s);
        EXPECT_EQ(e1.kind, EventKind::Ping);
        EXPECT_EQ(e1.payload, "are-you-there");
        auto e2 = co_await c->next_event(2s);
        EXPECT_EQ(e2.kind, EventKind::Text);
        EXPECT_EQ(e2.payload, "after-ping");
        EXPECT_TRUE(wait_until([&] { return service.pong_count() == 1; }));
    }());
}

TEST(WebSocketClient, OwnPingGetsPongEvent) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        EXPECT_TRUE((co_await c->send_ping()).ok());
        EXPECT_TRUE((co_await c->send_ping("xy")).ok());
        // Each own ping gives a Pong event with the same payload, in send order: first "" and then
        // "xy".
        auto e1 = co_await c->next_event(2s);
        auto e2 = co_await c->next_event(2s);
        EXPECT_EQ(e1.kind, EventKind::Pong);
        EXPECT_EQ(e1.payload, "");
        EXPECT_EQ(e2.kind, EventKind::Pong);
        EXPECT_EQ(e2.payload, "xy");
        EXPECT_EQ(service.pings(0), (std::vector<std::string>{"", "xy"}));
        // 126 bytes is one more than the 125-byte payload limit the WebSocket protocol sets for
        // control frames, so this send fails.
        EXPECT_FALSE((co_await c->send_ping(std::string(126, 'p'))).ok());
    }());
}

TEST(WebSocketClient, WithheldPongsLeaveOnlyTimeOuts) {
    FakeMessageService service;
    service.set_answer_pings(false);
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        EXPECT_TRUE((co_await c->send_ping()).ok());
        EXPECT_TRUE(wait_until([&] { return service.ping_count() == 1; }));
        // The ping reached the service but no Pong ever comes back, so the window ends in TimedOut
        // and no other event appears.
        EXPECT_EQ((co_await c->next_event(100ms)).kind, EventKind::TimedOut);
    }());
}

TEST(WebSocketClient, PeerCloseGivesCloseThenEnd) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        service.send_close(1000, "bye");
        // A peer Close first surfaces as a Close event carrying its code and reason. After that,
        // every later call gives End.
        auto e = co_await c->next_event(2s);
        EXPECT_EQ(e.kind, EventKind::Close);
        EXPECT_EQ(e.payload, "bye");
        EXPECT_EQ(e.close_code, std::optional<std::uint16_t>(1000));
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::End);
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::End);
        // The client's answering Close carries code 1000, though the test never sent one.
        EXPECT_EQ(service.close_code_from_client(0), std::optional<std::uint16_t>(1000));  // answered by the layer
        EXPECT_FALSE((co_await c->send_text("too late")).ok());
    }());
}

TEST(WebSocketClient, OutOfRangeCloseCodeIsAReadError) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        // Close code 4 is not a code the WebSocket protocol allows, so the client reports Error
        // instead of Close, then End.
        service.send_close(4);
        auto e = co_await c->next_event(2s);
        EXPECT_EQ(e.kind, EventKind::Error);
        EXPECT_FALSE(e.payload.empty());
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::End);
    }());
}

TEST(WebSocketClient, DroppedPeerIsAReadError) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        // An abrupt drop with no Close frame gives Error, then End.
        service.drop();
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::Error);
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::End);
    }());
}

TEST(WebSocketClient, MessageSizeLimitIsEnforced) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        ConnectOptions options;
        // The limit is inclusive: the 1000-byte message arrives and the 1001-byte one gives Error.
        options.max_message_size = 1000;
        auto c = co_await must_connect(service.base_url() + link_path, options);
        if (!c) co_return;
        service.send_text(std::string(1000, 'a'));
        service.send_text(std::string(1001, 'b'));
        auto e1 = co_await c->next_event(2s);
        EXPECT_EQ(e1.kind, EventKind::Text);
        EXPECT_EQ(e1.payload.size(), 1000u);
        EXPECT_EQ((co_await c->next_event(2s)).kind, EventKind::Error);
    }());
}

TEST(WebSocketClient, LargeMessagesPassWithinTheDefaultLimit) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        // A 3 MiB binary message passes with default options, so the default limit is at least
        // that large.
        std::string big(3 * 1024 * 1024, 'z');
        service.send_binary(big);
        auto e = co_await c->next_event(5s);
        EXPECT_EQ(e.kind, EventKind::Binary);
        EXPECT_TRUE(e.payload == big);
    }());
}

// The reader stops once the messages it read ahead take the byte bound, whatever their count,
// and goes on as they are taken: nothing is lost or reordered.
TEST(WebSocketClient, ReadsAheadNoMoreBytesThanItsBound) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        ConnectOptions options;
        // With a 1 MiB bound and 256 KiB messages, the reader holds 1 MiB / 256 KiB = 4 messages
        // and then stops, although 12 were sent.
        options.max_read_ahead_bytes = 1024 * 1024;
        auto c = co_await must_connect(service.base_url() + link_path, options);
        if (!c) co_return;
        constexpr int messages = 12;
        const std::size_t size = 256 * 1024;
        // Each payload starts with a two-digit index ("00" through "11") and is padded to exactly
        // size bytes, so both order and length can be checked.
        for (int i = 0; i < messages; ++i) service.send_text(fmt::format("{:02}", i) + std::string(size - 2, 'm'));
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return c->events().size() == 4; }));
        // This must stay false for 300 ms. A fifth queued event would mean the reader went past
        // its byte bound.
        EXPECT_FALSE(co_await ::tamberg::testing::eventually([&] { return c->events().size() > 4; }, 300ms))
            << c->events().size() << " messages read ahead";
        // Taking events frees room in the bound, so the reader resumes and all 12 arrive in order,
        // whole.
        for (int i = 0; i < messages; ++i) {
            auto e = co_await c->next_event(5s);
            EXPECT_EQ(e.kind, EventKind::Text);
            EXPECT_EQ(e.payload.size(), size);
            EXPECT_TRUE(e.payload.starts_with(fmt::format("{:02}", i))) << "message " << i;
        }
    }());
}

TEST(WebSocketClient, DroppingTheHandleClosesTheSocket) {
    FakeMessageService service;
    run_async([&]() -> core::Task<void> {
        auto c = co_await must_connect(service.base_url() + link_path);
        if (!c) co_return;
        EXPECT_TRUE(service.is_open(0));
        // Releasing the only handle must close the TCP connection with no Close frame, as
        // close_code_from_client staying nullopt shows below.
        c.reset();
        co_await core::sleep(10ms);
        EXPECT_TRUE(wait_until([&] { return !service.is_open(0); }));
        EXPECT_EQ(service.close_code_from_client(0), std::nullopt);  // no Close frame
    }());
}

TEST(WebSocketClient, StalledHandshakeEndsAtTheSetupBound) {
    FakeMessageService service;
    // The service accepts TCP but never finishes the upgrade, so only setup_timeout can end
    // connect.
    service.set_stall_handshake(true);
    run_async([&]() -> core::Task<void> {
        ConnectOptions options;
        options.setup_timeout = 300ms;
        auto start = std::chrono::steady_clock::now();
        auto result = co_await connect(service.base_url() + link_path, options);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(result.ok());
        if (!result) {
            EXPECT_NE(result.error().message.find("timed out"), std::string::npos) << result.error().message;
        }
        EXPECT_GE(took, 250ms);
        EXPECT_LT(took, 10s);  // room for a loaded machine, and still short of the 30 s default
        // A single TCP connection shows that connect gave up at the bound instead of trying again.
        EXPECT_EQ(service.tcp_connection_count(), 1u);
    }());
}

TEST(WebSocketClient, FailedSetupsAreErrors) {
    FakeMessageService service;
    // The service answers the upgrade with status 401, so the failure must mention the handshake.
    service.set_reject_status(401);
    // The port comes from a service that is destroyed at once, so nothing should be listening
    // there and the connect is refused.
    std::uint16_t closed_port;
    { closed_port = FakeMessageService().port(); }
    run_async([&]() -> core::Task<void> {
        auto refused = co_await connect(service.base_url() + link_path);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_NE(refused.error().message.find("handshake"), std::string::npos) << refused.error().message;
        }

        auto no_server = co_await connect("ws://127.0.0.1:" + std::to_string(closed_port) + "/x");
        EXPECT_FALSE(no_server.ok());
        if (!no_server)
            EXPECT_NE(no_server.error().message.find("cannot connect"), std::string::npos) << no_server.error().message;

        // Each of these URLs must fail with a message that starts with "URL error". rfind with
        // position 0 is a starts-with test.
        for (std::string bad : {"http://127.0.0.1/x", "not a url", "ws:///nohost"}) {
            auto r = co_await connect(bad);
            EXPECT_FALSE(r.ok()) << bad;
            if (!r) {
                EXPECT_EQ(r.error().message.rfind("URL error", 0), 0u) << r.error().message;
            }
        }
    }());
}

}  // namespace
}  // namespace tamberg::net::websocket

namespace tamberg::net::websocket {
namespace {

TEST(WebSocketClientTls, VerifiesThePeerAgainstTheDefaultTrustPaths) {
    const auto& ca = testing::TestCa::instance();
    FakeMessageService service(testing::FakeMessageServiceOptions::with_test_ca());
    std::string url = "wss://localhost:" + std::to_string(service.port()) + link_path;

    // Trusting only an unrelated file: the test authority's certificate must be refused.
    ::setenv("SSL_CERT_FILE", ca.server_key_path().c_str(), 1);
    // SSL_CERT_FILE now names the server key file, which holds no authority certificate, so
    // verification fails and the message mentions TLS.
    run_async([&]() -> core::Task<void> {
        auto refused = co_await connect(url);
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_NE(refused.error().message.find("TLS"), std::string::npos) << refused.error().message;
        }
    }());
    // The refused TLS handshake never becomes a connection on the service.
    EXPECT_EQ(service.connection_count(), 0u);

    // Once the test authority is trusted, both the host name and the IP address must verify. One
    // "ack" is recorded per host, two in all.
    ca.trust_in_process();
    run_async([&]() -> core::Task<void> {
        for (std::string host : {"localhost", "127.0.0.1"}) {
            auto c = co_await must_connect("wss://" + host + ":" + std::to_string(service.port()) + link_path);
            if (!c) co_return;
            service.send_text("secure " + host);
            auto e = co_await c->next_event(2s);
            EXPECT_EQ(e.payload, "secure " + host);
            EXPECT_TRUE((co_await c->send_text("ack")).ok());
        }
    }());
    EXPECT_TRUE(wait_until([&] { return service.all_texts().size() == 2; }));
    // SNI carries host names only.
    EXPECT_EQ(service.requests().at(0).target, link_path);
}

// Every TLS connection trusts one shared copy of the authorities, so a rewrite of the trust file
// must still hold for the next connection, both ways.
TEST(WebSocketClientTls, ARewrittenTrustFileHoldsForTheNextConnection) {
    const auto& ca = testing::TestCa::instance();
    FakeMessageService service(testing::FakeMessageServiceOptions::with_test_ca());
    const std::string url = "wss://localhost:" + std::to_string(service.port()) + link_path;
    // The trust file offers two contents: the test authority alone, or the system authorities
    // without it.
    const testing::TrustFile trust;
    ASSERT_FALSE(trust.test_ca().empty());
    ASSERT_FALSE(trust.system_cas().empty());
    // Each call runs a fresh connect and reports whether it opened. A failure must be a TLS error.
    auto opens = [&]() {
        bool ok = false;
        run_async([&]() -> core::Task<void> {
            auto c = co_await connect(url);
            ok = c.ok();
            if (!c) {
                EXPECT_NE(c.error().message.find("TLS"), std::string::npos) << c.error().message;
            }
        }());
        return ok;
    };

    ::setenv("SSL_CERT_FILE", trust.path().c_str(), 1);
    // The sequence is test CA (opens), system CAs only (refused), then test CA again (opens). The
    // middle step proves that each new connection follows the file's current contents.
    trust.write(trust.test_ca());
    const bool trusted = opens();
    trust.write(trust.system_cas());
    const bool refused = !opens();
    trust.write(trust.test_ca());
    const bool trusted_again = opens();
    // Leaves the test authority trusted for the tests that run after this one.
    ca.trust_in_process();

    EXPECT_TRUE(trusted);
    EXPECT_TRUE(refused);
    EXPECT_TRUE(trusted_again);
    // Only the two trusted connects reach the service, because the refused one never gets that
    // far.
    EXPECT_TRUE(wait_until([&] { return service.connection_count() == 2; }));
}

}  // namespace
}  // namespace tamberg::net::websocket
