/*
 * Drives the web server end to end, over HTTP/1 through curl and raw sockets and over HTTP/2
 * through nghttp and h2load, and checks the routes, the "/state" answer and its wait for the
 * mode's lock, byte-exact HTTP/1 answers, keep-alive, body draining, shutdown and bind failure.
 * Most tests start a ServerUnderTest and point an outside client at its URL, while a LogCapture
 * collects the logs written meanwhile. The lock tests take the mode's guard so that "/state"
 * requests queue on it, check that they wait, then write a new mode and release the guard. The
 * shutdown and bind tests build a WebServer by hand to control its task and threads.
 */
#include "web_server/web_server.hpp"

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <regex>
#include <thread>

#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http_clients.hpp"
#include "core/task.hpp"
#include "support/free_port.hpp"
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

// Reads a file of the web UI from the source tree in binary mode, so that expected bodies are the
// very bytes the server should send.
std::string ui_file(const std::string& relative) {
    std::ifstream in(std::string(VARNOKE_SOURCE_DIR) + "/web/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One expected exchange: `status`, `body` and `content_type` are compared with the answer, and
// `logged` must be found among the error records the request produced.
struct RouteCase {
    std::string method;
    std::string target;
    int status;
    std::string content_type;  // empty: none sent
    std::string body;
    std::string logged;        // an error line the request must log, or empty
};

// The expected table: "/state" answers any method and ignores a query; "/" and "/index.html" serve
// the same page; names are case sensitive; a leading "//", "./" or ".." is refused with 404, while
// "//" and "./" after "/assets" still serve the file.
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

// A missing field reads as "(none)", so a failure message tells it apart from a field that was
// sent empty.
std::string header(const HttpAnswer& a, const std::string& name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? std::string("(none)") : it->second;
}

// SCOPED_TRACE tags every failure with the protocol, method and target, since each test loops over
// the whole table.
void expect_route(const RouteCase& c, const HttpAnswer& a, const LogCapture& logs, const char* protocol) {
    SCOPED_TRACE(std::string(protocol) + " " + c.method + " " + c.target);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 2000);
    // An empty `content_type` means the field must be absent altogether, not merely empty.
    if (c.content_type.empty()) EXPECT_EQ(a.headers.count("content-type"), 0u);
    else EXPECT_EQ(header(a, "content-type"), c.content_type);
    // Content-Length is checked in every case, e.g. the 404 body "Not Found" must come with 9.
    EXPECT_EQ(header(a, "content-length"), std::to_string(c.body.size()));
    EXPECT_TRUE(a.body == c.body) << "body of " << a.body.size() << " bytes, want " << c.body.size();
    // An expected error line is searched for at Error level only.
    if (!c.logged.empty()) EXPECT_TRUE(logs.contains(core::log::Level::Error, c.logged)) << logs.text();
}

TEST(WebServer, RoutesOverHttp1) {
    ServerUnderTest server;
    for (const auto& c : route_cases()) {
        LogCapture logs;
        expect_route(c, curl_h1(server.url(c.target), c.method), logs, "h1");
        // Over HTTP/1 a request that should log nothing must leave the capture empty, at any
        // level.
        if (c.logged.empty()) EXPECT_EQ(logs.records().size(), 0u) << logs.text();
    }
}

// An HTTP/2 connection's coroutines share its state. On the agent's loops they run on the loop
// that one thread runs, with no strand; on an io_context that several threads run they share a
// strand. The HTTP/2 tests run on both.
std::vector<std::pair<const char*, testing::Runtime>> runtimes() {
    // Each runtime comes with a label for SCOPED_TRACE, so a failure names the runtime it happened
    // on.
    return {{"loops", testing::Runtime::Loops}, {"shared context", testing::Runtime::SharedContext}};
}

TEST(WebServer, RoutesOverHttp2PriorKnowledge) {
    for (const auto& [name, runtime] : runtimes()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Autonomous, 4, {}, runtime);
        for (const auto& c : route_cases()) {
            LogCapture logs;
            expect_route(c, nghttp_h2(server.url(c.target), c.method), logs, "h2");
        }
    }
}

