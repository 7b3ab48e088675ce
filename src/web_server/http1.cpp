// HTTP/1.x on Beast: requests of a connection are read and answered one after the other.
#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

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

// Writes the head and the body. The socket is non-blocking, so the first try is a plain gathered
// send: when it takes everything (small answers always do) there is no completion to post and no
// extra trip through the event loop. Whatever the socket cannot take at once goes out
// asynchronously.
core::Task<error_code> write_all(Connection& conn, std::string_view head, std::string_view body) {
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body)};
    error_code ec;
    std::size_t sent = conn.socket.write_some(buffers, ec);
    const std::size_t total = head.size() + body.size();
    if (!ec && sent == total) co_return ec;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    if (sent < head.size()) {
        buffers[0] += sent;
    } else {
        buffers[0] = {};
        buffers[1] += sent - head.size();
    }
    conn.expires_after(conn.idle_timeout);
    auto [aec, n] = co_await asio::async_write(conn.socket, buffers, token);
    co_return aec;
}

// Writes one answer; the body is a view, so embedded files go out without a copy. The head is
// what Beast writes for the same message: the status line with the standard reason phrase, then
// Content-Type, Content-Length and the Connection field that the version needs to say whether
// the connection stays.
core::Task<error_code> write_response(Connection& conn, unsigned status, unsigned version,
                                      std::string_view content_type, std::string_view body, bool keep_alive,
                                      bool head) {
    fmt::memory_buffer out;  // on the stack: no allocation for a head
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
    co_return co_await write_all(conn, {out.data(), out.size()}, head ? std::string_view() : body);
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
        RequestHead parser;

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
        const unsigned version = parser.version;
        const bool keep_alive = parser.keep_alive();
        const bool head = parser.is_head;
        Request request{std::move(parser.target)};

        if (!parser.is_done()) {
            if (parser.expects_continue) {
                conn->expires_after(conn->idle_timeout);
                if (co_await write_all(*conn, version == 10 ? "HTTP/1.0 100 Continue\r\n\r\n"
                                                            : "HTTP/1.1 100 Continue\r\n\r\n",
                                       {}))
                    break;
            }
            conn->expires_after(conn->idle_timeout);
            auto [rec, rn] = co_await http::async_read(conn->socket, buffer, parser, token);
            if (rec) break;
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
