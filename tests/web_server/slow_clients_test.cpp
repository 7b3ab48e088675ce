// Clients on the local network that open connections and then send little or nothing: they must
// not keep the home screen waiting.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http_clients.hpp"
#include "support/eventually.hpp"
#include "support/fake_engine.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpAnswer;
using testing::ServerUnderTest;
using Clock = std::chrono::steady_clock;

// A raw client connection, blocking, from the test thread.
struct RawClient {
    // `small_window`: a small receive buffer and small segments, so that the server's socket
    // buffers stay small too and a large answer the client does not read leaves the server's
    // write waiting.
    RawClient(asio::io_context& io, std::uint16_t port, bool small_window = false) : socket(io) {
        if (small_window) {
            socket.open(asio::ip::tcp::v4());
            socket.set_option(asio::socket_base::receive_buffer_size(4096));
            const int mss = 536;
            ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        socket.set_option(asio::ip::tcp::no_delay(true));  // each piece its own segment
    }
    void send(const std::string& bytes) {
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(bytes), ec);
    }
    // True when the server has closed the connection (end of stream or reset) within `wait`;
    // what it sent before is kept in `received`.
    bool closed_by_server(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            pollfd p{socket.native_handle(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
            char buf[4096];
            const auto n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) reset = true;
            if (n == 0 || reset) return true;
            if (n > 0) received.append(buf, static_cast<std::size_t>(n));
        }
    }
    asio::ip::tcp::socket socket;
    std::string received;
    bool reset = false;  // the close was an error (a reset), not an end of stream
};

// The state of the server's side of `client`'s connection, as /proc/net/tcp lists it (1 is
// ESTABLISHED); 0 once it is gone.
int server_side_state(std::uint16_t server_port, const RawClient& client) {
    const auto client_port = client.socket.local_endpoint().port();
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        auto port_of = [](const std::string& address) { return std::stoi(address.substr(address.find(':') + 1), nullptr, 16); };
        if (port_of(local) == server_port && port_of(remote) == client_port) return std::stoi(state, nullptr, 16);
    }
    return 0;
}

std::size_t ui_file_size(const std::string& relative) {
    std::ifstream in(std::string(VARNOKE_SOURCE_DIR) + "/web/" + relative, std::ios::binary | std::ios::ate);
    return static_cast<std::size_t>(in.tellg());
}

// HTTP/2 frames written by hand, to be sent as slowly as a hostile client would.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string f;
    for (int shift : {16, 8, 0}) f += static_cast<char>(payload.size() >> shift);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
    return f.append(payload);
}
std::string settings() { return frame(NGHTTP2_SETTINGS, 0, 0, ""); }
std::string ping() { return frame(NGHTTP2_PING, 0, 0, "pingpong"); }
std::string window_update() { return frame(NGHTTP2_WINDOW_UPDATE, 0, 0, std::string("\0\0\0\1", 4)); }
using Pieces = std::vector<std::string>;
Pieces repeat(const std::string& s, int times) { return Pieces(times, s); }
Pieces byte_by_byte(const Pieces& pieces) {
    Pieces out;
    for (const auto& p : pieces)
        for (char c : p) out.emplace_back(1, c);
    return out;
}
Pieces operator+(Pieces a, const Pieces& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// A CONTINUATION's 9-byte header goes at once, its payload byte by byte: Debian's nghttp2 counts a
// CONTINUATION header split over reads as several frames and ends the connection at the ninth.
Pieces payload_byte_by_byte(const std::string& frame) {
    return Pieces{frame.substr(0, 9)} + byte_by_byte(Pieces{frame.substr(9)});
}
// The client's preface: the magic and an empty SETTINGS.
std::string opening() { return std::string(http2_preface) + settings(); }
// HPACK for GET `path`: indexed :method and :scheme, literal :path and :authority, never indexed.
std::string request_block(std::string_view path) {
    return std::string("\x82\x86\x04") + static_cast<char>(path.size()) + std::string(path) + "\x01\x05kiosk";
}
// A header of 200 bytes' value, to make a header block long.
const std::string padding_header = std::string("\x00\x05x-pad\x7f\x49", 9) + std::string(200, 'a');
std::string request(std::uint32_t stream, std::string_view path) {
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream, request_block(path));
}

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
    std::string payload;
};
std::vector<Frame> frames_of(std::string_view bytes) {
    std::vector<Frame> frames;
    auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
    while (bytes.size() >= 9) {
        const std::size_t length = byte(0) << 16 | byte(1) << 8 | byte(2);
        if (bytes.size() < 9 + length) break;
        frames.push_back({static_cast<std::uint8_t>(byte(3)),
                          (byte(5) << 24 | byte(6) << 16 | byte(7) << 8 | byte(8)) & 0x7fffffffu,
                          std::string(bytes.substr(9, length))});
        bytes.remove_prefix(9 + length);
    }
    return frames;
}
// The error code of the server's GOAWAY, if it sent one.
std::optional<std::uint32_t> goaway_code(std::string_view bytes) {
    for (const auto& f : frames_of(bytes)) {
        if (f.type != NGHTTP2_GOAWAY || f.payload.size() < 8) continue;
        std::uint32_t code = 0;
        for (int i = 4; i < 8; ++i) code = code << 8 | static_cast<unsigned char>(f.payload[i]);
        return code;
    }
    return std::nullopt;
}
bool answered(std::string_view bytes, std::uint32_t stream) {
    const auto frames = frames_of(bytes);
    return std::any_of(frames.begin(), frames.end(),
                       [&](const Frame& f) { return f.type == NGHTTP2_HEADERS && f.stream == stream; });
}

