// The connection's stream-independent part and the URL handling. Beast's code for the two streams
// is in websocket_plain.cpp and websocket_tls.cpp (each slow to compile); everything that includes
// websocket.hpp is not.
#include "net/websocket/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "core/task.hpp"
#include "net/websocket/connection_impl.hpp"

namespace tamberg::net::websocket {

namespace asio = boost::asio;
using boost::system::error_code;
using detail::Target;
using detail::WriteKind;

namespace {

constexpr std::size_t event_queue_capacity = 256;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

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

}  // namespace

Connection::Impl::Impl(Strand strand)
    : strand_(std::move(strand)), events_(core::Channel<Event>::create(event_queue_capacity)) {}

Connection::Impl::~Impl() = default;

core::Task<core::Status> Connection::Impl::send(WriteKind kind, std::string data) {
    auto self = shared_from_this();
    // Beast allows one write at a time; the lock keeps callers in order.
    auto guard = co_await write_lock_.lock();
    auto writing = self->write(kind, std::move(data));
    auto ec = co_await core::run_on(strand_, std::move(writing));
    if (ec) co_return core::Error(ec.message());
    co_return core::Unit{};
}

core::Task<core::Status> Connection::Impl::send_within(WriteKind kind, std::vector<std::string> items,
                                                       std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    auto guard = co_await write_lock_.lock();
    // The caller's cancellation reaches the watcher's timer (never the write itself).
    auto watching = self->watch_writes(kind, std::move(items), limit);
    co_return co_await core::run_on(strand_, std::move(watching));
}

core::Task<std::optional<core::Status>> Connection::Impl::send_within_unless_busy(WriteKind kind, std::string item,
                                                                                  std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    auto guard = write_lock_.try_lock();
    if (!guard) co_return std::nullopt;
    auto looking = [](std::shared_ptr<Impl> self) -> core::Task<bool> { co_return self->delivering(); }(self);
    if (co_await core::run_on(strand_, std::move(looking))) co_return std::nullopt;
    std::vector<std::string> items;
    items.push_back(std::move(item));
    auto watching = self->watch_writes(kind, std::move(items), limit);
    co_return co_await core::run_on(strand_, std::move(watching));
}

bool Connection::Impl::delivering() {
    const auto queued = queued_bytes();
    const bool moved = queued > 0 && (queued < queued_at_last_look_ || frames_written_ != frames_at_last_look_);
    queued_at_last_look_ = queued;
    frames_at_last_look_ = frames_written_;
    return moved;
}

void Connection::Impl::shutdown() {
    asio::post(strand_, [self = shared_from_this()] { self->close_now(); });
}

struct Connection::Impl::WriteProgress {
    WriteProgress(const Strand& strand, std::chrono::milliseconds limit) : timer(strand), limit(limit) {}
    asio::steady_timer timer;  // due when the frame in progress has taken `limit`
    std::chrono::milliseconds limit;
    std::size_t queued = 0;    // what the kernel held for the peer at the last sign of progress
    bool stop = false;  // write nothing after the frame in progress
    bool done = false;
    error_code ec;
};

// The writes themselves: never cancelled, they end when done, when told to stop (after the frame
// in progress) or when the socket is closed.
core::Task<void> Connection::Impl::write_all(std::shared_ptr<Impl> self, std::shared_ptr<WriteProgress> progress,
                                             WriteKind kind, std::vector<std::string> items) {
    for (auto& item : items) {
        if (progress->stop) break;
        auto ec = co_await self->write(kind, std::move(item));
        if (ec) {
            progress->ec = ec;
            break;
        }
        // A whole frame went: the next one has the full bound again (the watcher waits anew).
        progress->timer.expires_after(progress->limit);
        progress->queued = self->queued_bytes();
        // Data only: a Ping into a stalled connection is no sign that it moves.
        if (kind == WriteKind::Text || kind == WriteKind::Binary) ++self->frames_written_;
    }
    progress->done = true;
    progress->timer.cancel();
}

core::Task<core::Status> Connection::Impl::watch_writes(WriteKind kind, std::vector<std::string> items,
                                                        std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto progress = std::make_shared<WriteProgress>(strand_, limit);
    progress->queued = queued_bytes();
    // The bound is on progress, not on the whole call: each frame must be written within it, so a
    // slow peer is written at its own speed while a stalled one frees the connection in time.
    progress->timer.expires_after(limit);
    // On the stream's own strand: one stream is written and read one step at a time.
    core::spawn_task_on(strand_, "websocket writer", write_all(self, progress, kind, std::move(items)), core::TaskEnd::Expected);
    bool cancelled = false;
    for (;;) {
        (void)co_await progress->timer.async_wait(tuple_awaitable);
        if (progress->done) break;
        if (!cancelled && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            // A frame cut part way would leave nothing else to do but close the connection: the
            // frame in progress is finished, within the same bound, and nothing after it is written.
            cancelled = true;
            progress->stop = true;
        }
        if (progress->timer.expiry() > std::chrono::steady_clock::now()) continue;
        // The kernel takes a blocked write's next bytes only once a good part of its buffer has
        // gone, which on a slow link can take longer than the bound: bytes the peer took below
        // the stream are progress as well.
        if (const auto queued = queued_bytes(); queued < progress->queued) {
            progress->queued = queued;
            progress->timer.expires_after(progress->limit);
            continue;
        }
        close_now();
        co_return core::make_error("the write did not end within {} ms; the connection is closed", limit.count());
    }
    if (progress->ec) co_return core::Error(progress->ec.message());
    if (cancelled) co_return core::Error("the send was cancelled; the frames after the one in progress were not written");
    co_return core::Unit{};
}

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

core::Task<void> Connection::wait_event() {
    Readiness ready = readiness();
    auto enlist = [&ready](core::detail::WaiterPtr w) { ready.observe(w); };
    // Nothing was taken on the wake, so a cancel after it has nothing to give back.
    if (!co_await core::detail::wait_on(enlist)) core::detail::throw_aborted();
}

std::optional<Event> Connection::try_next_event() {
    auto& events = *impl_->events_;
    if (auto event = events.try_receive()) return event;
    if (events.is_closed_and_empty()) return Event{EventKind::End, {}, std::nullopt};
    return std::nullopt;
}

Readiness Connection::readiness() const { return Readiness(impl_->events_); }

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
core::Task<std::optional<core::Status>> Connection::send_ping_unless_busy(std::string payload,
                                                                        std::chrono::milliseconds limit) {
    co_return co_await impl_->send_within_unless_busy(WriteKind::Ping, std::move(payload), limit);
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
    if (target->tls) co_return co_await detail::open_tls(std::move(*target), std::move(options));
    co_return co_await detail::open_plain(std::move(*target), std::move(options));
}

}  // namespace tamberg::net::websocket
