// The two wire protocols of the one listening port, each in its own translation unit: HTTP/1.x
// on Beast and HTTP/2 with prior knowledge on nghttp2. Both hand every request to the handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "web_server/response.hpp"

namespace tamberg::web_server {

// Limits that keep one LAN client from tying up the agent.
inline constexpr std::size_t max_request_header_bytes = 16 * 1024;
inline constexpr std::chrono::seconds connection_idle_timeout{60};
// From the first byte of a request head to its end, however slowly the bytes trickle in.
inline constexpr std::chrono::seconds request_head_timeout{10};
inline constexpr std::size_t max_connections = 256;
inline constexpr std::uint32_t max_concurrent_streams = 100;
// "/apps" requests to the engine at once, across the server, and how long one waits for its turn
// before it is answered as a failed fetch.
inline constexpr std::size_t max_apps_in_flight = 8;
inline constexpr std::chrono::seconds apps_turn_timeout{10};

// The time limits of one connection (shorter in the tests).
struct ConnectionLimits {
    std::chrono::steady_clock::duration idle_timeout = connection_idle_timeout;
    std::chrono::steady_clock::duration request_head_timeout = web_server::request_head_timeout;
};

// The client connection preface that marks an HTTP/2 connection with prior knowledge.
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Serve one connection until it closes. `preread` holds the bytes already read from the socket
// to tell the protocols apart.
//
// HTTP/1: the connection runs on the executor under the socket's (the runtime's own; a strand's
// is passed by), on any of its threads; best with a socket on it, whose completions then need no
// hop. A cancellation of the caller ends the connection and the request that waits.
core::Task<void> serve_http1(boost::asio::ip::tcp::socket socket, std::string preread, RequestHandler handler,
                             ConnectionLimits limits = {});
// HTTP/2: the socket's executor must never run two handlers at once (a single-threaded loop or
// a strand): the connection's state and every request coroutine it starts run on it.
// `preface_started` is when the client's first byte arrived: its preface (the magic and its first
// SETTINGS) has the request-head bound from then.
core::Task<void> serve_http2(boost::asio::ip::tcp::socket socket, std::string preread, RequestHandler handler,
                             ConnectionLimits limits = {},
                             std::chrono::steady_clock::time_point preface_started = std::chrono::steady_clock::now());

}  // namespace tamberg::web_server
