// All of Beast's WebSocket code lives here, behind Connection's pimpl: this file is slow to
// compile, everything that includes websocket.hpp is not.
#include "net/websocket/websocket.hpp"
#include "core/task.hpp"

#include <deque>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

namespace tamberg::net::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t event_queue_capacity = 256;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Target {
    bool tls = false;
    std::string host;         // without brackets, for resolving, SNI and verification
    std::string port;         // explicit or the scheme's default
    std::string host_header;  // as written in the URL
    std::string resource;     // path and query
};

core::Result<Target> parse_target(const std::string& url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return core::make_error("URL error: {}", parsed.error().message());
    const auto& u = *parsed;
    Target t;
    if (u.scheme_id() == boost::urls::scheme::wss) {
        t.tls = true;
    } else if (u.scheme_id() != boost::urls::scheme::ws) {
        return core::make_error("URL error: unsupported scheme \"{}\"", std::string(u.scheme()));
    }
    if (!u.has_authority() || u.encoded_host().empty()) return core::make_error("URL error: empty host");
    t.host = u.host_type() == boost::urls::host_type::ipv6 ? u.host_ipv6_address().to_string() : std::string(u.host());
    t.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : (t.tls ? "443" : "80");
    t.host_header = std::string(u.encoded_host_and_port());
    t.resource = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) t.resource += "?" + std::string(u.encoded_query());
    return t;
}

bool is_ip_literal(const std::string& host) {
    error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

enum class WriteKind { Text, Binary, Ping, Pong, Close };

}  // namespace

class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    explicit Impl(Strand strand) : strand_(std::move(strand)), events_(core::Channel<Event>::create(event_queue_capacity)) {}
    virtual ~Impl() = default;

    // Runs on the strand.
    virtual asio::awaitable<core::Status> setup(Target target, ConnectOptions options) = 0;
    virtual asio::awaitable<error_code> write(WriteKind kind, std::string data) = 0;
    virtual void start_reader() = 0;
    virtual void close_now() = 0;

    core::Task<core::Status> send(WriteKind kind, std::string data) {
        auto self = shared_from_this();
        // Beast allows one write at a time; the lock keeps callers in order.
        auto guard = co_await write_lock_.lock();
        auto ec = co_await asio::co_spawn(strand_, self->write(kind, std::move(data)), asio::use_awaitable);
        if (ec) co_return core::Error(ec.message());
        co_return core::Unit{};
    }

    // Runs the writes on the strand with a watcher that restarts the bound after every frame.
    core::Task<core::Status> send_within(WriteKind kind, std::vector<std::string> items, std::chrono::milliseconds limit) {
        auto self = shared_from_this();
        auto guard = co_await write_lock_.lock();
        // The caller's cancellation reaches the watcher's timer (never the write itself).
        co_return co_await asio::co_spawn(strand_, self->watch_writes(kind, std::move(items), limit), asio::use_awaitable);
    }

    void shutdown() {
        asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
    }

    Strand strand_;
    std::shared_ptr<core::Channel<Event>> events_;
    core::AsyncMutex<core::Unit> write_lock_;

    // The caller of next_event waits on a timer of its own, which the reader cuts short when it
    // queues an event: no allocation and no extra hand-off per wait, so that polling quiet
    // connections costs almost nothing. One waiter at a time uses this; others fall back.
    std::mutex waiter_m_;
    asio::steady_timer* waiter_ = nullptr;

    // Called by the reader after it queued an event or closed the queue.
    void notify_waiter() {
        std::lock_guard l(waiter_m_);
        if (waiter_) waiter_->cancel();
    }

private:
    struct WriteProgress {
        explicit WriteProgress(const Strand& strand) : timer(strand) {}
        asio::steady_timer timer;
        std::size_t written = 0;
        bool done = false;
        error_code ec;
    };

    // The writes themselves: never cancelled, they end when done or when the socket is closed.
    static asio::awaitable<void> write_all(std::shared_ptr<Impl> self, std::shared_ptr<WriteProgress> progress,
                                           WriteKind kind, std::vector<std::string> items) {
        for (auto& item : items) {
            auto ec = co_await self->write(kind, std::move(item));
            if (ec) {
                progress->ec = ec;
                break;
            }
            ++progress->written;
            progress->timer.cancel();
        }
        progress->done = true;
        progress->timer.cancel();
    }

    asio::awaitable<core::Status> watch_writes(WriteKind kind, std::vector<std::string> items,
                                               std::chrono::milliseconds limit) {
        auto self = shared_from_this();
        co_await asio::this_coro::throw_if_cancelled(false);
        auto progress = std::make_shared<WriteProgress>(strand_);
        progress->timer.expires_after(limit);
        core::spawn_task(strand_, "websocket writer", write_all(self, progress, kind, std::move(items)), core::TaskEnd::Expected);
        std::size_t seen = 0;
        for (;;) {
            (void)co_await progress->timer.async_wait(tuple_awaitable);
            if (progress->done) break;
            const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
            if (!cancelled && progress->written != seen) {
                seen = progress->written;
                progress->timer.expires_after(limit);
                continue;
            }
            close_now();
            if (cancelled) co_return core::Error("the write was cancelled part way; the connection is closed");
            co_return core::make_error("the write did not end within {} ms; the connection is closed", limit.count());
        }
        if (progress->ec) co_return core::Error(progress->ec.message());
        co_return core::Unit{};
    }
};