// A GET over each protocol, by name.
std::vector<std::pair<const char*, std::function<HttpAnswer(const std::string&)>>> getters() {
    return {
        {"h1", [](const std::string& url) { return curl_h1(url); }},
        {"h2", [](const std::string& url) { return nghttp_h2(url); }},
    };
}

// A fresh server per protocol starts Online, so the first body must read "online" before the lock
// is taken.
TEST(WebServer, StateFollowsTheConnectionModeAndWaitsForItsLock) {
    // Each protocol answers a free lock at once and a held one only once it is released.
    for (const auto& [name, get] : getters()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Online);
        EXPECT_EQ(get(server.url("/state")).body, R"({"state":"online"})");

        auto guard = server.mode->try_lock();
        ASSERT_TRUE(guard);
        // The request runs on its own thread, so the test thread can watch the lock while it is
        // blocked; pending.get() is called before the loop moves on, so the captured references
        // stay valid.
        auto pending = std::async(std::launch::async, [&, &get = get] { return get(server.url("/state")); });
        // Only once the request is counted among the lock's waiters does the check that it is
        // still unanswered mean anything.
        EXPECT_TRUE(testing::wait_until([&] { return server.mode->waiting() > 0; })) << "no request waits for the lock";
        // A zero wait only polls the future and never blocks the test.
        EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout) << "answered while the mode was locked";
        **guard = ConnectionMode::Autonomous;
        guard->release();
        // The queued request reads the mode only after release, so it sees the Autonomous written
        // under the lock, shown as "offline".
        EXPECT_EQ(pending.get().body, R"({"state":"offline"})");
        EXPECT_EQ(get(server.url("/state")).body, R"({"state":"offline"})");
    }
}

TEST(WebServer, StateOnlyReadsTheModeAndWakesNoneOfItsWatchers) {
    // The link loops sleep until the mode changes: a poll of "/state" must not wake them.
    for (const auto& [name, get] : getters()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Online);
        // The mode's version changes whenever the mode is written; three reads must leave it where
        // it was.
        const auto before = server.mode->version();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(get(server.url("/state")).body, R"({"state":"online"})");
        EXPECT_EQ(server.mode->version(), before);
    }
}

// The order in which nghttp's verbose trace shows the streams of one connection end, by path.
std::vector<std::string> h2_streams_in_order_of_their_end(const std::string& trace) {
    // The verbose trace prints a sent HEADERS line and then its ":path" line, so a path is tied to
    // the stream id seen just before it.
    std::map<std::string, std::string> path_of;  // stream id -> path
    std::vector<std::string> ended;
    static const std::regex sent(R"(send HEADERS frame <[^>]*stream_id=(\d+)>)");
    static const std::regex path(R"(^\s*:path: (\S+))");
    // Flags 0x01 and 0x05 both carry END_STREAM, so a received DATA or HEADERS frame with either
    // ends its stream.
    static const std::regex end(R"(recv (DATA|HEADERS) frame <[^>]*flags=0x0[15][^>]*stream_id=(\d+)>)");
    std::istringstream lines(trace);
    std::string line, last_sent;
    std::smatch m;
    while (std::getline(lines, line)) {
        // `last_sent` is cleared once its path is taken, so ":path" lines of other header blocks
        // are not credited to that stream; an ended stream with no known path is listed as "?" and
        // its id.
        if (std::regex_search(line, m, sent)) last_sent = m[1];
        else if (std::regex_search(line, m, path) && !last_sent.empty()) path_of[last_sent] = m[1], last_sent.clear();
        else if (std::regex_search(line, m, end)) ended.push_back(path_of.count(m[2]) ? path_of[m[2]] : "?" + m[2].str());
    }
    return ended;
}

