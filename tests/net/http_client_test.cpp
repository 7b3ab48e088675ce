/*
 * Exercises the HTTP client end to end against servers on loopback: FakeCloud records each request
 * it gets and answers with the configured Reply (TLS unless its options set tls = false), and
 * CountingServer answers raw HTTP/1.1 and counts connections. Most cases go through
 * HttpClientTest::send, which runs one coroutine to completion on a freshly created client, so
 * that TLS session resumption and trust-file rereading are seen across separate clients. SetUp
 * trusts the test CA in the process before every test, and each test that points SSL_CERT_FILE
 * elsewhere calls trust_in_process again after its last send, before any assertion can return
 * early.
 */
#include "net/http/http_client.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"
#include "support/trust_file.hpp"

namespace tamberg::net::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloud;
using testing::RecordedRequest;
using testing::Reply;
using testing::run_async;

// Fixture shared by the TEST_F cases below.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override { testing::TestCa::instance().trust_in_process(); }

    // Takes the request by value and blocks until the coroutine finishes; the client is created
    // inside, so each call uses a new one.
    static core::Result<Response> send(Request r) {
        return run_async([](Request r) -> core::Task<core::Result<Response>> {
            auto client = HttpClient::create();
            co_return co_await client->send(std::move(r));
        }(std::move(r)));
    }
};

TEST_F(HttpClientTest, HttpsExchangeWithHeadersInOrder) {
    FakeCloud cloud;
    // Two Set-Cookie fields spelled in different cases, to see both kept in order.
    cloud.on("GET", "/x", Reply{200, "hello", {{"Set-Cookie", "a=1"}, {"X-Multi", "one"}, {"set-cookie", "b=2"}}});
    Request r;
    r.url = cloud.base_url() + "/x?q=1";
    r.headers = {{"X-Custom-Name", "Value"}, {"X-Empty", ""}};
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->reason, "OK");
    EXPECT_EQ(res->body, "hello");
    std::vector<std::string> cookies;
    for (const auto& [k, v] : res->headers)
        if (k == "set-cookie" || k == "Set-Cookie") cookies.push_back(v);
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(res->header("x-multi"), std::optional<std::string>("one"));
    // Lookup ignores case and returns the first match, "a=1".
    EXPECT_EQ(res->header("SET-COOKIE"), std::optional<std::string>("a=1"));

    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/x?q=1");
    bool lower_case_seen = false, empty_seen = false;
    // Request header names are recorded lower-cased, and an empty value is still sent.
    for (const auto& [k, v] : reqs[0].headers) {
        if (k == "x-custom-name" && v == "Value") lower_case_seen = true;
        if (k == "x-empty" && v.empty()) empty_seen = true;
    }
    EXPECT_TRUE(lower_case_seen);
    EXPECT_TRUE(empty_seen);
}

TEST_F(HttpClientTest, PostSendsBodyWithoutExpectOrFormContentType) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("POST", "/p", Reply{201, "{}"});
    cloud.on("PUT", "/p", Reply{200, ""});
    Request r;
    r.method = "POST";
    r.url = cloud.base_url() + "/p";
    // The fake records the body whole, so an equal body below shows nothing was cut.
    r.body = std::string(200000, 'b');  // large enough that curl would ask for 100-continue
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->reason, "Created");
    auto req = cloud.requests().at(0);
    EXPECT_EQ(req.body, r.body);
    EXPECT_FALSE(req.has_header("expect"));
    // No Content-Type is added when the caller gave none; the PUT below keeps one it did give.
    EXPECT_FALSE(req.has_header("content-type"));

    Request put;
    put.method = "PUT";
    put.url = cloud.base_url() + "/p";
    put.headers = {{"Content-Type", "application/json"}};
    put.body = R"({"a":1})";
    ASSERT_TRUE(send(put));
    auto preq = cloud.requests().at(1);
    EXPECT_EQ(preq.method, "PUT");
    EXPECT_EQ(preq.body, put.body);
    EXPECT_EQ(preq.header("content-type"), std::optional<std::string>("application/json"));
}

TEST_F(HttpClientTest, HeadDoesNotWaitForABody) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    // The server declares Content-Length 12 but a HEAD answer has no body, so a client that waited
    // for 12 bytes would run into the 3 s timeout.
    cloud.on("HEAD", "/h", Reply{200, "twelve bytes"});
    Request r;
    r.method = "HEAD";
    r.url = cloud.base_url() + "/h";
    r.timeout = 3s;
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(res->header("content-length"), std::optional<std::string>("12"));
}

