// HTTP/1.x on Beast: requests of a connection are read and answered one after the other.
#include <algorithm>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

// The socket and its time-out. One timer per connection that is re-armed only when it fires:
// moving the deadline is a plain store, where a timer per operation cost two timerfd updates per
// request. When the deadline passes with an operation under way, the socket is closed, which
// ends that operation with an error, as a time-out of the stream did.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    void expires_after(Clock::duration d) { deadline = Clock::now() + d; }
    void expires_never() { deadline = Clock::time_point::max(); }

    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    Clock::time_point armed_at = Clock::time_point::max();  // when the timer fires next
    Clock::duration idle_timeout = connection_idle_timeout;
    Clock::duration head_timeout = request_head_timeout;
    bool finished = false;
};

void watch(std::shared_ptr<Connection> conn) {
    // The timer looks at least once per request-head bound, so that the deadline a new request
    // head sets (now + that bound) is never sooner than its next look and never needs a re-arm.
    const auto at = std::min(conn->deadline, Clock::now() + conn->head_timeout);
    conn->armed_at = at;
    conn->timer.expires_at(at);
    conn->timer.async_wait([conn](const error_code& ec) mutable {
        if (ec || conn->finished) return;  // aborted: a sooner deadline re-armed the timer
        if (conn->deadline <= Clock::now()) {
            error_code ignored;
            conn->socket.close(ignored);
            return;
        }
        watch(std::move(conn));
    });
}

// A deadline; one sooner than the timer's next look re-arms it (later ones are plain stores).
void expires_by(const std::shared_ptr<Connection>& conn, Clock::time_point at) {
    conn->deadline = at;
    if (at < conn->armed_at) watch(conn);
}

// Writes one message. The socket is non-blocking, so the first try is a plain send: when it takes
// everything (small answers always do) there is no completion to post and no extra trip through
// the event loop. Whatever the socket cannot take at once goes out asynchronously.
template <class Message>
core::Task<error_code> write_message(Connection& conn, Message& msg) {
    http::serializer<Message::is_request::value, typename Message::body_type, typename Message::fields_type> sr{msg};
    error_code ec;
    while (!ec && !sr.is_done()) http::write_some(conn.socket, sr, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        conn.expires_after(conn.idle_timeout);
        auto [aec, n] = co_await http::async_write(conn.socket, sr, token);
        ec = aec;
    }
    co_return ec;
}

// Writes one answer; the body is a view, so embedded files go out without a copy.
core::Task<error_code> write_response(Connection& conn, unsigned status, unsigned version,
                                      std::string_view content_type, std::string_view body, bool keep_alive,
                                      bool head) {
    http::response<http::span_body<const char>> res{static_cast<http::status>(status), version};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.content_length(body.size());
    if (!head) res.body() = {body.data(), body.size()};
    res.keep_alive(keep_alive);
    co_return co_await write_message(conn, res);
}

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

core::Task<void> serve_http1(asio::ip::tcp::socket socket, std::string preread, RequestHandler handler,
                             ConnectionLimits limits) {
    auto conn = std::make_shared<Connection>(std::move(socket));
    conn->idle_timeout = limits.idle_timeout;
    conn->head_timeout = limits.request_head_timeout;
    error_code nbec;
    conn->socket.non_blocking(true, nbec);  // reads and writes try at once; only a wait is async
    watch(conn);
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));

    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(max_request_header_bytes);
        parser.body_limit(boost::none);  // the body is read and dropped, never kept

        // Idle until the first bytes of the next request head; from there the whole head has a
        // bound of its own, which bytes trickling in do not renew. The socket is non-blocking:
        // the head is parsed from what has come, and only a head not all there yet waits for
        // more. A plain read is the wait: Asio then tries no read before the socket is readable,
        // so a request costs one read and no change of the socket's epoll registration.
        error_code ec;
        if (buffer.size() == 0) {
            conn->expires_after(conn->idle_timeout);
            auto [rec, n] = co_await conn->socket.async_read_some(buffer.prepare(read_chunk), token);
            if (rec) break;
            buffer.commit(n);
        }
        expires_by(conn, Clock::now() + limits.request_head_timeout);
        for (;;) {
            http::read_header(conn->socket, buffer, parser, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) break;
            // A head over the limit fails in the parser, so the buffer stays bounded.
            auto [rec, n] = co_await conn->socket.async_read_some(buffer.prepare(read_chunk), token);
            ec = rec;
            if (ec) break;  // a peer that closed mid-head is gone: nothing to answer
            buffer.commit(n);
        }
        if (ec) {
            if (ec == http::error::header_limit)
                (void)co_await write_response(*conn, 431, 11, {}, {}, false, false);
            else if (is_parse_error(ec))
                (void)co_await write_response(*conn, 400, 11, {}, {}, false, false);
            break;
        }
        auto& req = parser.get();
        const unsigned version = req.version() == 10 ? 10 : 11;
        const bool keep_alive = req.keep_alive();
        const bool head = req.method() == http::verb::head;
        Request request{std::string(req.target())};

        if (!parser.is_done()) {
            if (beast::iequals(req[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, version};
                conn->expires_after(conn->idle_timeout);
                if (co_await write_message(*conn, cont)) break;
            }
            char scratch[8192];
            error_code bec;
            while (!parser.is_done()) {
                req.body().data = scratch;
                req.body().size = sizeof scratch;
                conn->expires_after(conn->idle_timeout);
                auto [rec, rn] = co_await http::async_read(conn->socket, buffer, parser, token);
                if (rec == http::error::need_buffer) continue;
                if (rec) {
                    bec = rec;
                    break;
                }
            }
            if (bec) break;
        }

        // No time-out while the handler works: "/apps" waits on the engine, which has its own.
        conn->expires_never();
        auto response = handler.at_once(request);
        if (!response) {
            // Named, not a co_await inside a conditional: g++ 12 destroys such a temporary twice.
            Response later = co_await handler.later(std::move(request));
            response = std::move(later);
        }
        conn->expires_after(conn->idle_timeout);
        auto wec = co_await write_response(*conn, response->status(), version, response->content_type(),
                                           response->body(), keep_alive, head);
        if (wec || !keep_alive) break;
    }
    conn->finished = true;
    conn->timer.cancel();
    error_code ignored;
    conn->socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    conn->socket.close(ignored);
}

}  // namespace tamberg::web_server
