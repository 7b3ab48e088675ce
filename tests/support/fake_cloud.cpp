/*
 * Runs an HTTP(S) server on one io_context, driven by a single thread that the constructor starts
 * and the destructor stops. accept_loop spawns a coroutine for each connection, which does the TLS
 * handshake when a context is set and then serves requests in a loop. Each request is parsed,
 * recorded and matched to a route by route(), and the Reply it gets decides how the answer is
 * written. Routes, recordings and TLS counters are shared with the test's thread under m, and cv
 * wakes wait_for_requests each time a request is recorded.
 */
#include "support/fake_cloud.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "support/test_ca.hpp"

namespace tamberg::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first, so std::equal never reads past the end of b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
// as_tuple hands errors back as values, so a reset connection just ends its coroutine instead of
// throwing out of a detached task.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (iequals(k, name)) return v;
    return std::nullopt;
}

struct FakeCloud::Impl {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::shared_ptr<asio::ssl::context> tls;
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::vector<RecordedRequest> recorded;
    std::size_t handshakes = 0, resumptions = 0;
    std::atomic<std::uint64_t> endless_bytes = 0;

    // The handler is copied out and called after the lock is released, so a handler may itself
    // call on() or requests() without deadlocking on m.
    Reply route(const RecordedRequest& r) {
        Handler h;
        {
            std::lock_guard l(m);
            recorded.push_back(r);
            auto it = routes.find({r.method, r.path});
            if (it != routes.end()) h = it->second;
        }
        cv.notify_all();
        // An unrouted request gets 404 with an empty body and no Content-Type.
        if (!h) return Reply{404, "", {}, std::nullopt};
        return h(r);
    }

    // The head of `res` with chunked transfer coding, then 64 KiB chunks until a write fails.
    template <typename Stream>
    asio::awaitable<void> write_endless_body(Stream& stream, http::response<http::string_body>& res) {
        res.chunked(true);
        http::response_serializer<http::string_body> head(res);
        // Only the head is serialized; the body is then written by hand as chunks.
        auto [ec, n] = co_await http::async_write_header(stream, head, use_tuple);
        if (ec) co_return;
        // Each chunk is its size in hex (10000 is 0x10000), CRLF, that many bytes, CRLF; no last
        // chunk is ever sent, so the body never ends.
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        for (;;) {
            auto [wec, written] = co_await asio::async_write(stream, asio::buffer(chunk), use_tuple);
            // Bytes are added before the error check, so a partly written last chunk counts too.
            endless_bytes += written;
            if (wec) co_return;
        }
    }

    template <typename Stream>
    asio::awaitable<void> serve(Stream& stream) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Bodies over 64 MiB fail the read, which closes the connection without recording the
            // request.
            parser.body_limit(64 * 1024 * 1024);
            // buffer lives across parsers, so bytes of a next pipelined request read along with
            // this one are kept for it.
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec) co_return;
            auto& req = parser.get();
            RecordedRequest rec;
            rec.method = std::string(req.method_string());
            rec.target = std::string(req.target());
            // The path is cut at the first '?'; with no query, find gives npos and the whole
            // target is kept.
            rec.path = rec.target.substr(0, rec.target.find('?'));
            for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
            rec.body = req.body();
            Reply reply = route(rec);
            if (reply.delay.count() > 0) {
                // The delay comes after the request was recorded, so wait_for_requests already
                // sees it while the answer is held back.
                asio::steady_timer t(io, reply.delay);
                co_await t.async_wait(use_tuple);
            }
            if (reply.never_answer) {
                // The 24-hour timer only ends early when the destructor stops the loop; the
                // connection stays open and silent until then.
                asio::steady_timer t(io, std::chrono::hours(24));
                co_await t.async_wait(use_tuple);
                co_return;
            }
            if (reply.raw) {
                // After the raw bytes the coroutine returns, which ends the connection without any
                // HTTP framing.
                co_await asio::async_write(stream, asio::buffer(*reply.raw), use_tuple);
                co_return;
            }
            http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            // A Content-Type given in headers wins over content_type.
            if (reply.content_type && !res.count(http::field::content_type))
                res.set(http::field::content_type, *reply.content_type);
            if (reply.endless_body) {
                co_await write_endless_body(stream, res);
                co_return;
            }
            res.keep_alive(req.keep_alive());
            // For HEAD, Content-Length states the size of the body a GET would get, and no body is
            // sent.
            if (req.method() == http::verb::head) {
                res.content_length(reply.body.size());
            } else {
                res.body() = reply.body;
                res.prepare_payload();
            }
            auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
            // The connection ends after this answer on a write error or when the client did not
            // ask for keep-alive; otherwise the next request is read.
            if (wec || !req.keep_alive()) co_return;
        }
    }

    asio::awaitable<void> connection(tcp::socket socket) {
        if (tls) {
            asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
            auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (ec) co_return;
            {
                std::lock_guard l(m);
                ++handshakes;
                // A resumed handshake counts in both totals, so resumptions never exceeds
                // handshakes.
                if (SSL_session_reused(stream.native_handle())) ++resumptions;
            }
            co_await serve(stream);
            // Any error from the TLS shutdown is ignored, since the connection is ending anyway.
            co_await stream.async_shutdown(use_tuple);
        } else {
            co_await serve(socket);
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
            if (ec) co_return;
            asio::co_spawn(io, connection(std::move(socket)), asio::detached);
        }
    }
};

FakeCloud::FakeCloud() : FakeCloud(Options{}) {}

FakeCloud::FakeCloud(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    if (options.tls) impl_->tls = options.tls_context ? options.tls_context : TestCa::instance().server_context();
    // The server listens on loopback only; port 0 lets the system choose, and port() reads the
    // chosen port back.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options.port);
    impl_->acceptor.open(ep.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(ep);
    impl_->acceptor.listen();
    // The accept loop is queued before the thread starts, so run() has work and does not return at
    // once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeCloud::~FakeCloud() {
    // stop() makes run() return with pending coroutines such as silent never_answer ones left
    // undone; join waits for the thread before Impl is destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeCloud::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCloud::base_url() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

void FakeCloud::on(std::string method, std::string path, Reply reply) {
    // The reply is copied into the handler, so each request on this route gets the same answer.
    on(std::move(method), std::move(path), Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakeCloud::on(std::string method, std::string path, Handler handler) {
    std::lock_guard l(impl_->m);
    impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeCloud::requests() const {
    std::lock_guard l(impl_->m);
    return impl_->recorded;
}

bool FakeCloud::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->m);
    // The predicate is checked under the lock, so it returns true at once if n requests were
    // already recorded.
    return impl_->cv.wait_for(l, timeout, [&] { return impl_->recorded.size() >= n; });
}

std::uint64_t FakeCloud::endless_body_bytes() const { return impl_->endless_bytes.load(); }

std::size_t FakeCloud::tls_handshakes() const {
    std::lock_guard l(impl_->m);
    return impl_->handshakes;
}

std::size_t FakeCloud::tls_resumptions() const {
    std::lock_guard l(impl_->m);
    return impl_->resumptions;
}

void FakeCloud::clear_requests() {
    std::lock_guard l(impl_->m);
    impl_->recorded.clear();
}

}  // namespace tamberg::testing