TEST_F(HttpClientTest, TimeoutEndsASilentExchange) {
    FakeCloud cloud;
    cloud.on("GET", "/slow", Reply{.never_answer = true});
    Request r;
    r.url = cloud.base_url() + "/slow";
    r.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto res = send(r);
    auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), core::ErrorKind::Timeout);
    // 250 ms rather than 300 ms leaves slack for timer granularity; the 3 s ceiling shows the
    // timeout, not a later failure, ended the call.
    EXPECT_GE(spent, 250ms);
    EXPECT_LT(spent, 3s);
}

TEST_F(HttpClientTest, UntrustedServerIsRefused) {
    FakeCloud cloud;
    cloud.on("GET", "/", Reply{200, "secret"});
    ::setenv("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt", 1);
    Request r;
    r.url = cloud.base_url() + "/";
    auto res = send(r);
    // Trust is restored before the assertions, since a failing ASSERT would return without it.
    testing::TestCa::instance().trust_in_process();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), core::ErrorKind::Transport);
    EXPECT_TRUE(cloud.requests().empty());
}

// The trusted authorities are read once and shared by every connection, so a rewrite of the trust
// file must still be followed by the next connection, both ways.
TEST_F(HttpClientTest, ARewrittenTrustFileHoldsForTheNextConnection) {
    FakeCloud cloud;
    cloud.on("GET", "/", Reply{200, "secret"});
    const testing::TrustFile trust;
    // Both contents must be present, else a rewrite would not change trust at all.
    ASSERT_FALSE(trust.test_ca().empty());
    ASSERT_FALSE(trust.system_cas().empty());
    Request r;
    r.url = cloud.base_url() + "/";

    ::setenv("SSL_CERT_FILE", trust.path().c_str(), 1);
    trust.write(trust.test_ca());
    auto trusted = send(r);
    auto again = send(r);
    // One resumption so far: the second send resumed the first's session.
    const auto resumed_before_the_rewrite = cloud.tls_resumptions();
    trust.write(trust.system_cas());
    // Refused although a session for this server is cached, because trust changed on disk.
    auto refused = send(r);
    trust.write(trust.test_ca());
    auto trusted_again = send(r);
    testing::TestCa::instance().trust_in_process();

    ASSERT_TRUE(trusted) << trusted.error().message;
    EXPECT_EQ(trusted->body, "secret");
    EXPECT_TRUE(again) << again.error().message;
    // A session was at hand for the refused connection: the rewrite still had it checked afresh.
    EXPECT_EQ(resumed_before_the_rewrite, 1u);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), core::ErrorKind::Transport);
    ASSERT_TRUE(trusted_again) << trusted_again.error().message;
    EXPECT_EQ(trusted_again->body, "secret");
    // Three requests: trusted, again and trusted_again; the refused one never got past the
    // handshake.
    EXPECT_EQ(cloud.requests().size(), 3u);
}

// Every call makes a new client, and every client its own connection; the TLS sessions that
// earlier clients made are offered again, so that a new connection need not parse and check the
// server's certificate chain once more.
TEST_F(HttpClientTest, ANewClientResumesTheTlsSessionOfAnEarlierOne) {
    FakeCloud cloud;
    cloud.on("GET", "/", Reply{200, "ok"});
    Request r;
    r.url = cloud.base_url() + "/";
    for (int i = 0; i < 3; ++i) {
        auto res = send(r);
        ASSERT_TRUE(res) << res.error().message;
        EXPECT_EQ(res->body, "ok");
    }
    // Three handshakes, of which the first is full and the next two resume.
    EXPECT_EQ(cloud.tls_handshakes(), 3u);
    EXPECT_EQ(cloud.tls_resumptions(), 2u);
}

