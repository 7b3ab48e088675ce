// Runs one connection of the local web server over a socket pair: the input bytes are what the
// client sends (then it closes its sending side), and everything the server answers is read.
#pragma once

#include <sys/socket.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "web_server/build_dir.hpp"
#include "web_server/protocols.hpp"

namespace tamberg::fuzz {

namespace asio = boost::asio;

// A handler that answers from the parsed target, so the answer depends on what was parsed: at
// once, and through the path of a request that has to wait for a target with a query.
inline web_server::RequestHandler echo_handler() {
    auto echo = [](const web_server::Request& request) {
        return web_server::Response::owned(200, std::string(web_server::path_of_target(request.target)),
                                           "text/plain");
    };
    web_server::RequestHandler handler;
    handler.at_once = [echo](const web_server::Request& request) -> std::optional<web_server::Response> {
        if (request.target.find('?') != std::string::npos) return std::nullopt;
        return echo(request);
    };
    handler.later = [echo](web_server::Request request) -> core::Task<web_server::Response> { co_return echo(request); };
    return handler;
}

template <typename Serve>
std::string run_connection(std::string_view input, Serve serve) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    asio::io_context io(1);
    // The protocols take a TCP socket; on a socket pair only the byte stream matters.
    asio::ip::tcp::socket server(io), client(io);
    server.assign(asio::ip::tcp::v4(), fds[0]);
    client.assign(asio::ip::tcp::v4(), fds[1]);
    std::string answer;
    asio::co_spawn(io, serve(std::move(server), echo_handler()), asio::detached);
    asio::co_spawn(
        io,
        [&client, &answer, input = std::string(input)]() -> asio::awaitable<void> {
            constexpr auto token = asio::as_tuple(asio::use_awaitable);
            (void)co_await asio::async_write(client, asio::buffer(input), token);
            boost::system::error_code ignored;
            client.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
            char buf[4096];
            for (;;) {
                auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), token);
                answer.append(buf, n);
                if (ec) break;
            }
        },
        asio::detached);
    io.run();
    return answer;
}

}  // namespace tamberg::fuzz
