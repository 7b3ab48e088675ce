/*
 * Sends a prepared request over the engine's Unix socket and returns every byte of the reply until
 * the engine closes the connection. Connecting, writing and each read each race against one timer
 * that is rearmed for that step, so the idle limit bounds every silence rather than the whole
 * exchange. exchange_until_close() runs this work on a strand of its own.
 */
#include "net/docker/raw_exchange.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/task.hpp"

namespace tamberg::net::docker {
namespace {

namespace asio = boost::asio;

std::string io_error_text(const boost::system::error_code& ec) {
    // Only system-category errors get their number appended.
    if (ec.category() == boost::system::system_category()) return fmt::format("{} (os error {})", ec.message(), ec.value());
    return ec.message();
}

core::Task<core::Result<std::string>> exchange(std::string socket_path, std::string request, RawExchangeLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    const auto token = asio::as_tuple(asio::use_awaitable);
    auto executor = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(executor);
    asio::steady_timer timer(executor);
    // With an idle limit of 5000 ms the error reads "The engine sent nothing for 5000 ms".
    const auto idle = [&] {
        return core::Error(core::ErrorKind::Timeout,
                           fmt::format("The engine sent nothing for {} ms", limits.idle_limit.count()));
    };

    timer.expires_after(limits.idle_limit);
    auto connected = co_await (socket.async_connect(asio::local::stream_protocol::endpoint(socket_path), token) ||
                               timer.async_wait(token));
    // Index 1 means the timer finished first; the || operator has cancelled the other operation.
    if (connected.index() == 1) co_return idle();
    if (auto [ec] = std::get<0>(connected); ec) co_return core::Error(io_error_text(ec));

    timer.expires_after(limits.idle_limit);
    auto written = co_await (asio::async_write(socket, asio::buffer(request), token) || timer.async_wait(token));
    if (written.index() == 1) co_return idle();
    if (auto [ec, n] = std::get<0>(written); ec) co_return core::Error(io_error_text(ec));

    std::string answer;
    std::string buffer(64 * 1024, '\0');
    for (;;) {
        timer.expires_after(limits.idle_limit);
        auto read = co_await (socket.async_read_some(asio::buffer(buffer), token) || timer.async_wait(token));
        if (read.index() == 1) co_return idle();
        auto [ec, n] = std::get<0>(read);
        // The bytes are kept and counted before the error code is examined, so a read that ends
        // with an error keeps what it brought.
        answer.append(buffer, 0, n);
        // The check runs after each read: with a 10-byte limit, reads of 8 and then 4 bytes fail
        // on the second one.
        if (answer.size() > limits.answer_limit) co_return core::Error(core::ErrorKind::BodyTooLarge,
                                                                  fmt::format("The engine's answer exceeds {} bytes", limits.answer_limit));
        // End of file is how the engine marks a finished answer, so it ends the loop instead of
        // failing.
        if (ec == asio::error::eof) break;
        if (ec) co_return core::Error(io_error_text(ec));
    }
    co_return answer;
}

}  // namespace

core::Task<core::Result<std::string>> exchange_until_close(std::string socket_path, std::string request,
                                                           RawExchangeLimits limits) {
    // A strand of its own: the read and its timer race.
    auto strand = core::new_strand(co_await asio::this_coro::executor);
    auto exchanging = exchange(std::move(socket_path), std::move(request), limits);
    co_return co_await core::run_on(strand, std::move(exchanging));
}

}  // namespace tamberg::net::docker
