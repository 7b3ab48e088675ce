// The Beast half of a connection, written once for both streams. Each stream is instantiated in a
// file of its own (websocket_plain.cpp, websocket_tls.cpp): one file with both was the slowest and
// largest compile of the build. Internal to net/websocket.
//
// A Layer describes what differs between the streams:
//   using Stream = ws::stream<...>;
//   struct Context;                                   // held for the stream's lifetime
//   static Context make_context();
//   static Stream make_stream(const Strand&, Context&);
//   static constexpr bool secured;
//   static Task<SecureStep> secure(Stream::next_layer_type&, const Target&);   // when secured
#pragma once

#include <sys/ioctl.h>

#include <atomic>

#include <deque>
#include <string>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/task.hpp"
#include "net/resolve.hpp"
#include "net/websocket/connection_impl.hpp"

namespace tamberg::net::websocket::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

inline constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The outcome of a layer's securing step: the step's name for the error text, and its error.
struct SecureStep {
    std::string what;
    error_code ec;
};

template <typename Layer>
class StreamImpl final : public Connection::Impl {
    using Stream = typename Layer::Stream;

public:
    explicit StreamImpl(Strand strand) : Impl(strand), context_(Layer::make_context()), ws_(Layer::make_stream(strand, context_)) {}

    core::Task<core::Status> setup(Target target, ConnectOptions options) override {
        auto self = shared_from_this();
        struct Deadline {
            bool done = false;
            bool expired = false;
        };
        auto state = std::make_shared<Deadline>();
        asio::steady_timer timer(strand_, options.setup_timeout);
        // Closing the socket makes whichever step is pending fail at once; the stream is thrown
        // away after a failed set-up, so cutting a step short does no harm. The name lookup has
        // the same bound of its own.
        timer.async_wait([this, self, state](const error_code& ec) {
            if (ec || state->done) return;
            state->expired = true;
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().close(ignored);
        });
        auto finish = [&](std::string what, const error_code& ec) -> core::Status {
            state->done = true;
            timer.cancel();
            if (!ec) return core::Unit{};
            // Beast's own handshake timer runs with the same bound and may fire first.
            if (state->expired || ec == beast::error::timeout)
                return core::make_error("connection set-up to {} timed out after {} ms", target.host_header,
                                        options.setup_timeout.count());
            return core::make_error("{} {}: {}", what, target.host_header, ec.message());
        };

        // Not Asio's resolver: it asks the system on one thread of its own, one lookup after the
        // other, and a lookup that hangs cannot be cut short there.
        auto endpoints = co_await net::resolve_tcp(target.host, target.port, options.setup_timeout);
        if (!endpoints) {
            state->done = true;
            timer.cancel();
            if (endpoints.error().is(core::ErrorKind::Timeout) || state->expired)
                co_return core::make_error("connection set-up to {} timed out after {} ms", target.host_header,
                                           options.setup_timeout.count());
            co_return core::make_error("cannot resolve {}: {}", target.host_header, endpoints.error().message);
        }
        if (state->expired) co_return finish("cannot resolve", asio::error::operation_aborted);
        auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(*endpoints, tuple_awaitable);
        if (cec || state->expired) co_return finish("cannot connect to", cec ? cec : asio::error::operation_aborted);
        {
            // Frames are whole messages, written at once: Nagle's algorithm would only hold small
            // ones (acknowledgements, Pings) back while earlier data waits for its ACK.
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        }

        if constexpr (Layer::secured) {
            auto step = co_await Layer::secure(ws_.next_layer(), target);
            if (step.ec || state->expired)
                co_return finish(std::move(step.what), step.ec ? step.ec : asio::error::operation_aborted);
        }

        // The opening handshake is bounded by the set-up timer; this bounds the closing one, so
        // that a peer that never finishes it cannot hold the connection's writes for good.
        ws_.set_option(ws::stream_base::timeout{options.setup_timeout, ws::stream_base::none(), false});
        ws_.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.read_message_max(options.max_message_size);
        read_ahead_limit_ = options.max_read_ahead_bytes;
        ws_.auto_fragment(false);
        // A client masks what it sends in pieces of this size, one write each: Beast's 4 KiB
        // default turns a message of many megabytes into thousands of TLS writes.
        ws_.write_buffer_bytes(64 * 1024);
        auto [wec] = co_await ws_.async_handshake(target.host_header, target.resource, tuple_awaitable);
        if (wec || state->expired)
            co_return finish("WebSocket handshake failed with", wec ? wec : asio::error::operation_aborted);
        co_return finish("", {});
    }

