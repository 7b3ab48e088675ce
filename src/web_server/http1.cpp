// HTTP/1.x on Beast: requests of a connection are read and answered one after the other.
//
// A connection is one coroutine on the runtime's own executor, not on a strand: it alone reads,
// writes and closes its socket, so a completion resumes it right on the thread that found the
// socket ready, with no strand queue on the way. The two things that reach a connection from
// outside, its time-out and its owner's cancellation, may run on another thread at the same
// time, so they never touch the socket object (see Connection::abort). A request that has to
// wait runs on a strand of its own (answer_later).
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/strand.hpp"
#include "core/task.hpp"
#include "web_server/protocols.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto token = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = 8192;
// The connection's buffer: a whole head and one read. Beast keeps a chunk-size line or a trailer
// in it until the line ends, so this bounds those lines too.
constexpr std::size_t max_buffer_bytes = max_request_header_bytes + read_chunk;
// A body this small goes out in the head's buffer: one plain send instead of a gathered one.
constexpr std::size_t inline_body_bytes = 256;

// The socket and its time-out. One timer per connection that looks at the deadline at least
// once per the shorter of the two bounds: every deadline the coroutine sets is now plus one of
// them, so it is never sooner than the timer's next look, and moving it is an atomic store.
// When the deadline has passed at a look, the connection is aborted.
struct Connection {
    Connection(tcp::socket s, ConnectionLimits limits)
        : socket(std::move(s)),
          fd(socket.native_handle()),
          idle_timeout(limits.idle_timeout),
          head_timeout(limits.request_head_timeout),
          look(std::min(idle_timeout, head_timeout)),
          timer(socket.get_executor()) {}