// A session is offered only to the host it was made with: a name that the certificate does not
// hold is refused, though a session with the same server is at hand.
TEST_F(HttpClientTest, ATlsSessionDoesNotCarryTrustToAnotherHost) {
    FakeCloud cloud(FakeCloud::Options{.tls_context = testing::TestCa::instance().server_context_for("DNS:localhost")});
    cloud.on("GET", "/", Reply{200, "ok"});
    const std::string port = std::to_string(cloud.port());
    Request by_name, by_address;
    by_name.url = "https://localhost:" + port + "/";
    by_address.url = "https://127.0.0.1:" + port + "/";
    auto first = send(by_name);
    auto resumed = send(by_name);
    auto other = send(by_address);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(resumed) << resumed.error().message;
    EXPECT_EQ(cloud.tls_resumptions(), 1u);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().kind(), core::ErrorKind::Transport);
    // Only the two localhost requests arrive; the one by address fails before sending.
    EXPECT_EQ(cloud.requests().size(), 2u);
}

// A plain HTTP/1.1 server that answers every request "ok" and counts its connections; with
// `close_after_answer` it closes each connection after one answer without saying so, as a server
// that drops idle connections does.
class CountingServer {
public:
    // Port 0 lets the OS pick a free loopback port, read back by url(); thread_ is declared last,
    // so the acceptor and flags are built before serve starts.
    explicit CountingServer(bool close_after_answer)
        : acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          close_after_answer_(close_after_answer), thread_([this] { serve(); }) {}
    // accept blocks, so the destructor connects to its own acceptor to wake it; serve then sees
    // stopping_ and returns, and join can finish.
    ~CountingServer() {
        stopping_ = true;
        boost::asio::ip::tcp::socket wake(io_);
        boost::system::error_code ignored;
        wake.connect(acceptor_.local_endpoint(), ignored);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }
    int connections() const { return connections_; }

private:
    // Serves one connection at a time; each request ends at its blank line and must have no body,
    // since nothing past the head is read as a body.
    void serve() {
        while (!stopping_) {
            boost::asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            if (ec || stopping_) return;
            ++connections_;
            std::string in;
            // Keeps answering on the same connection until a read fails, e.g. when the client
            // closes, or after one answer in closing mode.
            for (;;) {
                char buf[4096];
                auto n = socket.read_some(boost::asio::buffer(buf), ec);
                if (ec) break;
                in.append(buf, n);
                auto end = in.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                in.erase(0, end + 4);
                // Content-Length 2 matches the "ok" body, so the client can tell where the answer
                // ends.
                boost::asio::write(socket, boost::asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
                if (ec || close_after_answer_) break;
            }
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    const bool close_after_answer_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// Exchanges one after another reuse one connection; when the server has dropped it meanwhile,
// the next exchange opens another (very likely under the same socket number), which must be
// watched as the new socket it is.
TEST_F(HttpClientTest, KeptAliveConnectionsAreReusedAndDroppedOnesReplaced) {
    for (bool close_after_answer : {false, true}) {
        CountingServer server(close_after_answer);
        auto statuses = run_async([&]() -> core::Task<std::vector<int>> {
            auto client = HttpClient::create();
            std::vector<int> out;
            for (int i = 0; i < 5; ++i) {
                Request r;
                r.url = server.url();
                r.timeout = 5s;  // a socket left unwatched would hang here
                auto res = co_await client->send(r);
                out.push_back(res ? res->status : -1);
            }
            co_return out;
        }());
        EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200})) << close_after_answer;
        // Kept alive, five requests share one connection; closing after each, they need five.
        EXPECT_EQ(server.connections(), close_after_answer ? 5 : 1) << close_after_answer;
    }
}

TEST_F(HttpClientTest, ConnectionRefusedIsATransportError) {
    // Taken from a server destroyed at the end of the block, so the port has just been released.
    std::uint16_t port;
    {
        FakeCloud gone(FakeCloud::Options{.tls = false});
        port = gone.port();
    }
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto res = send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind(), core::ErrorKind::Transport);
    EXPECT_FALSE(res.error().message.empty());
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsAreSpoken) {
    Request r;
    r.url = "file:///etc/passwd";
    auto res = send(r);
    // Only failure is checked, not its kind.
    ASSERT_FALSE(res);
}

TEST_F(HttpClientTest, InterimAnswersAndServerReasonPhrasesAreNotKept) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("GET", "/i",
             Reply{.raw = std::string("HTTP/1.1 103 Early Hints\r\nX-Early: 1\r\n\r\n"
                                      "HTTP/1.1 401 Go Away\r\nX-Final: 2\r\nX-Final: 3\r\nContent-Length: 2\r\n"
                                      "Connection: close\r\n\r\nno")});
    Request r;
    r.url = cloud.base_url() + "/i";
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 401);
    EXPECT_EQ(res->reason, "Unauthorized");
    EXPECT_EQ(res->body, "no");
    EXPECT_FALSE(res->header("x-early"));
    // Four headers of the final answer in order: X-Final, X-Final, Content-Length, Connection;
    // index 1 is the second X-Final.
    EXPECT_EQ(res->headers.size(), 4u);
    EXPECT_EQ(res->headers[1], (std::pair<std::string, std::string>{"X-Final", "3"}));
}