    void start_reader() override {
        ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
            Event e;
            e.payload = std::string(payload);
            switch (kind) {
                case ws::frame_type::ping: e.kind = EventKind::Ping; break;
                case ws::frame_type::pong: e.kind = EventKind::Pong; break;
                case ws::frame_type::close:
                    e.kind = EventKind::Close;
                    if (ws_.reason().code != ws::close_code::none) e.close_code = ws_.reason().code;
                    break;
            }
            push_control(std::move(e));
        });
        // Ends with the stream; on the stream's own strand, as its writes are.
        core::spawn_task_on(strand_, "websocket reader", read_loop(std::static_pointer_cast<StreamImpl>(shared_from_this())),
                         core::TaskEnd::Expected);
    }

    core::Task<error_code> write(WriteKind kind, std::string data) override {
        auto self = shared_from_this();
        switch (kind) {
            case WriteKind::Text:
            case WriteKind::Binary: {
                ws_.text(kind == WriteKind::Text);
                auto [ec, n] = co_await ws_.async_write(asio::buffer(data), tuple_awaitable);
                co_return ec;
            }
            case WriteKind::Ping:
            case WriteKind::Pong: {
                if (data.size() > ws::ping_data::static_capacity) co_return make_error_code(ws::error::bad_control_size);
                ws::ping_data payload(data.data(), data.size());
                auto [ec] = kind == WriteKind::Ping ? co_await ws_.async_ping(payload, tuple_awaitable)
                                                    : co_await ws_.async_pong(payload, tuple_awaitable);
                co_return ec;
            }
            case WriteKind::Close: {
                auto [ec] = co_await ws_.async_close(ws::close_code::normal, tuple_awaitable);
                co_return ec;
            }
        }
        co_return error_code{};
    }

    std::size_t queued_bytes() override {
        auto& socket = beast::get_lowest_layer(ws_).socket();
        int queued = 0;
        if (!socket.is_open() || ::ioctl(socket.native_handle(), TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
        return static_cast<std::size_t>(queued);
    }

    void close_now() override {
        events_->close();
        read_ahead_room_->close();
        notify_waiter();
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    // Control frames arrive in the middle of a read; they must never be lost and must keep their
    // place before the message that follows them.
    void push_control(Event e) {
        if (overflow_.empty() && events_->try_send(e)) {
            notify_waiter();
            return;
        }
        overflow_.push_back(std::move(e));
    }

    core::Task<bool> flush_overflow() {
        while (!overflow_.empty()) {
            Event e = std::move(overflow_.front());
            overflow_.pop_front();
            bool sent = co_await events_->send(std::move(e));
            if (!sent) co_return false;
            notify_waiter();
        }
        co_return true;
    }

    // A message's share of the read-ahead: counted while any copy of its event lives, and the
    // reader told when it goes.
    std::shared_ptr<const void> hold_read_ahead(std::size_t bytes) {
        read_ahead_bytes_->fetch_add(bytes);
        return std::shared_ptr<const void>(
            read_ahead_bytes_.get(), [bytes, queued = read_ahead_bytes_, room = read_ahead_room_](const void*) {
                queued->fetch_sub(bytes);
                (void)room->try_send(core::Unit{});
            });
    }

    // Waits while the messages read ahead take the limit or more; false once the stream is closed.
    core::Task<bool> wait_read_ahead_room() {
        while (read_ahead_bytes_->load() >= read_ahead_limit_) {
            auto room = co_await read_ahead_room_->receive();
            if (!room) co_return false;
        }
        co_return true;
    }

    // (Temporaries are kept out of co_await expressions: g++ 12 co_await temporaries, see core/async.hpp.)
    static core::Task<void> read_loop(std::shared_ptr<StreamImpl> self) {
        bool open = true;
        while (open) {
            open = co_await self->flush_overflow();
            if (open) open = co_await self->wait_read_ahead_room();
            if (!open) break;
            // Each message is read into a text of its own, which becomes the event's payload: no
            // copy, and no buffer that keeps the size of the largest message ever read.
            std::string message;
            auto buffer = asio::dynamic_buffer(message);
            auto [ec, n] = co_await self->ws_.async_read(buffer, tuple_awaitable);
            open = co_await self->flush_overflow();
            if (!open || ec == ws::error::closed) break;
            Event e;
            if (ec) {
                e.kind = EventKind::Error;
                e.payload = ec.message();
                open = false;
            } else {
                e.kind = self->ws_.got_text() ? EventKind::Text : EventKind::Binary;
                e.read_ahead = self->hold_read_ahead(message.size());
                e.payload = std::move(message);
            }
            bool sent = co_await self->events_->send(std::move(e));
            if (!sent) break;
            self->notify_waiter();
        }
        self->events_->close();
        self->notify_waiter();
    }

    typename Layer::Context context_;  // outlives the stream
    Stream ws_;
    std::deque<Event> overflow_;  // touched on the strand only
    std::size_t read_ahead_limit_ = default_max_read_ahead_bytes;
    // Bytes of the messages whose events live, and a wake-up for the reader each time one goes.
    std::shared_ptr<std::atomic<std::size_t>> read_ahead_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<core::Channel<core::Unit>> read_ahead_room_ = core::Channel<core::Unit>::create(1);
};

template <typename Layer>
core::Task<core::Result<std::shared_ptr<Connection>>> open(Target target, ConnectOptions options) {
    // One stream's reads and writes are serialised on a strand of its own.
    auto strand = core::new_strand(co_await asio::this_coro::executor);
    auto impl = std::make_shared<StreamImpl<Layer>>(strand);
    auto setting_up = impl->setup(std::move(target), std::move(options));
    auto status = co_await core::run_on(strand, std::move(setting_up));
    if (!status) {
        impl->shutdown();
        co_return status.error();
    }
    asio::post(strand, [impl] { impl->start_reader(); });
    co_return std::make_shared<Connection>(impl);
}

}  // namespace tamberg::net::websocket::detail
