// Clients on the local network that open connections and then send little or nothing: they must
// not keep the home screen waiting.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http_clients.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ServerUnderTest;

// A raw client connection, blocking, from the test thread.
struct RawClient {
    RawClient(asio::io_context& io, std::uint16_t port) : socket(io) {
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
    }
    // True when the server has closed the connection (end of stream or reset) within `wait`.
    bool closed_by_server(std::chrono::milliseconds wait) {
        pollfd p{socket.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char c;
        return ::recv(socket.native_handle(), &c, 1, MSG_DONTWAIT) <= 0;
    }
    asio::ip::tcp::socket socket;
};

// The cap is full of connections that sent half a request head: the home screen's next "/state"
// is answered at once, and room is made by closing the connections idle the longest.
TEST(WebServerSlowClients, AtTheCapTheLongestIdleConnectionsMakeRoom) {
    constexpr std::size_t cap = 16, half_open = 40;
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [](WebServer& s) {
        s.max_connections = cap;
        s.limits.request_head_timeout = 60s;  // only the cap is at work here
    });
    asio::io_context io;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < half_open; ++i) {
        clients.push_back(std::make_unique<RawClient>(io, server.port));
        clients.back()->send("GET /state HTTP/1.1\r\nHost: kiosk\r\nAccept: ");
        // Accepted one by one: the order of their arrival is the order of their idleness.
        std::this_thread::sleep_for(2ms);
    }
    const auto before = std::chrono::steady_clock::now();
    auto answer = testing::curl_h1(server.url("/state"), "GET", "--max-time 5");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, R"({"state":"online"})");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);

    // The oldest made room (one more for curl's connection); the newest are still open.
    const std::size_t evicted = half_open - cap + 1;
    for (std::size_t i = 0; i < half_open; ++i) {
        if (i < evicted) EXPECT_TRUE(clients[i]->closed_by_server(2000ms)) << "client " << i;
        else EXPECT_FALSE(clients[i]->closed_by_server(0ms)) << "client " << i;
    }
}

// A request head has a bound from its first byte, which trickling bytes do not renew; a
// connection that has sent nothing yet waits for the idle time-out instead.
TEST(WebServerSlowClients, ARequestHeadTricklingInIsCutOffAtItsBound) {
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [](WebServer& s) {
        s.limits.request_head_timeout = 300ms;
    });
    asio::io_context io;
    RawClient silent(io, server.port);
    RawClient trickler(io, server.port);
    trickler.send("GET /state HTTP/1.1\r\n");
    bool cut = false;
    for (int i = 0; i < 100 && !cut; ++i) {  // at most 5 s of one header byte per 50 ms
        trickler.send("X");
        cut = trickler.closed_by_server(50ms);
    }
    EXPECT_TRUE(cut) << "the trickling head was never cut off";
    EXPECT_FALSE(silent.closed_by_server(0ms)) << "a silent connection has the idle time, not the head's bound";
    // And an ordinary request on the same server is answered.
    EXPECT_EQ(testing::curl_h1(server.url("/state")).body, R"({"state":"online"})");
}

}  // namespace
}  // namespace tamberg::web_server