// Sends one piece every 50 ms until the server closes the connection, the pieces run out or 5 s
// have passed; the time from `since` to the close, if it came.
std::optional<Clock::duration> trickle_until_closed(RawClient& client, const Pieces& pieces, Clock::time_point since) {
    const auto until = Clock::now() + 5s;
    for (std::size_t i = 0; i < pieces.size() && Clock::now() < until; ++i) {
        client.send(pieces[i]);
        if (client.closed_by_server(50ms)) return Clock::now() - since;
    }
    return std::nullopt;
}

// The cap is full of connections that sent half a request head: the home screen's next "/state"
// is answered at once, and room is made by closing the connections idle the longest.
TEST(WebServerSlowClients, AtTheCapTheLongestIdleConnectionsMakeRoom) {
    struct Case {
        const char* protocol;
        std::string half_head;
        HttpAnswer (*fetch)(const std::string& url);
    };
    const Case cases[] = {
        {"HTTP/1.1", "GET /state HTTP/1.1\r\nHost: kiosk\r\nAccept: ",
         [](const std::string& url) { return testing::curl_h1(url, "GET", "--max-time 5"); }},
        {"HTTP/2", opening() + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82\x86"),
         [](const std::string& url) { return testing::nghttp_h2(url); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        constexpr std::size_t cap = 16, half_open = 40;
        ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [](WebServer& s) {
            s.max_connections = cap;
            s.limits.request_head_timeout = 60s;  // only the cap is at work here
        });
        asio::io_context io;
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < half_open; ++i) {
            clients.push_back(std::make_unique<RawClient>(io, server.port));
            clients.back()->send(c.half_head);
            // Accepted one by one: the order of their arrival is the order of their idleness.
            std::this_thread::sleep_for(2ms);
        }
        const auto before = Clock::now();
        auto answer = c.fetch(server.url("/state"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, R"({"state":"online"})");
        EXPECT_LT(Clock::now() - before, 3s);

        // The oldest made room (one more for the client's connection); the newest are still open.
        const std::size_t evicted = half_open - cap + 1;
        for (std::size_t i = 0; i < half_open; ++i) {
            if (i < evicted) EXPECT_TRUE(clients[i]->closed_by_server(2000ms)) << "client " << i;
            else EXPECT_FALSE(clients[i]->closed_by_server(0ms)) << "client " << i;
        }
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

// HTTP/1.1 connections have the idle time from their last answer: a connection kept alive is
// then closed, after the whole answer and with a plain end of stream; and an answer the client
// stops reading is cut off an idle time after its write stalled. The time-out runs beside the
// connection on the runtime's other threads, so this also shows it ending a read and a write
// that are under way.
TEST(WebServerSlowClients, Http1ConnectionsAreClosedAnIdleTimeAfterTheirLastAnswerOrStalledWrite) {
    constexpr auto idle = 400ms;
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [&](WebServer& s) { s.limits.idle_timeout = idle; });
    asio::io_context io;

    RawClient kept(io, server.port);
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n{\"state\":\"online\"}";
    const auto asked = Clock::now();
    kept.send("GET /state HTTP/1.1\r\nHost: kiosk\r\n\r\n");
    ASSERT_TRUE(kept.closed_by_server(5000ms)) << "still open: " << kept.received;
    EXPECT_GE(Clock::now() - asked, idle);
    EXPECT_EQ(kept.received, answer);
    EXPECT_FALSE(kept.reset) << "the close of an idle connection was a reset";

    RawClient stalled(io, server.port, true);
    const auto requested = Clock::now();
    stalled.send("GET /bg.png HTTP/1.1\r\nHost: kiosk\r\n\r\n");
    // Nothing is read until the server has given the connection up, which it shows by leaving
    // ESTABLISHED: its pending write has ended.
    ASSERT_TRUE(testing::wait_until([&] { return server_side_state(server.port, stalled) != 1; }, 5000ms));
    EXPECT_GE(Clock::now() - requested, idle);
    ASSERT_TRUE(stalled.closed_by_server(5000ms));
    const auto full = ui_file_size("bg.png");
    EXPECT_LT(stalled.received.size(), full) << "the whole answer went out: the write never stalled";
    EXPECT_TRUE(stalled.received.starts_with("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                                            std::to_string(full) + "\r\n\r\n"));

    // The server goes on answering.
    EXPECT_EQ(testing::curl_h1(server.url("/state")).body, R"({"state":"online"})");
}

// Over HTTP/2, the preface and each header block have the request-head bound from their first
// byte, and frames that carry no request do not renew the idle time-out; either way the
// connection is closed, with a GOAWAY once the client's preface has begun a session.
TEST(WebServerSlowClients, Http2ClientsTricklingFramesAreCutOff) {
    constexpr auto head_bound = 300ms;
    const Pieces continuations = [] {
        const std::string block = std::string("\x04\x06/state") + padding_header;
        Pieces out;
        for (std::size_t at = 0; at < block.size(); at += 32)
            out = out + payload_byte_by_byte(frame(NGHTTP2_CONTINUATION, 0, 1, block.substr(at, 32)));
        return out;
    }();
    struct Case {
        const char* name;
        std::string opening;     // sent at once
        Pieces trickle;          // then one piece every 50 ms, for up to 5 s
        std::chrono::milliseconds idle;        // the server's idle time-out
        std::optional<std::uint32_t> goaway;   // the GOAWAY's error code, or none sent
    };
    const Case cases[] = {
        // Heads: the idle time-out is longer than the whole trickle, so only the bound can end them.
        {"the magic byte by byte", "", byte_by_byte(Pieces{opening()} + repeat(ping(), 10)), 10s, std::nullopt},
        {"the first SETTINGS byte by byte", std::string(http2_preface), byte_by_byte(Pieces{settings()} + repeat(ping(), 10)),
         10s, NGHTTP2_ENHANCE_YOUR_CALM},
        {"a header block over CONTINUATIONs byte by byte",
         opening() + frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 1, "\x82\x86"), continuations, 10s,
         NGHTTP2_ENHANCE_YOUR_CALM},
        {"one HEADERS frame byte by byte", opening(),
         byte_by_byte({frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                             request_block("/state") + padding_header)}),
         10s, NGHTTP2_ENHANCE_YOUR_CALM},
        // After one request answered, frames without a request until the idle time-out.
        {"PING frames", opening() + request(1, "/state"), repeat(ping(), 100), 800ms, NGHTTP2_NO_ERROR},
        {"SETTINGS and WINDOW_UPDATE frames", opening() + request(1, "/state"),
         repeat(settings() + window_update(), 100), 800ms, NGHTTP2_NO_ERROR},
        {"PING frames byte by byte", opening() + request(1, "/state"), byte_by_byte(repeat(ping(), 6)), 800ms,
         NGHTTP2_NO_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [&](WebServer& s) {
            s.limits.request_head_timeout = head_bound;
            s.limits.idle_timeout = c.idle;
        });
        asio::io_context io;
        RawClient client(io, server.port);
        const auto start = Clock::now();
        client.send(c.opening);
        const auto closed_after = trickle_until_closed(client, c.trickle, start);
        if (closed_after) EXPECT_GE(*closed_after, c.goaway == NGHTTP2_NO_ERROR ? c.idle : head_bound);
        else ADD_FAILURE() << "still open after 5 s";
        EXPECT_EQ(goaway_code(client.received), c.goaway);
        // Ordinary requests on the same server are served.
        EXPECT_EQ(testing::nghttp_h2(server.url("/state")).body, R"({"state":"online"})");
    }
}

// Heads that arrive in pieces within the bound are served, and the connection is not cut later
// for a head it has long completed.
TEST(WebServerSlowClients, Http2HeadsInPiecesWithinTheBoundAreServed) {
    constexpr auto head_bound = 1s;
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [&](WebServer& s) {
        s.limits.request_head_timeout = head_bound;
        s.limits.idle_timeout = 10s;
    });
    const std::string block = request_block("/state");
    const Pieces heads[] = {
        // The preface and one HEADERS frame.
        byte_by_byte({opening(), request(1, "/state")}),
        // HEADERS and two CONTINUATIONs.
        byte_by_byte({frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 3, block.substr(0, 6))}) +
            payload_byte_by_byte(frame(NGHTTP2_CONTINUATION, 0, 3, block.substr(6, 5))) +
            payload_byte_by_byte(frame(NGHTTP2_CONTINUATION, NGHTTP2_FLAG_END_HEADERS, 3, block.substr(11))),
    };
    asio::io_context io;
    RawClient client(io, server.port);
    std::uint32_t stream = 1;
    for (const auto& pieces : heads) {
        for (const auto& piece : pieces) {
            client.send(piece);
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_FALSE(client.closed_by_server(500ms)) << "stream " << stream;
        EXPECT_TRUE(answered(client.received, stream)) << "stream " << stream;
        stream += 2;
    }
    // Past the head bound with no head under way, only the idle time-out applies.
    EXPECT_FALSE(client.closed_by_server(head_bound + 500ms));
    EXPECT_EQ(goaway_code(client.received), std::nullopt);
}

// A request being handled keeps an HTTP/2 connection open however long it takes, and each answer
// starts the idle time anew; frames meanwhile change neither.
TEST(WebServerSlowClients, Http2IdleTimeCountsFromTheLastAnswer) {
    constexpr auto idle = 600ms;
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [&](WebServer& s) {
        s.limits.idle_timeout = idle;
        s.limits.request_head_timeout = 300ms;
    });
    asio::io_context io;
    RawClient client(io, server.port);
    auto pinging_for = [&](std::chrono::milliseconds span) {  // false when the server closed meanwhile
        for (const auto until = Clock::now() + span; Clock::now() < until;) {
            client.send(ping());
            if (client.closed_by_server(50ms)) return false;
        }
        return true;
    };
    auto ping_until_answered = [&](std::uint32_t stream) {
        for (int i = 0; i < 40 && !answered(client.received, stream); ++i) {
            client.send(ping());
            if (client.closed_by_server(50ms)) return false;
        }
        return answered(client.received, stream);
    };

    // "/state" waits for the mode's lock for three idle times.
    auto guard = server.mode->try_lock();
    ASSERT_TRUE(guard);
    client.send(opening() + request(1, "/state"));
    ASSERT_TRUE(pinging_for(3 * idle)) << "closed while its request was being handled";
    EXPECT_FALSE(answered(client.received, 1));
    guard->release();
    ASSERT_TRUE(ping_until_answered(1));

    // A second request two thirds of an idle time later, then only PINGs: the close comes no
    // sooner than an idle time after the second request.
    ASSERT_TRUE(pinging_for(idle * 2 / 3));
    const auto asked = Clock::now();
    client.send(request(3, "/state"));
    ASSERT_TRUE(ping_until_answered(3));
    const auto closed_after = trickle_until_closed(client, repeat(ping(), 100), asked);
    ASSERT_TRUE(closed_after) << "PINGs kept the connection open";
    EXPECT_GE(*closed_after, idle);
    EXPECT_EQ(goaway_code(client.received), NGHTTP2_NO_ERROR);
}

// The process's resident memory at its peak since the last reset_peak_rss(), in KiB.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }
std::size_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

// Sends `head`, then `filler` up to `total` bytes, as fast as the server takes them, until the
// server closes; the bytes sent.
std::size_t flood(RawClient& client, const std::string& head, std::size_t total) {
    client.send(head);
    const std::string filler(64 * 1024, 'a');
    std::size_t sent = 0;
    while (sent < total) {
        const auto n = ::send(client.socket.native_handle(), filler.data(), filler.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    return sent;
}

// A chunk-size line or a trailer line that never ends is refused like an over-long head (431,
// then the close) once it fills the connection's buffer, however much more the client sends:
// the server's memory stays where it was, and the next client is answered at once.
TEST(WebServerSlowClients, FramingLinesThatNeverEndAreRefusedWithoutHoldingMemory) {
    const std::string chunked = "POST /state HTTP/1.1\r\nHost: kiosk\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        const char* line;
        std::string head;
    };
    const Case cases[] = {
        {"chunk-size line", chunked + "1;ext="},
        {"trailer line", chunked + "1\r\nx\r\n0\r\nX-Trailer: "},
    };
    ServerUnderTest server(parts::cc::ConnectionMode::Online);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        asio::io_context io;
        RawClient client(io, server.port);
        reset_peak_rss();
        const auto before = peak_rss_kib();
        const auto sent = flood(client, c.head, 100'000'000);
        const auto grown_kib = peak_rss_kib() - before;
        EXPECT_LT(grown_kib, 8u * 1024) << "peak resident memory grew by " << grown_kib << " KiB";
        EXPECT_LT(sent, 100'000'000u) << "the server read every byte";
        ASSERT_TRUE(client.closed_by_server(5000ms)) << "the connection stayed open after " << sent << " bytes";
        EXPECT_TRUE(client.received.starts_with("HTTP/1.1 431 ")) << client.received;
        const auto asked = Clock::now();
        EXPECT_EQ(testing::curl_h1(server.url("/state")).body, R"({"state":"online"})");
        EXPECT_LT(Clock::now() - asked, 3s);
    }
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}
std::string reset(std::uint32_t stream) {
    return frame(NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}
// An engine behind "/apps" that never answers, with the configuration the app list reads.
struct SilentEngine {
    SilentEngine() { engine.route("GET", "/v1.43/containers/json", silent()); }
    static testing::FakeEngineAnswer silent() {
        testing::FakeEngineAnswer a;
        a.never_answer = true;
        return a;
    }
    testing::TempDir dir;
    testing::ScopedChdir cd{dir.path()};
    testing::FakeEngine engine;
    testing::ScopedEnv docker_host{"DOCKER_HOST", "unix://" + engine.socket_path()};
};

// "/apps" requests wait for a turn: no more than a few reach the engine at once, across the
// server, and one that gets no turn within its bound is answered as a failed fetch.
TEST(WebServerSlowClients, AppsRequestsToTheEngineAreBoundedAcrossTheServer) {
    SilentEngine silent;
    silent.dir.write("config/default.yml", "agent_id: a1\nagent_secret: s1\n");
    ServerUnderTest server(parts::cc::ConnectionMode::Online, 4, [](WebServer& s) { s.apps_turn_timeout = 500ms; });
    asio::io_context io;
    RawClient first(io, server.port), second(io, server.port);
    auto asks = [](std::uint32_t count) {
        std::string out;
        for (std::uint32_t stream = 1; stream < 2 * count; stream += 2) out += request(stream, "/apps");
        return out;
    };
    constexpr std::uint32_t half = max_apps_in_flight / 2;
    first.send(opening() + asks(half));
    ASSERT_TRUE(testing::wait_until([&] { return silent.engine.requests().size() == half; }));
    second.send(opening() + asks(max_apps_in_flight - half + 1));
    ASSERT_TRUE(testing::wait_until([&] { return silent.engine.requests().size() == max_apps_in_flight; }));
    // One of the second connection's gets no turn: a 500 once its wait is over, and only that.
    auto answers = [&] {
        (void)second.closed_by_server(10ms);
        const auto frames = frames_of(second.received);
        return std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == NGHTTP2_HEADERS; });
    };
    ASSERT_TRUE(testing::wait_until([&] { return answers() > 0; })) << "no request was answered";
    EXPECT_FALSE(second.closed_by_server(200ms));
    EXPECT_EQ(answers(), 1);
    EXPECT_NE(second.received.find("Failed to fetch app info"), std::string::npos);
    EXPECT_EQ(silent.engine.requests().size(), max_apps_in_flight);
}

