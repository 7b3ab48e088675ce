#include "web_server/web_server.hpp"

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "http_clients.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::web_server {
namespace {

using namespace std::chrono_literals;
using parts::cc::ConnectionMode;
using testing::curl_h1;
using testing::HttpAnswer;
using testing::LogCapture;
using testing::nghttp_h2;
using testing::ServerUnderTest;

std::string ui_file(const std::string& relative) {
    std::ifstream in(std::string(VARNOKE_SOURCE_DIR) + "/web/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string content_type;  // empty: none sent
    std::string body;
    std::string logged;        // an error line the request must log, or empty
};

std::vector<RouteCase> route_cases() {
    const std::string index = ui_file("index.html");
    const std::string js = ui_file("assets/home.js");
    const std::string offline = R"({"state":"offline"})";
    return {
        {"GET", "/state", 200, "", offline, ""},
        {"POST", "/state?x=1&y", 200, "", offline, ""},
        {"DELETE", "/state", 200, "", offline, ""},
        {"GET", "/state/", 404, "", "Not Found", "File not found: /state/"},
        {"GET", "/apps/", 404, "", "Not Found", "File not found: /apps/"},
        {"GET", "/", 200, "", index, ""},
        {"POST", "/?q=1", 200, "", index, ""},
        {"GET", "/index.html", 200, "text/html", index, ""},
        {"GET", "/index.html?v=2", 200, "text/html", index, ""},
        {"GET", "/INDEX.HTML", 404, "", "Not Found", "File not found: /INDEX.HTML"},
        {"GET", "//index.html", 404, "", "Not Found", "File not found: //index.html"},
        {"GET", "/./index.html", 404, "", "Not Found", "File not found: /./index.html"},
        {"GET", "/assets/../index.html", 404, "", "Not Found", "File not found: /assets/../index.html"},
        {"GET", "/assets", 404, "", "Not Found", "File not found: /assets"},
        {"GET", "/assets/", 404, "", "Not Found", "File not found: /assets/"},
        {"GET", "/assets/home.js", 200, "application/javascript", js, ""},
        {"DELETE", "/assets//home.js", 200, "application/javascript", js, ""},
        {"GET", "/assets/./home.css", 200, "text/css", ui_file("assets/home.css"), ""},
        {"GET", "/favicon.ico", 200, "application/octet-stream", ui_file("favicon.ico"), ""},
        {"GET", "/favicon-16x16.png", 200, "image/png", ui_file("favicon-16x16.png"), ""},
        {"GET", "/bg.png", 200, "image/png", ui_file("bg.png"), ""},
        {"GET", "/missing.js", 404, "", "Not Found", "File not found: /missing.js"},
    };
}

std::string header(const HttpAnswer& a, const std::string& name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? std::string("(none)") : it->second;
}

void expect_route(const RouteCase& c, const HttpAnswer& a, const LogCapture& logs, const char* protocol) {
    SCOPED_TRACE(std::string(protocol) + " " + c.method + " " + c.target);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 2000);
    if (c.content_type.empty()) EXPECT_EQ(a.headers.count("content-type"), 0u);
    else EXPECT_EQ(header(a, "content-type"), c.content_type);
    EXPECT_EQ(header(a, "content-length"), std::to_string(c.body.size()));
    EXPECT_TRUE(a.body == c.body) << "body of " << a.body.size() << " bytes, want " << c.body.size();
    if (!c.logged.empty()) EXPECT_TRUE(logs.contains(core::log::Level::Error, c.logged)) << logs.text();
}

TEST(WebServer, RoutesOverHttp1) {
    ServerUnderTest server;
    for (const auto& c : route_cases()) {
        LogCapture logs;
        expect_route(c, curl_h1(server.url(c.target), c.method), logs, "h1");
        if (c.logged.empty()) EXPECT_EQ(logs.records().size(), 0u) << logs.text();
    }
}

TEST(WebServer, RoutesOverHttp2PriorKnowledge) {
    ServerUnderTest server;
    for (const auto& c : route_cases()) {
        LogCapture logs;
        expect_route(c, nghttp_h2(server.url(c.target), c.method), logs, "h2");
    }
}

TEST(WebServer, StateFollowsTheConnectionModeAndWaitsForItsLock) {
    ServerUnderTest server(ConnectionMode::Online);
    EXPECT_EQ(curl_h1(server.url("/state")).body, R"({"state":"online"})");

    auto guard = server.mode->try_lock();
    ASSERT_TRUE(guard);
    auto pending = std::async(std::launch::async, [&] { return curl_h1(server.url("/state")); });
    EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "answered while the mode was locked";
    **guard = ConnectionMode::Autonomous;
    guard->release();
    EXPECT_EQ(pending.get().body, R"({"state":"offline"})");
}

TEST(WebServer, KeepsHttp1ConnectionsAliveAndAnswersInOrder) {
    ServerUnderTest server;
    LogCapture logs;
    // Two transfers in one curl: the second reuses the first connection.
    auto r = testing::run_command("curl -s --http1.1 -w ' [%{num_connects}]' " + testing::shell_quote(server.url("/state")) +
                                  " " + testing::shell_quote(server.url("/missing")));
    EXPECT_EQ(r.out, R"({"state":"offline"} [1]Not Found [0])");
    EXPECT_EQ(logs.count("File not found: /missing"), 1u);
}

TEST(WebServer, AnswersHeadWithoutBody) {
    ServerUnderTest server;
    auto a = curl_h1(server.url("/bg.png"), "HEAD", "-I");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-length"], std::to_string(ui_file("bg.png").size()));
    EXPECT_EQ(a.body, "");
}

TEST(WebServer, DrainsRequestBodiesAndRejectsOversizedHeaders) {
    ServerUnderTest server;
    // A 3 MB POST body is read and dropped; the connection then serves the next request.
    auto dir = testing::run_command("mktemp -d").out;
    dir.pop_back();
    testing::run_command("head -c 3000000 /dev/zero > " + dir + "/body");
    auto r = testing::run_command("curl -s --http1.1 -w ' [%{http_code} %{num_connects}]' --data-binary @" + dir +
                                  "/body " + testing::shell_quote(server.url("/state")) + " -X GET " +
                                  testing::shell_quote(server.url("/state")));
    testing::run_command("rm -rf " + dir);
    EXPECT_EQ(r.out, R"({"state":"offline"} [200 1]{"state":"offline"} [200 0])");

    auto big = curl_h1(server.url("/state"), "GET", "-H " + testing::shell_quote("X-Big: " + std::string(20000, 'a')));
    EXPECT_EQ(big.status, 431);
}

TEST(WebServer, RunsTheRequestsOfOneHttp2ConnectionConcurrently) {
    ServerUnderTest server;
    // 400 requests, 100 at a time, over one connection.
    auto r = testing::run_command("h2load -n 400 -c 1 -m 100 " + testing::shell_quote(server.url("/assets/home.js")) +
                                  " " + testing::shell_quote(server.url("/state")) + " 2>&1");
    EXPECT_NE(r.out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("status codes: 400 2xx"), std::string::npos) << r.out;
}

TEST(WebServer, BindFailureLogsOnceAndEndsOnlyTheServerTask) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    LogCapture logs;
    auto outcome = testing::run_async([port]() -> core::Task<std::string> {
        auto server = std::make_shared<WebServer>(WebServer{{boost::asio::ip::make_address("127.0.0.1"), port},
                                                            core::make_guarded(ConnectionMode::Autonomous)});
        co_await WebServer::start(server);
        // The runtime goes on after the server task ended.
        co_await core::sleep(10ms);
        co_return std::string("after");
    }());
    EXPECT_EQ(outcome, "after");
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << logs.text();
    EXPECT_EQ(records[0].level, core::log::Level::Error);
    EXPECT_EQ(records[0].target, "tamberg::web_server");
    EXPECT_EQ(records[0].message, "error binding to 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

}  // namespace
}  // namespace tamberg::web_server
