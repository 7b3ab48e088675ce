/*
 * Runs one HTTP/1.1 request against the engine's Unix socket with Beast and hands the answer back
 * in pieces. open() connects, writes the request and parses the response head in that order, and
 * only then wraps the hidden Impl in an EngineExchange. Impl keeps the stream, read buffer and
 * parser together because later body reads continue with the same parser state. next_piece() pulls
 * body bytes through a fixed scratch array, and read_rest() joins those pieces into one string.
 */
#include "net/docker/engine_transport.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "core/log.hpp"

namespace tamberg::net::docker {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using Stream = beast::basic_stream<local, asio::any_io_executor, beast::unlimited_rate_policy>;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A timeout always reads "Timeout error" without the step's name; any other failure reads as the
// step followed by the system's text.
core::Error transport_error(std::string_view what, const beast::error_code& ec) {
    if (ec == beast::error::timeout) return core::Error("Timeout error");
    return core::Error(fmt::format("{}: {}", what, ec.message()));
}

// A method Beast does not recognise, or an empty one, is sent as GET.
http::verb verb_of(const std::string& method) {
    auto v = http::string_to_verb(method);
    return v == http::verb::unknown ? http::verb::get : v;
}

}  // namespace

struct EngineExchange::Impl {
    explicit Impl(asio::any_io_executor ex) : stream(std::move(ex)) {}
    Stream stream;
    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    EngineHead head;
    // Set once the parser has the whole body or a read has failed; from then on next_piece()
    // returns the end without reading.
    bool done = false;
    // Every body read lands here first, so a piece is at most 16384 bytes.
    std::array<char, 16 * 1024> scratch{};
};

EngineExchange::EngineExchange(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EngineExchange::~EngineExchange() = default;

const EngineHead& EngineExchange::head() const { return impl_->head; }

core::Task<core::Result<std::unique_ptr<EngineExchange>>> EngineExchange::open(asio::any_io_executor executor,
                                                                              std::string socket_path,
                                                                              EngineRequest request,
                                                                              std::chrono::milliseconds timeout) {
    auto impl = std::make_unique<Impl>(std::move(executor));
    auto& s = impl->stream;
    // One deadline spans connect, write and head read together, and keeps running into the body
    // reads.
    s.expires_after(timeout);
    core::log::debug(log_target, "{} {} on {}", request.method, request.target, socket_path);

    const local::endpoint endpoint(socket_path);
    auto [cec] = co_await s.async_connect(endpoint, tuple_awaitable);
    if (cec) co_return transport_error("error trying to connect", cec);

    http::request<http::string_body> req{verb_of(request.method), request.target, 11};
    req.set(http::field::host, "docker");
    req.set(http::field::user_agent, "varnoke-agent");
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.json_body) {
        req.set(http::field::content_type, "application/json");
        req.body() = std::move(*request.json_body);
    }
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(s, req, tuple_awaitable);
    if (wec) co_return transport_error("error sending request", wec);

    // Bodies are bounded by their readers: read_rest for whole bodies, nothing for streams.
    impl->parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, impl->buffer, impl->parser, tuple_awaitable);
    if (hec) co_return transport_error("error reading the response head", hec);
    const auto& msg = impl->parser.get();
    impl->head.status = static_cast<std::uint16_t>(msg.result_int());
    impl->head.content_type = std::string(msg[http::field::content_type]);
    // An answer without a body, such as a 204 or Content-Length 0, is complete after its head, so
    // the first next_piece() returns the end without reading.
    impl->done = impl->parser.is_done();
    co_return std::unique_ptr<EngineExchange>(new EngineExchange(std::move(impl)));
}

core::Task<core::Result<std::optional<std::string>>> EngineExchange::next_piece() {
    auto& p = impl_->parser;
    while (!impl_->done) {
        // Each round offers the parser the whole scratch array, and the parser lowers body().size
        // by what it writes.
        p.get().body().data = impl_->scratch.data();
        p.get().body().size = impl_->scratch.size();
        auto [ec, n] = co_await http::async_read_some(impl_->stream, impl_->buffer, p, tuple_awaitable);
        // need_buffer only means the scratch array is full; its bytes are delivered, and the next
        // round offers a fresh one.
        if (ec == http::error::need_buffer) ec = {};
        // For example, with 16384 bytes offered and 10000 left unused, 6384 bytes arrived.
        const std::size_t got = impl_->scratch.size() - p.get().body().size;
        if (ec) {
            impl_->done = true;
            co_return transport_error("error reading a body from connection", ec);
        }
        if (p.is_done()) impl_->done = true;
        // A round may parse only framing, such as a chunk header, and yield no bytes; the loop
        // then reads again rather than return an empty piece.
        if (got > 0) co_return std::optional<std::string>(std::string(impl_->scratch.data(), got));
    }
    co_return std::optional<std::string>();
}

core::Task<core::Result<std::string>> EngineExchange::read_rest() {
    std::string body;
    for (;;) {
        auto piece = co_await next_piece();
        if (!piece) co_return std::move(piece).error();
        if (!*piece) co_return body;
        // The check comes before appending: with 64 MiB minus 100 bytes held, a 200-byte piece
        // fails the call.
        if (body.size() + (*piece)->size() > max_engine_body)
            co_return core::Error(fmt::format("response body exceeds {} bytes", max_engine_body));
        body += **piece;
    }
}

void EngineExchange::stop_deadline() { impl_->stream.expires_never(); }

void EngineExchange::expires_after(std::chrono::milliseconds limit) { impl_->stream.expires_after(limit); }

void EngineExchange::close() {
    // Setting done first makes later next_piece() calls return the end without touching the closed
    // stream.
    impl_->done = true;
    impl_->stream.close();
}

}  // namespace tamberg::net::docker