    void expires_at(Clock::time_point at) { deadline.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
    void expires_never() { expires_at(Clock::time_point::max()); }
    Clock::time_point expiry() const { return Clock::time_point(Clock::duration(deadline.load(std::memory_order_relaxed))); }

    // Ends the connection from any thread: shuts the descriptor down, which ends the pending
    // read or write (or the next one) with an error, and cancels the request that waits, if
    // one does; the coroutine then closes the socket. Under the lock and only before the
    // coroutine has finished, so a shutdown never reaches a descriptor that was closed (and
    // may be another connection's by now).
    void abort() {
        std::lock_guard lock(m);
        abort_locked();
    }
    void abort_locked() {
        if (finished || aborted) return;
        aborted = true;
        ::shutdown(fd, SHUT_RDWR);
        if (cancel_waiting) cancel_waiting();
    }
    bool was_aborted() {
        std::lock_guard lock(m);
        return aborted;
    }

    tcp::socket socket;  // the coroutine's alone
    const int fd;
    const Clock::duration idle_timeout;
    const Clock::duration head_timeout;
    const Clock::duration look;
    std::atomic<Clock::rep> deadline{Clock::time_point::max().time_since_epoch().count()};

    std::mutex m;
    asio::steady_timer timer;              // under m
    bool finished = false;                 // under m: the coroutine is done with the socket
    bool aborted = false;                  // under m
    std::function<void()> cancel_waiting;  // under m: cancels the request that waits
};

// Arms the timer for its next look; under the connection's lock.
void watch(const std::shared_ptr<Connection>& conn) {
    conn->timer.expires_at(std::min(conn->expiry(), Clock::now() + conn->look));
    conn->timer.async_wait([conn](const error_code& ec) {
        std::lock_guard lock(conn->m);
        if (ec || conn->finished || conn->aborted) return;
        if (conn->expiry() <= Clock::now()) return conn->abort_locked();
        watch(conn);
    });
}

// The coroutine's end however it ends: no look of the timer and no abort after it, then the
// socket is closed.
struct Finish {
    Connection& conn;
    ~Finish() {
        {
            std::lock_guard lock(conn.m);
            conn.finished = true;
            conn.timer.cancel();
        }
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
        conn.socket.close(ignored);
    }
};

// A request as far as the router and the connection need it: the method, the target, the
// version, whether the client keeps the connection and waits for a 100 Continue. Fields are
// looked at as they are parsed, never stored, and the body is dropped as it comes.
class RequestHead : public http::basic_parser<true> {
public:
    RequestHead() {
        header_limit(max_request_header_bytes);
        body_limit(boost::none);  // read and dropped, never kept
    }
    std::string target;
    unsigned version = 11;
    bool is_head = false;
    bool expects_continue = false;

private:
    void on_request_impl(http::verb method, beast::string_view, beast::string_view t, int v, error_code&) override {
        is_head = method == http::verb::head;
        target.assign(t.data(), t.size());
        version = v == 10 ? 10 : 11;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field name, beast::string_view, beast::string_view value, error_code&) override {
        if (name == http::field::expect) expects_continue = beast::iequals(value, "100-continue");
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

// Sends what the socket takes at once: it is non-blocking, so this is a plain send that never
// waits. True when everything went (small answers always do): the answer then costs no
// coroutine and no trip through the event loop. Otherwise `buffers` keeps what is left.
bool send_at_once(Connection& conn, std::array<asio::const_buffer, 2>& buffers, error_code& ec) {
    const std::size_t total = buffers[0].size() + buffers[1].size();
    const std::size_t sent =
        buffers[1].size() == 0 ? conn.socket.write_some(buffers[0], ec) : conn.socket.write_some(buffers, ec);
    if (!ec && sent == total) return true;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return true;
    ec = {};
    const std::size_t from_head = std::min(sent, buffers[0].size());
    buffers[0] += from_head;
    buffers[1] += sent - from_head;
    return false;
}

// The rest of what send_at_once could not send, as the socket takes it.
core::Task<error_code> write_rest(Connection& conn, std::array<asio::const_buffer, 2> buffers) {
    conn.expires_at(Clock::now() + conn.idle_timeout);
    auto [ec, n] = co_await asio::async_write(conn.socket, buffers, token);
    co_return ec;
}

// The whole of `buffers`; the request loop inlines this for its answers, so that an answer the
// socket takes at once costs no coroutine frame.
core::Task<error_code> write_all(Connection& conn, std::array<asio::const_buffer, 2> buffers) {
    error_code ec;
    if (send_at_once(conn, buffers, ec)) co_return ec;
    co_return co_await write_rest(conn, buffers);
}

// One answer in `out` and a view: the head as Beast writes it for the same message (the status
// line with the standard reason phrase, then Content-Type, Content-Length and the Connection
// field that the version needs to say whether the connection stays), then the body, none for a
// HEAD request. A small body is copied after the head; a large one stays a view, so embedded
// files go out without a copy.
std::array<asio::const_buffer, 2> answer(fmt::memory_buffer& out, unsigned status, unsigned version,
                                         std::string_view content_type, std::string_view body, bool keep_alive,
                                         bool head) {
    auto put = [&out](std::string_view text) { out.append(text.data(), text.data() + text.size()); };
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    put(fmt::format_int(status).c_str());
    put(" ");
    put({reason.data(), reason.size()});
    put("\r\n");
    if (!content_type.empty()) {
        put("Content-Type: ");
        put(content_type);
        put("\r\n");
    }
    put("Content-Length: ");
    put(fmt::format_int(body.size()).c_str());
    put("\r\n");
    if (version == 10 && keep_alive) put("Connection: keep-alive\r\n");
    if (version != 10 && !keep_alive) put("Connection: close\r\n");
    put("\r\n");
    if (head) body = {};
    if (body.size() <= inline_body_bytes) {
        put(body);
        body = {};
    }
    return {asio::buffer(out.data(), out.size()), asio::buffer(body)};
}

// A request that has to wait ("/apps", "/state" while its lock is held), on a strand of its own:
// the router may race operations with `||`, which a coroutine without a strand must not. The
// connection's abort cancels it there. Nothing when the connection was aborted.
core::Task<std::optional<Response>> answer_later(Connection& conn, const RequestHandler& handler, Request request) {
    const auto strand = core::new_strand(conn.socket.get_executor());
    auto signal = std::make_shared<asio::cancellation_signal>();
    {
        std::lock_guard lock(conn.m);
        if (conn.aborted) co_return std::nullopt;
        conn.cancel_waiting = [strand, signal] {
            asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
        };
    }
    struct Forget {
        Connection& conn;
        ~Forget() {
            std::lock_guard lock(conn.m);
            conn.cancel_waiting = nullptr;
        }
    } forget{conn};
    try {
        auto later = core::run_on(strand, handler.later(std::move(request)), signal->slot());  // named: g++ 12
        co_return co_await std::move(later);
    } catch (const boost::system::system_error& e) {
        if (e.code() != asio::error::operation_aborted || !conn.was_aborted()) throw;
    }
    co_return std::nullopt;
}

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The answer to a request that cannot be read, 0 for none (the peer is gone). A head, a
// chunk-size line or a trailer that outgrows its bound is answered as too large.
unsigned refusal_status(const error_code& ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return 431;
    return is_parse_error(ec) ? 400 : 0;
}

// Room for the next read, never past the buffer's maximum (where prepare() would throw): an
// empty buffer when the buffer is full.
beast::flat_buffer::mutable_buffers_type room(beast::flat_buffer& buffer) {
    return buffer.prepare(std::min(read_chunk, buffer.max_size() - buffer.size()));
}

// Says why a request is refused; the connection then closes.
core::Task<void> refuse(Connection& conn, error_code ec) {
    if (const unsigned status = refusal_status(ec)) {
        fmt::memory_buffer out;
        (void)co_await write_all(conn, answer(out, status, 11, {}, {}, false, false));
    }
}

// The request loop of one connection, on the runtime's own executor.
core::Task<void> serve(std::shared_ptr<Connection> conn, std::string preread, RequestHandler handler) {
    Finish finish{*conn};
    error_code nbec;
    conn->socket.non_blocking(true, nbec);  // reads and writes try at once; only a wait is async
    beast::flat_buffer buffer(max_buffer_bytes);
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));