TEST_F(HttpClientTest, RedirectsOnlyWhenAsked) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("POST", "/from", Reply{303, "", {{"Location", "/to"}}});
    cloud.on("GET", "/to", Reply{200, "arrived"});
    Request r;
    r.method = "POST";
    r.url = cloud.base_url() + "/from";
    r.body = "data";
    r.headers = {{"Content-Type", "text/plain"}, {"Authorization", "Bearer t"}};
    auto stay = send(r);
    ASSERT_TRUE(stay);
    EXPECT_EQ(stay->status, 303);
    // Without follow_redirects the 303 comes back as the result and only one request is sent.
    EXPECT_EQ(cloud.requests().size(), 1u);

    r.follow_redirects = true;
    auto moved = send(r);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->status, 200);
    EXPECT_EQ(moved->body, "arrived");
    // Index 2 because index 0 and 1 are the two POSTs to /from; this one is the followed request.
    auto second = cloud.requests().at(2);
    EXPECT_EQ(second.method, "GET");
    // A 303 turns the POST into a GET without body or Content-Type.
    EXPECT_EQ(second.body, "");
    EXPECT_FALSE(second.has_header("content-type"));
    EXPECT_EQ(second.header("authorization"), std::optional<std::string>("Bearer t"));  // same origin
}

TEST_F(HttpClientTest, RedirectToAnotherOriginDropsCredentials) {
    FakeCloud other(FakeCloud::Options{.tls = false});
    other.on("PUT", "/there", Reply{200, "ok"});
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    // The other fake listens on another port, so the redirect goes to another origin.
    cloud.on("PUT", "/here", Reply{307, "", {{"Location", other.base_url() + "/there"}}});
    Request r;
    r.method = "PUT";
    r.url = cloud.base_url() + "/here";
    r.body = "kept";
    r.follow_redirects = true;
    r.headers = {{"Authorization", "Bearer t"}, {"Agent-Secret", "s"}, {"Cookie", "c=1"}, {"X-Other", "o"}};
    auto res = send(r);
    ASSERT_TRUE(res) << res.error().message;
    auto req = other.requests().at(0);
    EXPECT_EQ(req.method, "PUT");  // 307 keeps method and body
    EXPECT_EQ(req.body, "kept");
    EXPECT_FALSE(req.has_header("authorization"));
    EXPECT_FALSE(req.has_header("agent-secret"));
    EXPECT_FALSE(req.has_header("cookie"));
    // Headers other than Authorization, Agent-Secret and Cookie are carried over.
    EXPECT_EQ(req.header("x-other"), std::optional<std::string>("o"));
}

TEST_F(HttpClientTest, RedirectLoopStopsAfterTheLimit) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("GET", "/loop", Reply{302, "", {{"Location", "/loop"}}});
    Request r;
    r.url = cloud.base_url() + "/loop";
    r.follow_redirects = true;
    auto res = send(r);
    ASSERT_FALSE(res);
    // The first request plus max_redirects followed ones, after which the client gives up.
    EXPECT_EQ(cloud.requests().size(), static_cast<std::size_t>(max_redirects + 1));
}

// A chain that began over TLS stays on it: a step down to plain HTTP is refused unsent, while a
// step up, or one from TLS to TLS, is followed.
TEST_F(HttpClientTest, ARedirectThatLeavesHttpsIsRefusedUnsent) {
    FakeCloud plain(FakeCloud::Options{.tls = false});
    plain.on("GET", "/clear", Reply{200, "in the clear"});
    FakeCloud secure;
    secure.on("GET", "/down", Reply{302, "", {{"Location", "/hop"}}});
    secure.on("GET", "/hop", Reply{301, "", {{"Location", plain.base_url() + "/clear?sig=1"}}});
    secure.on("GET", "/x", Reply{200, "secure"});
    Request r;
    r.url = secure.base_url() + "/down";
    r.follow_redirects = true;
    auto down = send(r);
    ASSERT_FALSE(down);
    // The refused URL is quoted without its query.
    EXPECT_EQ(down.error().message, "Redirect from https to " + plain.base_url() + "/clear refused");
    EXPECT_TRUE(plain.requests().empty());
    // /down and /hop reached the secure server; the plain one got nothing.
    EXPECT_EQ(secure.requests().size(), 2u);

    plain.on("GET", "/up", Reply{302, "", {{"Location", secure.base_url() + "/x"}}});
    r.url = plain.base_url() + "/up";
    auto up = send(r);
    ASSERT_TRUE(up) << up.error().message;
    EXPECT_EQ(up->body, "secure");
}

