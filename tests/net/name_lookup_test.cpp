// Name lookups under a resolver that never answers: a private network namespace (loopback only)
// whose /etc/resolv.conf names a loopback DNS server that swallows every query. The test runs
// itself again inside that namespace.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "net/http/http_client.hpp"
#include "net/websocket/websocket.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The child run is marked by this variable; inside() checks only that it is set, so any value
// counts.
constexpr const char* inside_variable = "VARNOKE_TEST_HUNG_RESOLVER";

bool inside() { return std::getenv(inside_variable) != nullptr; }

// Runs this test again in a namespace whose resolver never answers, and expects it to pass there.
void run_inside() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The filter "Suite.Name" limits the child to the current test alone, which is why its output
    // must report exactly one passed test.
    const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    testing::TempDir dir;
    // With a 30 s timeout and 3 attempts, the system resolver would wait far longer than the 1500
    // ms bounds below, so only the client's own bound can end the lookup.
    dir.write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:3\n");
    // unshare -n -m gives fresh network and mount namespaces, and private propagation keeps the
    // bind over /etc/resolv.conf out of the host. lo is raised because a new network namespace
    // starts with loopback down. In sh -c, $0 is this test binary, $1 the resolv.conf and $2 the
    // filter, and exec makes the shell's exit status the test's own.
    testing::ChildProcess child(
        "/usr/bin/unshare",
        {"-n", "-m", "--propagation", "private", "sh", "-c",
         "ip link set lo up && mount --bind \"$1\" /etc/resolv.conf && exec \"$0\" --gtest_filter=\"$2\"",
         std::filesystem::read_symlink("/proc/self/exe").string(), (dir.path() / "resolv.conf").string(), filter},
        {dir.path(), {{inside_variable, "1"}}, {}});
    // An empty status means the child did not end within 60 s; either way the child's output is
    // printed with the failure.
    const auto status = child.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << child.out() << child.err();
    EXPECT_EQ(*status, 0) << child.out() << child.err();
    EXPECT_NE(child.out().find("[  PASSED  ] 1 test."), std::string::npos) << child.out() << child.err();
}

// A DNS server on 127.0.0.1:53 that reads nothing and answers nothing (so no ICMP refusal
// either).
int swallowing_dns_server() {
    // The socket is bound but never read, so the port is open, the kernel sends no
    // port-unreachable, and the resolver keeps waiting instead of failing fast. Returns -1 when
    // the socket or the bind fails.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(53);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    return fd;
}

// took spans the whole call, from before connect until its result, failure included.
struct Outcome {
    bool ok = false;
    std::string error;
    Clock::duration took{};
};

// setup_timeout is the only bound set, so it must cover the name lookup as well as the connect. A
// connection that succeeds is closed at once.
core::Task<Outcome> timed_connect(std::string url, std::chrono::milliseconds bound) {
    websocket::ConnectOptions options;
    options.setup_timeout = bound;
    const auto start = Clock::now();
    auto connection = co_await websocket::connect(std::move(url), std::move(options));
    Outcome out;
    out.took = Clock::now() - start;
    out.ok = connection.ok();
    if (!connection) out.error = connection.error().message;
    else (*connection)->close_now();
    co_return out;
}