    for (;;) {
        RequestHead parser;

        // Idle until the first bytes of the next request head; from there the whole head has a
        // bound of its own, which bytes trickling in do not renew. The socket is non-blocking:
        // the head is parsed from what has come, and only a head not all there yet waits for
        // more. A plain read is the wait: Asio tries it at once (between two requests of a client
        // that waits for each answer, that read finds nothing) and then waits for the socket to
        // become readable, with no change of the socket's epoll registration. The read at once
        // stays: the events are edge-triggered, so a wait alone would miss bytes whose edge the
        // event loop took while no wait was queued.
        error_code ec;
        if (buffer.size() == 0) {
            conn->expires_at(Clock::now() + conn->idle_timeout);
            auto [rec, n] = co_await conn->socket.async_read_some(room(buffer), token);
            if (rec) break;
            buffer.commit(n);
        }
        auto now = Clock::now();
        conn->expires_at(now + conn->head_timeout);
        for (;;) {
            http::read_header(conn->socket, buffer, parser, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) break;
            // A head over the limit fails in the parser before the buffer is full.
            if (buffer.size() == buffer.max_size()) {
                ec = http::error::buffer_overflow;
                break;
            }
            auto [rec, n] = co_await conn->socket.async_read_some(room(buffer), token);
            ec = rec;
            if (ec) break;  // a peer that closed mid-head is gone: nothing to answer
            buffer.commit(n);
        }
        if (ec) {
            co_await refuse(*conn, ec);
            break;
        }
        const unsigned version = parser.version;
        const bool keep_alive = parser.keep_alive();
        const bool head = parser.is_head;
        Request request{std::move(parser.target)};

        if (!parser.is_done()) {
            if (parser.expects_continue) {
                conn->expires_at(Clock::now() + conn->idle_timeout);
                std::string_view go_on = version == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
                if (co_await write_all(*conn, {asio::buffer(go_on), asio::const_buffer()})) break;
            }
            conn->expires_at(Clock::now() + conn->idle_timeout);
            // Beast fails the read with buffer_overflow once a framing line fills the buffer.
            auto [rec, rn] = co_await http::async_read(conn->socket, buffer, parser, token);
            if (rec) {
                co_await refuse(*conn, rec);
                break;
            }
            now = Clock::now();
        }

        // No time-out while the handler works: "/apps" waits on the engine, which has its own.
        conn->expires_never();
        auto response = handler.at_once(request);
        if (!response) {
            // Named, not a co_await inside a conditional: g++ 12 destroys such a temporary twice.
            std::optional<Response> later = co_await answer_later(*conn, handler, std::move(request));
            if (!later) break;
            response = std::move(later);
            now = Clock::now();
        }
        conn->expires_at(now + conn->idle_timeout);
        fmt::memory_buffer out;  // on the stack: no allocation for a head
        auto buffers = answer(out, response->status(), version, response->content_type(), response->body(),
                              keep_alive, head);
        error_code wec;
        if (!send_at_once(*conn, buffers, wec)) wec = co_await write_rest(*conn, buffers);
        if (wec || !keep_alive) break;
    }
}

}  // namespace

core::Task<void> serve_http1(asio::ip::tcp::socket socket, std::string preread, RequestHandler handler,
                             ConnectionLimits limits) {
    const auto runtime = core::inner_executor(socket.get_executor());
    auto conn = std::make_shared<Connection>(std::move(socket), limits);
    {
        std::lock_guard lock(conn->m);
        watch(conn);
    }
    // The caller's cancellation ends the connection as a time-out does. The loop itself has no
    // cancellation slot: a signal emitted from the caller's strand would run its handlers beside
    // the loop's steps.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    struct Forwarding {
        asio::cancellation_slot slot;
        ~Forwarding() {
            if (slot.is_connected()) slot.clear();
        }
    } forwarding{state.slot()};
    if (state.cancelled() != asio::cancellation_type::none) conn->abort();
    if (forwarding.slot.is_connected())
        forwarding.slot.assign([conn](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) conn->abort();
        });
    auto serving = asio::co_spawn(runtime, serve(conn, std::move(preread), std::move(handler)),
                                  asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await std::move(serving);
}

}  // namespace tamberg::web_server