TEST_F(HttpClientTest, ManyExchangesAtOnceOnOneClientWithLargeBodies) {
    FakeCloud cloud;
    // Echoes each body, so a mix-up between concurrent exchanges shows as a wrong body.
    cloud.on("POST", "/echo", [](const RecordedRequest& r) { return Reply{200, r.body}; });
    constexpr int n = 8;
    struct Shared {
        std::atomic<int> finished{0};
        std::string outcome[n];
    };
    // Shared through a shared_ptr so the detached coroutines can write to it for as long as they
    // run.
    auto shared = std::make_shared<Shared>();
    run_async([](std::string url, std::shared_ptr<Shared> shared) -> core::Task<void> {
        auto client = HttpClient::create();
        auto ex = co_await boost::asio::this_coro::executor;
        for (int i = 0; i < n; ++i) {
            boost::asio::co_spawn(
                ex,
                [](std::shared_ptr<HttpClient> c, std::string url, int i, std::shared_ptr<Shared> shared) -> core::Task<void> {
                    Request r;
                    r.method = "POST";
                    r.url = url;
                    // Sizes cycle through 1, 2 and 3 MiB with one fill letter per exchange; i = 4
                    // sends 2 MiB of 'e'.
                    r.body = std::string(1024 * 1024 * (i % 3 + 1), static_cast<char>('a' + i));
                    auto res = co_await c->send(r);
                    shared->outcome[i] = res ? (res->body == r.body ? "ok" : "wrong body") : res.error().message;
                    shared->finished.fetch_add(1);
                }(client, url, i, shared),
                boost::asio::detached);
        }
        while (shared->finished.load() < n) co_await core::sleep(10ms);
    }(cloud.base_url() + "/echo", shared));
    for (const auto& r : shared->outcome) EXPECT_EQ(r, "ok");
}

TEST_F(HttpClientTest, CancelledCallerEndsTheExchangeAndTheClientGoesOn) {
    using namespace boost::asio::experimental::awaitable_operators;
    FakeCloud cloud;
    cloud.on("GET", "/never", Reply{.never_answer = true});
    cloud.on("GET", "/ok", Reply{200, "fine"});
    auto outcome = run_async([](std::string base) -> core::Task<std::string> {
        auto client = HttpClient::create();
        Request never;
        never.url = base + "/never";
        // The || operator cancels whichever side loses; index 1 means the sleep won and the send
        // was cancelled.
        auto raced = co_await (client->send(never) || core::sleep(200ms));
        if (raced.index() != 1) co_return "the silent exchange finished";
        Request ok;
        ok.url = base + "/ok";
        // The same client must still work after the cancelled exchange.
        auto res = co_await client->send(ok);
        co_return res ? res->body : res.error().message;
    }(cloud.base_url()));
    EXPECT_EQ(outcome, "fine");
}

TEST_F(HttpClientTest, ExchangeOutlivesTheClientObject) {
    FakeCloud cloud;
    // The answer is delayed 200 ms so the client is gone before it arrives.
    cloud.on("GET", "/d", Reply{200, "late", {}, std::string("text/plain"), 200ms});
    auto body = run_async([](std::string url) -> core::Task<std::string> {
        auto client = HttpClient::create();
        Request r;
        r.url = url;
        auto task = client->send(r);
        // The task is made but not yet awaited when the client is released.
        client.reset();
        auto res = co_await std::move(task);
        co_return res ? res->body : res.error().message;
    }(cloud.base_url() + "/d"));
    EXPECT_EQ(body, "late");
}