// Runs on both runtimes, since the streams of one connection must not wait behind a stream that
// waits on the lock in either.
TEST(WebServer, Http2AnswersOtherStreamsWhileStateWaitsForTheLock) {
    for (const auto& [name, runtime] : runtimes()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Online, 4, {}, runtime);
        LogCapture logs;
        auto guard = server.mode->try_lock();
        ASSERT_TRUE(guard);
        // One connection, three requests sent together: /state waits, the other two are answered
        // (nghttp prints the bodies too).
        auto pending = std::async(std::launch::async, [&] {
            return testing::run_command("nghttp -v -t 20 " + testing::shell_quote(server.url("/state")) + " " +
                                        testing::shell_quote(server.url("/missing.js")) + " " +
                                        testing::shell_quote(server.url("/index.html")) + " 2>&1")
                .out;
        });
        // Waiting for both conditions proves another stream was handled, and logged its 404, while
        // "/state" sat on the lock.
        EXPECT_TRUE(testing::wait_until(
            [&] { return server.mode->waiting() > 0 && logs.contains(core::log::Level::Error, "File not found: /missing.js"); }))
            << logs.text();
        **guard = ConnectionMode::Autonomous;
        guard->release();
        const auto trace = pending.get();
        const auto ended = h2_streams_in_order_of_their_end(trace);
        // All three streams must end, with "/state" last: the other two were answered while it
        // waited.
        ASSERT_EQ(ended.size(), 3u) << trace;
        EXPECT_EQ(ended.back(), "/state") << trace;
        EXPECT_NE(trace.find(R"({"state":"offline"})"), std::string::npos) << trace;
    }
}

// Raw HTTP/1 exchanges, byte for byte: the status line, the fields and their order, and the
// Connection field each version needs.
struct RawCase {
    // The request as written to the socket, byte for byte.
    std::string request;
    std::string body_after_continue;  // sent once "100 Continue" has come, if not empty
    std::string answer;               // everything the server sends, until its answer is whole
};

// Reads one answer: its head, then as many bytes as its Content-Length says (none for HEAD).
std::string read_answer(boost::asio::ip::tcp::socket& s, std::string& pending, bool head) {
    // `take` reads until `n` bytes are buffered or a read fails (end of stream, or the receive
    // time-out), returns at most `n` and keeps the rest in `pending` for the next answer on the
    // connection.
    auto take = [&](std::size_t n) {
        std::array<char, 65536> buf;
        while (pending.size() < n) {
            boost::system::error_code ec;
            auto got = s.read_some(boost::asio::buffer(buf), ec);
            if (ec) break;
            pending.append(buf.data(), got);
        }
        auto out = pending.substr(0, std::min(n, pending.size()));
        pending.erase(0, out.size());
        return out;
    };
    std::string answer;
    // The head is taken one byte at a time so that no byte after the blank line is consumed; the
    // rest of a read stays in `pending`.
    while (answer.find("\r\n\r\n") == std::string::npos) {
        auto c = take(1);
        // An empty take means the connection ended or timed out; the partial answer is returned so
        // the comparison fails and shows it.
        if (c.empty()) return answer;
        answer += c;
    }
    std::smatch m;
    static const std::regex length(R"(Content-Length: (\d+))");
    // The search is case sensitive and matches the field as the server spells it; e.g.
    // "Content-Length: 19" takes 19 more bytes. A HEAD answer carries the length but no body, so
    // `head` skips this.
    if (!head && std::regex_search(answer, m, length)) answer += take(std::stoul(m[1]));
    return answer;
}

