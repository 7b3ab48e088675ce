// The local web server: the embedded home screen, the app list and the connection state, on one
// port that speaks HTTP/1.1 and HTTP/2 with prior knowledge.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "parts/cc/cc_global.hpp"
#include "web_server/protocols.hpp"
#include "web_server/response.hpp"

namespace tamberg::web_server {

// A channel holding `count` turns.
std::shared_ptr<core::Channel<char>> make_apps_turns(std::size_t count);

struct WebServer {
    boost::asio::ip::tcp::endpoint addr;
    parts::cc::SharedConnectionMode mode;
    // At the cap a new connection makes room by closing the one idle the longest: the one that
    // has gone longest without an answer, not counting those whose request is being handled.
    std::size_t max_connections = web_server::max_connections;
    ConnectionLimits limits{};
    // The turns of "/apps": one token per engine request in flight, taken back when it ends.
    std::shared_ptr<core::Channel<char>> apps_turns = make_apps_turns(max_apps_in_flight);
    std::chrono::steady_clock::duration apps_turn_timeout = web_server::apps_turn_timeout;

    // Binds `addr` and serves until the listener fails. A bind failure is logged and ends the
    // task; nothing else in the agent depends on it.
    static core::Task<void> start(std::shared_ptr<WebServer> self);

    // One request; reads only the path of the target and always answers.
    static core::Task<Response> handle_request(std::shared_ptr<WebServer> self, Request request);
    // The same answer when it needs no wait: every route but "/apps", and "/state" only while
    // the mode's lock is free (its queue is then empty, so no waiter is passed). Nothing else.
    static std::optional<Response> answer_at_once(const WebServer& self, const Request& request);
};

}  // namespace tamberg::web_server