namespace {

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

template <typename Stream>
class StreamImpl final : public Connection::Impl {
    static constexpr bool tls = std::is_same_v<Stream, TlsStream>;

public:
    explicit StreamImpl(Strand strand) : Impl(strand), tls_context_(make_context()), ws_(make_stream(strand)) {}

    asio::awaitable<core::Status> setup(Target target, ConnectOptions options) override {
        auto self = shared_from_this();
        struct Deadline {
            bool done = false;
            bool expired = false;
        };
        auto state = std::make_shared<Deadline>();
        tcp::resolver resolver(strand_);
        asio::steady_timer timer(strand_, options.setup_timeout);
        // Closing the socket makes whichever step is pending fail at once; the stream is thrown
        // away after a failed set-up, so cutting a step short does no harm.
        timer.async_wait([this, self, state, &resolver](const error_code& ec) {
            if (ec || state->done) return;
            state->expired = true;
            resolver.cancel();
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

        auto [rec, endpoints] = co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
        if (rec || state->expired) co_return finish("cannot resolve", rec ? rec : asio::error::operation_aborted);
        auto [cec, endpoint] = co_await beast::get_lowest_layer(ws_).async_connect(endpoints, tuple_awaitable);
        if (cec || state->expired) co_return finish("cannot connect to", cec ? cec : asio::error::operation_aborted);
        {
            // Frames are whole messages, written at once: Nagle's algorithm would only hold small
            // ones (acknowledgements, Pings) back while earlier data waits for its ACK.
            error_code ignored;
            beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ignored);
        }

        if constexpr (tls) {
            auto& tls_stream = ws_.next_layer();
            // SNI carries host names only, never address literals.
            if (!is_ip_literal(target.host) && !SSL_set_tlsext_host_name(tls_stream.native_handle(), target.host.c_str()))
                co_return finish("cannot set the TLS server name for",
                                 error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            tls_stream.set_verify_mode(ssl::verify_peer);
            tls_stream.set_verify_callback(ssl::host_name_verification(target.host));
            auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, tuple_awaitable);
            if (hec || state->expired)
                co_return finish("TLS handshake failed with", hec ? hec : asio::error::operation_aborted);
        }

        // The opening handshake is bounded by the set-up timer; this bounds the closing one, so
        // that a peer that never finishes it cannot hold the connection's writes for good.
        ws_.set_option(ws::stream_base::timeout{options.setup_timeout, ws::stream_base::none(), false});
        ws_.set_option(ws::stream_base::decorator([headers = options.headers](ws::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        ws_.read_message_max(options.max_message_size);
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
        // Ends with the stream.
        core::spawn_task(strand_, "websocket reader", read_loop(std::static_pointer_cast<StreamImpl>(shared_from_this())),
                         core::TaskEnd::Expected);
    }

    asio::awaitable<error_code> write(WriteKind kind, std::string data) override {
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

    void close_now() override {
        events_->close();
        notify_waiter();
        error_code ignored;
        auto& socket = beast::get_lowest_layer(ws_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

private:
    std::shared_ptr<ssl::context> make_context() {
        if constexpr (!tls) {
            return nullptr;
        } else {
            auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
            error_code ignored;
            ctx->set_default_verify_paths(ignored);  // SSL_CERT_FILE / SSL_CERT_DIR, else the system store
            ctx->set_verify_mode(ssl::verify_peer);
            return ctx;
        }
    }
    Stream make_stream(const Strand& strand) {
        if constexpr (tls) return Stream(strand, *tls_context_);
        else return Stream(strand);
    }

    // Control frames arrive in the middle of a read; they must never be lost and must keep their
    // place before the message that follows them.
    void push_control(Event e) {
        if (overflow_.empty() && events_->try_send(e)) {
            notify_waiter();
            return;
        }
        overflow_.push_back(std::move(e));
    }

    asio::awaitable<bool> flush_overflow() {
        while (!overflow_.empty()) {
            Event e = std::move(overflow_.front());
            overflow_.pop_front();
            bool sent = co_await events_->send(std::move(e));
            if (!sent) co_return false;
            notify_waiter();
        }
        co_return true;
    }

    // (Temporaries are kept out of co_await expressions: g++ 12 co_await temporaries, see core/async.hpp.)
    static asio::awaitable<void> read_loop(std::shared_ptr<StreamImpl> self) {
        beast::flat_buffer buffer;
        bool open = true;
        while (open) {
            open = co_await self->flush_overflow();
            if (!open) break;
            buffer.clear();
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
                e.payload = beast::buffers_to_string(buffer.data());
            }
            bool sent = co_await self->events_->send(std::move(e));
            if (!sent) break;
            self->notify_waiter();
        }
        self->events_->close();
        self->notify_waiter();
    }

    std::shared_ptr<ssl::context> tls_context_;  // outlives the stream
    Stream ws_;
    std::deque<Event> overflow_;  // touched on the strand only
};

template <typename Stream>
core::Task<core::Result<std::shared_ptr<Connection>>> open(Target target, ConnectOptions options) {
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto impl = std::make_shared<StreamImpl<Stream>>(strand);
    auto status = co_await asio::co_spawn(strand, impl->setup(std::move(target), std::move(options)), asio::use_awaitable);
    if (!status) {
        impl->shutdown();
        co_return status.error();
    }
    asio::post(strand, [impl] { impl->start_reader(); });
    co_return std::make_shared<Connection>(impl);
}

}  // namespace

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
    if (impl_) impl_->shutdown();
}

core::Task<Event> Connection::next_event(std::chrono::milliseconds window) {
    auto& impl = *impl_;
    auto& events = *impl.events_;
    // Under a test's manual clock the toolkit's wait keeps the time; in real time a timer of our
    // own that the reader cuts short waits without allocating or handing off between threads.
    if (dynamic_cast<const core::ManualClock*>(core::current_clock().get()) != nullptr) {
        auto [status, event] = co_await impl_->events_->receive_for(window);
        switch (status) {
            case core::ReceiveStatus::Item: co_return std::move(*event);
            case core::ReceiveStatus::Closed: co_return Event{EventKind::End, {}, std::nullopt};
            case core::ReceiveStatus::TimedOut: break;
        }
        co_return Event{EventKind::TimedOut, {}, std::nullopt};
    }
    const auto deadline = std::chrono::steady_clock::now() + window;
    for (;;) {
        if (auto event = events.try_receive()) co_return std::move(*event);
        if (events.is_closed_and_empty()) co_return Event{EventKind::End, {}, std::nullopt};
        if (std::chrono::steady_clock::now() >= deadline) co_return Event{EventKind::TimedOut, {}, std::nullopt};
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        // The reader may cut the wait short only while it runs: the registration ends with the
        // wait, also when a cancellation ends it by an exception.
        struct Registration {
            Connection::Impl& impl;
            bool mine = false;
            ~Registration() {
                if (!mine) return;
                std::lock_guard l(impl.waiter_m_);
                impl.waiter_ = nullptr;
            }
        } registration{impl};
        {
            std::lock_guard l(impl.waiter_m_);
            registration.mine = impl.waiter_ == nullptr;
            if (registration.mine) impl.waiter_ = &timer;
        }
        if (!registration.mine) {  // another caller waits on this connection: the general wait
            auto [status, event] = co_await events.receive_for(deadline - std::chrono::steady_clock::now());
            if (status == core::ReceiveStatus::Item) co_return std::move(*event);
            continue;
        }
        // Named, capturing references only (g++ 12 destroys the captures of a temporary lambda
        // inside a co_await expression twice).
        auto initiation = [&impl, &events, &timer](auto handler) {
            std::lock_guard l(impl.waiter_m_);
            timer.async_wait(std::move(handler));
            // An event queued before the wait began would not cut it short.
            if (events.size() > 0 || events.is_closed()) timer.cancel();
        };
        (void)co_await asio::async_initiate<decltype(tuple_awaitable)&, void(error_code)>(initiation, tuple_awaitable);
    }
}

core::Channel<Event>& Connection::events() { return *impl_->events_; }

core::Task<core::Status> Connection::send_text(std::string text) {
    co_return co_await impl_->send(WriteKind::Text, std::move(text));
}
core::Task<core::Status> Connection::send_binary(std::string data) {
    co_return co_await impl_->send(WriteKind::Binary, std::move(data));
}
core::Task<core::Status> Connection::send_ping(std::string payload) {
    co_return co_await impl_->send(WriteKind::Ping, std::move(payload));
}
core::Task<core::Status> Connection::send_pong(std::string payload) {
    co_return co_await impl_->send(WriteKind::Pong, std::move(payload));
}
core::Task<core::Status> Connection::send_texts_within(std::vector<std::string> texts, std::chrono::milliseconds limit) {
    co_return co_await impl_->send_within(WriteKind::Text, std::move(texts), limit);
}
core::Task<core::Status> Connection::send_ping_within(std::string payload, std::chrono::milliseconds limit) {
    std::vector<std::string> items;
    items.push_back(std::move(payload));
    co_return co_await impl_->send_within(WriteKind::Ping, std::move(items), limit);
}
void Connection::close_now() { impl_->shutdown(); }
core::Task<core::Status> Connection::close() {
    std::string no_payload;
    co_return co_await impl_->send(WriteKind::Close, std::move(no_payload));
}

core::Task<core::Result<std::shared_ptr<Connection>>> connect(std::string url, ConnectOptions options) {
    auto target = parse_target(url);
    if (!target) co_return target.error();
    if (target->tls) co_return co_await open<TlsStream>(std::move(*target), std::move(options));
    co_return co_await open<PlainStream>(std::move(*target), std::move(options));
}

}  // namespace tamberg::net::websocket