// Every case uses a fresh connection; the HTTP/1.0 case without keep-alive and the "Connection:
// close" case are sent once, the others twice.
TEST(WebServer, Http1AnswersAreWrittenByteForByte) {
    const std::string offline = R"({"state":"offline"})";
    const std::vector<RawCase> cases = {
        {"GET /state HTTP/1.1\r\nHost: x\r\n\r\n", "", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n" + offline},
        {"GET /state HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\n" + offline},
        {"GET /state HTTP/1.0\r\n\r\n", "", "HTTP/1.0 200 OK\r\nContent-Length: 19\r\n\r\n" + offline},
        {"GET /state HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "",
         "HTTP/1.0 200 OK\r\nContent-Length: 19\r\nConnection: keep-alive\r\n\r\n" + offline},
        {"HEAD /favicon.ico HTTP/1.1\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(ui_file("favicon.ico").size()) + "\r\n\r\n"},
        {"GET /nothing HTTP/1.1\r\n\r\n", "", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found"},
        {"HEAD /state HTTP/1.1\r\n\r\n", "", "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n"},
        {"GET /index.html?x HTTP/1.1\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(ui_file("index.html").size()) +
             "\r\n\r\n" + ui_file("index.html")},
        {"POST /state HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "abc",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n" + offline},
        {"POST /state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "",
         "HTTP/1.1 200 OK\r\nContent-Length: 19\r\n\r\n" + offline},
    };
    ServerUnderTest server;
    boost::asio::io_context io;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        boost::asio::ip::tcp::socket s(io);
        s.connect({boost::asio::ip::make_address("127.0.0.1"), server.port});
        // With SO_RCVTIMEO a blocking read fails after 20 s instead of waiting for ever.
        const timeval bound{20, 0};  // a server that never answers fails the case, not the suite
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // Twice on one connection where it stays open, so the second request shows it does.
        const bool stays = c.answer.find("Connection: close") == std::string::npos && c.request.find("HTTP/1.0\r\n\r\n") == std::string::npos;
        const bool head = c.request.starts_with("HEAD");
        std::string pending;
        // For example "GET /state HTTP/1.0" with no fields gets one round, while the same request
        // with "Connection: keep-alive" gets two.
        for (int round = 0; round < (stays ? 2 : 1); ++round) {
            boost::asio::write(s, boost::asio::buffer(c.request));
            std::string got;
            if (!c.body_after_continue.empty()) {
                // With `head` set only the interim "100 Continue" head is read, then the body the
                // server asked for is sent.
                got = read_answer(s, pending, true);
                boost::asio::write(s, boost::asio::buffer(c.body_after_continue));
            }
            got += read_answer(s, pending, head);
            EXPECT_EQ(got, c.answer) << "round " << round;
        }
        // Bytes left in `pending` after the last round mean the server sent more than the expected
        // answers.
        EXPECT_EQ(pending, "") << "more than one answer";
    }
}

TEST(WebServer, KeepsHttp1ConnectionsAliveAndAnswersInOrder) {
    ServerUnderTest server;
    LogCapture logs;
    // Two transfers in one curl: the second reuses the first connection.
    auto r = testing::run_command("curl -s --http1.1 -w ' [%{num_connects}]' " + testing::shell_quote(server.url("/state")) +
                                  " " + testing::shell_quote(server.url("/missing")));
    // curl prints each body followed by its count of new connections: 1 for the first transfer and
    // 0 for the second, which reused it.
    EXPECT_EQ(r.out, R"({"state":"offline"} [1]Not Found [0])");
    EXPECT_EQ(logs.count("File not found: /missing"), 1u);
}

TEST(WebServer, AnswersHeadWithoutBody) {
    ServerUnderTest server;
    // HEAD over curl with "-I", so curl itself expects no body after the head.
    auto a = curl_h1(server.url("/bg.png"), "HEAD", "-I");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.headers["content-length"], std::to_string(ui_file("bg.png").size()));
    EXPECT_EQ(a.body, "");
}

TEST(WebServer, DrainsRequestBodiesAndRejectsOversizedHeaders) {
    ServerUnderTest server;
    // A 3 MB POST body is read and dropped; the connection then serves the next request.
    auto dir = testing::run_command("mktemp -d").out;
    // mktemp's output ends in a newline, which is dropped before the path is used.
    dir.pop_back();
    testing::run_command("head -c 3000000 /dev/zero > " + dir + "/body");
    auto r = testing::run_command("curl -s --http1.1 -w ' [%{http_code} %{num_connects}]' --data-binary @" + dir +
                                  "/body " + testing::shell_quote(server.url("/state")) + " -X GET " +
                                  testing::shell_quote(server.url("/state")));
    testing::run_command("rm -rf " + dir);
    // Both answers are 200, and the second transfer opens no new connection, so the 3 MB body was
    // read through before the next request was parsed.
    EXPECT_EQ(r.out, R"({"state":"offline"} [200 1]{"state":"offline"} [200 0])");

    // A single field of 20000 bytes must be refused with 431.
    auto big = curl_h1(server.url("/state"), "GET", "-H " + testing::shell_quote("X-Big: " + std::string(20000, 'a')));
    EXPECT_EQ(big.status, 431);
}

TEST(WebServer, RunsTheRequestsOfOneHttp2ConnectionConcurrently) {
    for (const auto& [name, runtime] : runtimes()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Autonomous, 4, {}, runtime);
        // 400 requests, 100 at a time, over one connection.
        auto r = testing::run_command("h2load -n 400 -c 1 -m 100 " + testing::shell_quote(server.url("/assets/home.js")) +
                                      " " + testing::shell_quote(server.url("/state")) + " 2>&1");
        // h2load's summary must show every one of the 400 requests succeeded with a 2xx status.
        EXPECT_NE(r.out.find("400 succeeded, 0 failed, 0 errored"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("status codes: 400 2xx"), std::string::npos) << r.out;
    }
}

// The server task's owner stops it: its HTTP/1 connections end with it, an idle one as well as
// one whose "/state" waits for the mode's lock, and the request that waited leaves the lock's
// queue.
TEST(WebServer, StoppingTheServerEndsItsHttp1ConnectionsAndTheRequestsThatWait) {
    namespace asio = boost::asio;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto mode = core::make_guarded(ConnectionMode::Online);
    const auto port = testing::free_port();
    // The server gets the guarded mode shared with the test, so the test can take its lock and
    // read its waiter count.
    auto server = std::make_shared<WebServer>(WebServer{{asio::ip::make_address("127.0.0.1"), port}, mode});
    // The group is held in an optional so it can be destroyed at the end, before the work guard is
    // dropped and the threads joined.
    std::optional<core::TaskGroup> group(std::in_place, io.get_executor());
    auto task = group->spawn("web server", WebServer::start(server), core::TaskEnd::Expected);
    std::vector<std::thread> pool;
    // Four threads run one io_context, so the server's connections run beside each other as on the
    // shared runtime.
    for (int i = 0; i < 4; ++i) pool.emplace_back([&io] { io.run(); });

    // Connects only once the port listens, so the first connect does not race the bind.
    ASSERT_TRUE(testing::wait_listening(port, 5s));
    asio::io_context client_io;
    auto connect = [&] {
        asio::ip::tcp::socket s(client_io);
        s.connect({asio::ip::make_address("127.0.0.1"), port});
        const timeval bound{20, 0};  // a server that never closes fails the test, not the suite
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        return s;
    };
    const std::string request = "GET /state HTTP/1.1\r\nHost: kiosk\r\n\r\n";
    auto idle = connect();
    asio::write(idle, asio::buffer(request));
    std::string pending;
    // A first request on `idle` is answered before the lock is taken, so that connection is open
    // and idle when the task ends.
    EXPECT_EQ(read_answer(idle, pending, false), "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"state\":\"online\"}");
    auto guard = mode->try_lock();
    ASSERT_TRUE(guard);
    auto waiting = connect();
    asio::write(waiting, asio::buffer(request));
    ASSERT_TRUE(testing::wait_until([&] { return mode->waiting() > 0; })) << "no request waits for the lock";

    // Cancelling the task is the owner's stop; both connections and the waiting request must end
    // with it.
    task.cancel();
    EXPECT_TRUE(testing::wait_until([&] { return task.ended(); })) << "the server task did not end";
    // The request on `waiting` must have left the lock's queue even though the test still holds
    // the guard.
    EXPECT_EQ(mode->waiting(), 0u) << "the request still waits for the lock";
    for (auto* s : {&idle, &waiting}) {
        char byte;
        boost::system::error_code ec;
        s->read_some(asio::buffer(&byte, 1), ec);
        // A one-byte read that returns eof shows an orderly close; a time-out or a byte of data
        // would fail.
        EXPECT_EQ(ec, asio::error::eof) << "the connection was not closed";
    }
    // Teardown: the guard is released, the group destroyed, then the work guard dropped so
    // io.run() can return and the pool can be joined.
    guard.reset();
    group.reset();
    work.reset();
    for (auto& t : pool) t.join();
}

// The same for HTTP/2, on either runtime: an idle connection, and one whose "/state" waits for
// the mode's lock.
TEST(WebServer, StoppingTheServerEndsItsHttp2ConnectionsAndTheRequestsThatWait) {
    namespace asio = boost::asio;
    for (const auto& [name, runtime] : runtimes()) {
        SCOPED_TRACE(name);
        ServerUnderTest server(ConnectionMode::Online, 4, {}, runtime);
        auto guard = server.mode->try_lock();
        ASSERT_TRUE(guard);
        // nghttp's "/state" blocks on the lock held above, on its own connection, while the test
        // opens a second one by hand.
        auto waiting = std::async(std::launch::async, [&] {
            return testing::run_command("nghttp -t 20 " + testing::shell_quote(server.url("/state")) + " 2>&1");
        });
        ASSERT_TRUE(testing::wait_until([&] { return server.mode->waiting() > 0; })) << "no request waits for the lock";
        asio::io_context client_io;
        asio::ip::tcp::socket s(client_io);
        s.connect({asio::ip::make_address("127.0.0.1"), server.port});
        const timeval bound{20, 0};  // a server that never closes fails the test, not the suite
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        // The preface and an empty SETTINGS frame; the server answers with its own SETTINGS.
        const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);
        asio::write(s, asio::buffer(preface));
        std::array<char, 9> head;
        asio::read(s, asio::buffer(head));
        // The fourth byte of an HTTP/2 frame header is its type, and 4 is SETTINGS.
        EXPECT_EQ(head[3], 4) << "no SETTINGS from the server";

        // stop() reports whether the server task ended.
        EXPECT_TRUE(server.stop()) << "the server task did not end";
        // The rest of its SETTINGS and its ACK, then the end (recv itself: Asio's blocking read
        // would wait past the bound).
        std::array<char, 4096> buf;
        ssize_t n;
        // Reads until recv returns 0 at end of stream or -1 on error, the receive time-out
        // included.
        while ((n = ::recv(s.native_handle(), buf.data(), buf.size(), 0)) > 0) {
        }
        // Only 0, an orderly close, passes; on -1 errno tells why.
        EXPECT_EQ(n, 0) << "the connection was not closed: " << std::strerror(errno);
        EXPECT_EQ(server.mode->waiting(), 0u) << "the request still waits for the lock";
        const auto answer = waiting.get();  // nghttp's own bound is 20 s
        // The waiting "/state" must not be answered after the stop.
        EXPECT_EQ(answer.out.find("{\"state\""), std::string::npos) << "answered after the stop: " << answer.out;
    }
}

TEST(WebServer, BindFailureLogsOnceAndEndsOnlyTheServerTask) {
    boost::asio::io_context io;
    // Port 0 gets a free port from the system, and this acceptor keeps it bound so that the
    // server's bind fails.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = taken.local_endpoint().port();
    LogCapture logs;
    // Runs the coroutine to its end: start returns once the bind has failed, and the sleep shows
    // the runtime goes on without the server.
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
    // The failure is logged exactly once, as one Error record with the module's target and the
    // address in its message.
    ASSERT_EQ(records.size(), 1u) << logs.text();
    EXPECT_EQ(records[0].level, core::log::Level::Error);
    EXPECT_EQ(records[0].target, "tamberg::web_server");
    EXPECT_EQ(records[0].message, "error binding to 127.0.0.1:" + std::to_string(port) + ": Address already in use");
}

}  // namespace
}  // namespace tamberg::web_server
