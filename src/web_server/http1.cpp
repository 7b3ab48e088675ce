// HTTP/1.x on Beast: requests of a connection are read and answered one after the other.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web_server/protocols.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

constexpr auto token = asio::as_tuple(asio::use_awaitable);

// Writes one answer; the body is a view, so embedded files go out without a copy.
core::Task<error_code> write_response(beast::tcp_stream& stream, unsigned status, unsigned version,
                                      std::string_view content_type, std::string_view body, bool keep_alive,
                                      bool head) {
    http::response<http::span_body<const char>> res{static_cast<http::status>(status), version};
    if (!content_type.empty()) res.set(http::field::content_type, content_type);
    res.content_length(body.size());
    if (!head) res.body() = {body.data(), body.size()};
    res.keep_alive(keep_alive);
    stream.expires_after(connection_idle_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, token);
    co_return ec;
}

bool is_parse_error(const error_code& ec) {
    if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

core::Task<void> serve_http1(asio::ip::tcp::socket socket, std::string preread, RequestHandler handler) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(preread.size()), asio::buffer(preread)));

    for (;;) {
        http::request_parser<http::buffer_body> parser;
        parser.header_limit(max_request_header_bytes);
        parser.body_limit(boost::none);  // the body is read and dropped, never kept

        stream.expires_after(connection_idle_timeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, token);
        if (ec) {
            if (ec == http::error::header_limit)
                (void)co_await write_response(stream, 431, 11, {}, {}, false, false);
            else if (is_parse_error(ec))
                (void)co_await write_response(stream, 400, 11, {}, {}, false, false);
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
                stream.expires_after(connection_idle_timeout);
                auto [cec, cn] = co_await http::async_write(stream, cont, token);
                if (cec) break;
            }
            char scratch[8192];
            error_code bec;
            while (!parser.is_done()) {
                req.body().data = scratch;
                req.body().size = sizeof scratch;
                stream.expires_after(connection_idle_timeout);
                auto [rec, rn] = co_await http::async_read(stream, buffer, parser, token);
                if (rec == http::error::need_buffer) continue;
                if (rec) {
                    bec = rec;
                    break;
                }
            }
            if (bec) break;
        }

        // No time-out while the handler works: "/apps" waits on the engine, which has its own.
        stream.expires_never();
        Response response = co_await handler(std::move(request));
        auto wec = co_await write_response(stream, response.status(), version, response.content_type(),
                                           response.body(), keep_alive, head);
        if (wec || !keep_alive) break;
    }
    error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    stream.close();
}

}  // namespace tamberg::web_server