// A client that opens "/apps" streams and resets them at once, over and over, leaves nothing
// behind: each reset ends its request (its engine connection and its turn), the descriptors come
// back to where they were, "/state" answers throughout, and "/apps" works again at once.
TEST(WebServerSlowClients, Http2StreamsResetByTheClientEndTheirRequests) {
    SilentEngine silent;
    silent.dir.write("config/default.yml", "agent_id: a1\nagent_secret: s1\n");
    ServerUnderTest server(parts::cc::ConnectionMode::Online);
    asio::io_context io;
    RawClient client(io, server.port);
    client.send(opening() + request(1, "/state"));
    ASSERT_TRUE(testing::wait_until([&] { return answered(client.received, 1) || client.closed_by_server(10ms); }));
    // Counted from inside a wait as the check below is, which has descriptors of its own.
    std::size_t before = 0;
    testing::wait_until([&] { return (before = open_descriptors()) > 0; });

    std::uint32_t stream = 3;
    // Eight rounds: past about 1000 resets nghttp2 ends the connection itself (its rapid-reset
    // limit).
    for (int round = 0; round < 8; ++round) {
        std::string opened, resets;
        for (int i = 0; i < 99; ++i, stream += 2) {
            opened += request(stream, "/apps");
            resets += reset(stream);
        }
        const auto state = stream;
        stream += 2;
        // Every other round the resets come once the requests hold the engine's turns; else in the
        // same write, before their handlers start.
        if (round % 2 == 0) {
            const auto engine_requests = silent.engine.requests().size();
            client.send(opened);
            ASSERT_TRUE(testing::wait_until([&] {
                return silent.engine.requests().size() == engine_requests + max_apps_in_flight;
            })) << "round " << round << ": the engine got " << silent.engine.requests().size() - engine_requests
                << ", " << silent.engine.open_connections() << " engine connections open";
            opened.clear();
        }
        client.send(opened + resets + request(state, "/state"));
        ASSERT_TRUE(testing::wait_until([&] { return answered(client.received, state) || client.closed_by_server(10ms); }))
            << "round " << round << ": /state was not answered";
        ASSERT_FALSE(client.reset) << "round " << round;
    }
    EXPECT_TRUE(testing::wait_until([&] { return open_descriptors() <= before; }))
        << open_descriptors() << " descriptors open, " << before << " before the resets";

    // The turns were given back: the next "/apps" reaches the engine at once.
    silent.engine.route("GET", "/v1.43/containers/json", testing::FakeEngineAnswer::json(200, "[]"));
    const auto asked = Clock::now();
    const auto apps = testing::curl_h1(server.url("/apps"));
    EXPECT_EQ(apps.status, 200) << apps.raw;
    EXPECT_LT(Clock::now() - asked, 3s);
}

}  // namespace
}  // namespace tamberg::web_server