TEST_F(HttpClientTest, MethodsAndHeadersThatCouldSplitTheRequestAreRefusedUnsent) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("GET", "/", Reply{200, "x"});
    struct Case {
        std::string method;
        Headers headers;
    };
    // Cases: CRLF in the method, an empty method, CR LF, bare LF or NUL in a value, and a space, a
    // colon or nothing as a name.
    for (const auto& c : std::vector<Case>{{"GET / HTTP/1.1\r\nX:", {}},
                                           {"", {}},
                                           {"GET", {{"X-A", "1\r\nX-Injected: 1"}}},
                                           {"GET", {{"X-A", "1\n"}}},
                                           {"GET", {{"X-A", std::string("a\0b", 3)}}},
                                           {"GET", {{"X A", "1"}}},
                                           {"GET", {{"X:A", "1"}}},
                                           {"GET", {{"", "1"}}}}) {
        Request r;
        r.method = c.method;
        r.url = cloud.base_url() + "/";
        r.headers = c.headers;
        auto res = send(r);
        ASSERT_FALSE(res) << c.method;
        EXPECT_EQ(res.error().kind(), core::ErrorKind::InvalidRequest);
    }
    // No case reached the server: each was refused before sending.
    EXPECT_TRUE(cloud.requests().empty());
    Request ok;
    ok.url = cloud.base_url() + "/";
    // Tab, quotes and bytes at 0x80 and above are accepted in a value.
    ok.headers = {{"X-Fine", "tab\tand space, \"quotes\" and \x80 bytes"}};
    EXPECT_TRUE(send(ok));
}

// A refused header's name is outside input of any length: its error text quotes 100 bytes of it
// and an ellipsis.
TEST_F(HttpClientTest, ARefusedHeaderNameIsCutInTheErrorText) {
    // 5000 bytes, far past the 100 that the error text quotes.
    const std::string long_token(5000, 'n');
    struct Case {
        Headers headers;
        std::string message;
    };
    const Case cases[] = {
        {{{long_token + " x", "1"}}, "A header name is not an HTTP token: \"" + std::string(100, 'n') + "…\""},
        {{{long_token, "1\r\n"}}, "The value of header \"" + std::string(100, 'n') + "…\" holds CR, LF or NUL"},
    };
    for (const auto& c : cases) {
        Request r;
        // Nothing need answer here: the header is refused before any connection, and the message
        // checked is the refusal's.
        r.url = "http://127.0.0.1:9/";
        r.headers = c.headers;
        auto res = send(r);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message, c.message);
    }
}

TEST_F(HttpClientTest, ABodyBeyondTheCapStopsTheReading) {
    FakeCloud cloud(FakeCloud::Options{.tls = false});
    cloud.on("GET", "/declared", Reply{200, std::string(1000, 'd')});
    // 3e8 is the hex chunk size of the 1000 bytes that follow.
    cloud.on("GET", "/chunked", Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" +
                                             std::string(1000, 'c') + "\r\n0\r\n\r\n"});
    // Declares 10 bytes but sends 3 and then nothing more.
    cloud.on("GET", "/short", Reply{.raw = std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc")});
    for (std::string path : {"/declared", "/chunked"}) {
        Request r;
        r.url = cloud.base_url() + path;
        // A body of exactly the cap fits; one byte less fails, with a Content-Length body and a
        // chunked one alike.
        r.max_body_size = 1000;
        auto fits = send(r);
        ASSERT_TRUE(fits) << path << ": " << fits.error().message;
        EXPECT_EQ(fits->body.size(), 1000u);
        r.max_body_size = 999;
        auto over = send(r);
        ASSERT_FALSE(over) << path;
        EXPECT_EQ(over.error().kind(), core::ErrorKind::BodyTooLarge) << path;
        EXPECT_EQ(over.error().message, "The response body is larger than 999 bytes");
    }
    Request r;
    r.url = cloud.base_url() + "/short";
    auto broken = send(r);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), core::ErrorKind::Body);  // the head had come: a body failure, not a transport one
}

TEST(HttpStatusTextTest, CanonicalPhrases) {
    struct Case {
        std::uint16_t status;
        const char* text;
    };
    // Known codes get their standard phrase; 299 has none and comes back as the bare number.
    for (auto [status, text] : {Case{200, "200 OK"}, Case{401, "401 Unauthorized"}, Case{404, "404 Not Found"},
                                Case{500, "500 Internal Server Error"}, Case{503, "503 Service Unavailable"},
                                Case{418, "418 I'm a teapot"}, Case{299, "299"}})
        EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace tamberg::net::http