TEST(NameLookup, AHungLookupEndsWithTheSetUpBoundAndHoldsUpNoOtherConnection) {
    // Outside the namespace the test only relaunches itself, and its result is the child's.
    if (!inside()) return run_inside();
    const int dns = swallowing_dns_server();
    ASSERT_GE(dns, 0) << "cannot bind 127.0.0.1:53";
    testing::FakeMessageServiceOptions o;
    o.any_path = true;
    testing::FakeMessageService service(o);
    const std::string port = std::to_string(service.port());
    testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        // Capacity 2 lets each spawned task's try_send succeed even before anyone receives.
        auto hung = core::Channel<Outcome>::create(2);
        // Two lookups hang at once, to show that one hung lookup does not queue the other behind
        // it.
        for (int i = 0; i < 2; ++i)
            core::asio::co_spawn(ex, timed_connect("ws://never-answered.example:" + port + "/logs/p", 1500ms),
                                 [hung](std::exception_ptr, Outcome out) { (void)hung->try_send(std::move(out)); });
        // While both lookups hang: a numeric address and a name from /etc/hosts connect at once.
        for (const std::string host : {"127.0.0.1", "localhost"}) {
            // This runs while both lookups still hang. Finishing under 1 s shows that numeric and
            // hosts-file names never wait on the resolver.
            auto other = co_await timed_connect("ws://" + host + ":" + port + "/logs/p", 5s);
            EXPECT_TRUE(other.ok) << host << ": " << other.error;
            EXPECT_LT(other.took, 1s) << host;
        }
        for (int i = 0; i < 2; ++i) {
            auto out = co_await hung->receive();
            // A receive with no value counts as a failure and ends the coroutine.
            if (!out) co_return ADD_FAILURE() << "no outcome";
            EXPECT_FALSE(out->ok);
            EXPECT_EQ(out->error, "connection set-up to never-answered.example:" + port + " timed out after 1500 ms");
            // 1400 ms leaves slack below the 1500 ms bound; under 5 s shows that the bound, not
            // the resolver's 30 s timeout, ended the attempt.
            EXPECT_GE(out->took, 1400ms);
            EXPECT_LT(out->took, 5s);
        }
    }());
    ::close(dns);
}

TEST(NameLookup, AnHttpRequestWhoseLookupHangsEndsAtItsTimeOutAndHoldsUpNoOtherRequest) {
    if (!inside()) return run_inside();
    const int dns = swallowing_dns_server();
    ASSERT_GE(dns, 0) << "cannot bind 127.0.0.1:53";
    testing::FakeCloud server(testing::FakeCloud::Options{false, 0});
    server.on("GET", "/", testing::ok("{}"));
    const std::string port = std::to_string(server.port());
    testing::run_async([&]() -> core::Task<void> {
        auto client = http::HttpClient::create();
        // Each request carries its own timeout and is timed the same way as timed_connect.
        auto timed = [client](std::string url, std::chrono::milliseconds timeout) -> core::Task<Outcome> {
            http::Request request;
            request.url = std::move(url);
            request.timeout = timeout;
            const auto start = Clock::now();
            auto answer = co_await client->send(std::move(request));
            Outcome out;
            out.took = Clock::now() - start;
            out.ok = answer.ok();
            if (!answer) out.error = answer.error().message;
            co_return out;
        };
        auto ex = co_await core::asio::this_coro::executor;
        // There is one hung request, so capacity 1 is enough for its try_send.
        auto hung = core::Channel<Outcome>::create(1);
        core::asio::co_spawn(ex, timed("http://never-answered.example:" + port + "/", 1500ms),
                             [hung](std::exception_ptr, Outcome out) { (void)hung->try_send(std::move(out)); });
        // Sent while the hung request is still waiting on the lookup; it must not queue behind it.
        auto other = co_await timed("http://127.0.0.1:" + port + "/", 5s);
        EXPECT_TRUE(other.ok) << other.error;
        EXPECT_LT(other.took, 1s);
        auto out = co_await hung->receive();
        if (!out) co_return ADD_FAILURE() << "no outcome";
        EXPECT_FALSE(out->ok);
        EXPECT_GE(out->took, 1400ms);
        EXPECT_LT(out->took, 5s) << out->error;
        // Giving the lookup up held no thread of the client: the next request goes through at once.
        auto after = co_await timed("http://127.0.0.1:" + port + "/", 5s);
        EXPECT_TRUE(after.ok) << after.error;
        EXPECT_LT(after.took, 1s);
    }());
    ::close(dns);
}

}  // namespace
}  // namespace tamberg::net
