/*
 * Serves HTTP/1.1 on a Unix socket from one background thread that runs an io_context. The accept
 * loop spawns one serve coroutine per connection. Each serve reads one request, records it, asks
 * answer_for for the matching route's answer, then writes that answer in the form its flags choose
 * and closes. The routes, the records and the open-connection count live in Impl behind one mutex,
 * and a condition variable wakes wait_open_connections whenever that count changes. stop() closes
 * the acceptor on the io thread and unlinks the socket, and the destructor also ends the loop,
 * joins the thread and removes the temporary directory.
 */
#include "support/fake_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

namespace tamberg::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
// Every awaited operation yields its error code as a value instead of throwing, so each step
// checks it and returns quietly when the client has gone.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// Stored names are already lower case (serve folds them), so only the asked name is folded. The
// linear scan returns the first match, so a repeated header yields its earliest value.
std::optional<std::string> EngineRequestRecord::header(std::string_view name) const {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [n, v] : headers)
        if (n == lower) return v;
    return std::nullopt;
}

// Only Content-Type is set here; serve adds Content-Length from the body size.
FakeEngineAnswer FakeEngineAnswer::json(std::uint16_t status, std::string body) {
    FakeEngineAnswer a;
    a.status = status;
    a.headers = {{"Content-Type", "application/json"}};
    a.body = std::move(body);
    return a;
}

// No headers and no body, but serve still sends "Content-Length: 0", so the client sees a
// complete, empty reply.
FakeEngineAnswer FakeEngineAnswer::empty(std::uint16_t status) {
    FakeEngineAnswer a;
    a.status = status;
    return a;
}

// Building a JSON object and serializing it escapes quotes or control characters in the message,
// which pasting the text into a string would not.
FakeEngineAnswer FakeEngineAnswer::error(std::uint16_t status, std::string_view message) {
    boost::json::object o;
    o["message"] = message;
    return json(status, boost::json::serialize(o));
}

// The status keeps its default of 200. A non-empty chunks list is what makes serve switch to
// chunked transfer, and the plain body is then ignored.
FakeEngineAnswer FakeEngineAnswer::stream(std::string content_type,
                                          std::vector<std::pair<std::chrono::milliseconds, std::string>> chunks,
                                          bool end) {
    FakeEngineAnswer a;
    a.headers = {{"Content-Type", std::move(content_type)}};
    a.chunks = std::move(chunks);
    a.end_chunks = end;
    return a;
}

// Builds an 8-byte header: the stream number in byte 0, bytes 1 to 3 zero, and the payload length
// big-endian in bytes 4 to 7, followed by the payload. Example: frame(1, "hi") gives 01 00 00 00
// 00 00 00 02 then "hi".
std::string FakeEngine::frame(int stream, std::string_view payload) {
    std::string f(8, '\0');
    f[0] = static_cast<char>(stream);
    const auto n = static_cast<std::uint32_t>(payload.size());
    f[4] = static_cast<char>((n >> 24) & 0xff);
    f[5] = static_cast<char>((n >> 16) & 0xff);
    f[6] = static_cast<char>((n >> 8) & 0xff);
    f[7] = static_cast<char>(n & 0xff);
    f.append(payload);
    return f;
}

namespace {

// Falls back to "Unknown" when the library gives no reason phrase, so the status line always keeps
// its three parts.
std::string reason_of(std::uint16_t status) {
    auto r = http::obsolete_reason(static_cast<http::status>(status));
    return r.empty() ? "Unknown" : std::string(r);
}

}  // namespace

// State shared by the io thread and the test thread. Sockets and the acceptor are touched only on
// the io thread; everything below the mutex is guarded by it.
struct FakeEngine::Impl {
    struct Route {
        std::string method;
        std::string prefix;
        Handler handler;
    };

    std::string dir;
    std::string socket_path;
    asio::io_context io;
    std::optional<local::acceptor> acceptor;
    std::thread thread;

    // Guards routes, records, open and stopped. The condition variable is signalled on every
    // change of open.
    mutable std::mutex m;
    mutable std::condition_variable cv;
    std::vector<Route> routes;
    std::vector<EngineRequestRecord> records;
    std::size_t open = 0;
    bool stopped = false;

    // Notifies so that any wait_open_connections caller re-evaluates its predicate.
    void connection_opened() {
        std::lock_guard l(m);
        ++open;
        cv.notify_all();
    }
    void connection_closed() {
        std::lock_guard l(m);
        --open;
        cv.notify_all();
    }

    // Records the request before routing, so even an unmatched request (answered 404) shows up in
    // requests(). The handler is copied out and called after the lock is released, so a handler
    // may itself call route() or requests() without deadlocking on the mutex. Routes are scanned
    // newest first, so the latest matching route wins.
    FakeEngineAnswer answer_for(const EngineRequestRecord& r) {
        Handler h;
        {
            std::lock_guard l(m);
            records.push_back(r);
            for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
                if (it->method == r.method && r.path.compare(0, it->prefix.size(), it->prefix) == 0) {
                    h = it->handler;
                    break;
                }
            }
        }
        if (!h) return FakeEngineAnswer::error(404, "page not found");
        return h(r);
    }

    // A zero or negative delay skips the timer entirely. A timer error, for example when the loop
    // stops, simply ends the pause.
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        if (d.count() <= 0) co_return;
        asio::steady_timer t(co_await asio::this_coro::executor, d);
        co_await t.async_wait(tuple_awaitable);
    }

    // Waits until the client closes its side (or the engine stops).
    static asio::awaitable<void> until_peer_closes(local::socket& s) {
        // Reads and discards bytes; EOF or any other error (including the socket closing when the
        // loop stops) ends the wait.
        char buf[256];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), tuple_awaitable);
            if (ec) co_return;
        }
    }

    // The Closer guard decrements the open count on every exit path, including each early
    // co_return and the coroutine being destroyed.
    asio::awaitable<void> serve(local::socket s) {
        connection_opened();
        struct Closer {
            Impl* self;
            ~Closer() { self->connection_closed(); }
        } closer{this};

        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // Raises the parser's default body limit to 256 MiB, so large uploads in tests are not
        // rejected.
        parser.body_limit(256 * 1024 * 1024);
        // If the request cannot be read, nothing is recorded and nothing is written.
        auto [rec, rn] = co_await http::async_read(s, buffer, parser, tuple_awaitable);
        if (rec) co_return;
        const auto& req = parser.get();
        EngineRequestRecord r;
        r.method = std::string(req.method_string());
        r.target = std::string(req.target());
        // Splits the target at the first "?". Example: "/v/x?all=true" gives path "/v/x" and query
        // "all=true"; with no "?" the query is empty.
        auto q = r.target.find('?');
        r.path = r.target.substr(0, q);
        r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
        for (const auto& f : req) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            r.headers.emplace_back(std::move(name), std::string(f.value()));
        }
        r.body = req.body();

        // The answer is chosen before the delay, so the request is already recorded while the
        // reply is still being held back.
        FakeEngineAnswer a = answer_for(r);
        co_await pause(a.delay);
        if (a.never_answer) {
            co_await until_peer_closes(s);
            co_return;
        }
        // Raw bytes replace the whole response, with no status line and no added headers.
        if (a.raw) {
            co_await asio::async_write(s, asio::buffer(*a.raw), tuple_awaitable);
            co_return;
        }
        std::string head = fmt::format("HTTP/1.1 {} {}\r\n", a.status, reason_of(a.status));
        for (const auto& [n, v] : a.headers) head += fmt::format("{}: {}\r\n", n, v);
        head += "Server: fake-engine\r\n";
        // The body is chunked exactly when the chunks list is non-empty; otherwise the fixed body
        // goes out with an exact Content-Length.
        const bool chunked = !a.chunks.empty();
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += fmt::format("Content-Length: {}\r\n", a.body.size());
        head += "Connection: close\r\n\r\n";
        auto [hec, hn] = co_await asio::async_write(s, asio::buffer(head), tuple_awaitable);
        if (hec) co_return;
        if (!chunked) {
            std::string_view body = a.body;
            // Content-Length still announces the full size while only half is written. Example: a
            // 10-byte body is announced as 10, 5 bytes are sent, and then the socket closes when
            // serve returns.
            if (a.close_mid_body) body = body.substr(0, body.size() / 2);
            co_await asio::async_write(s, asio::buffer(body.data(), body.size()), tuple_awaitable);
            co_return;
        }
        for (const auto& [d, piece] : a.chunks) {
            co_await pause(d);
            // The size is written in hex. Example: a 26-byte piece is sent as "1a\r\n" followed by
            // the piece and "\r\n".
            std::string c = fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
            if (piece.empty()) continue;  // a zero-size chunk would end the body
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(c), tuple_awaitable);
            if (ec) co_return;
        }
        // With chunks, close_mid_body sends every piece but no terminating chunk, then closes.
        if (a.close_mid_body) co_return;
        // Leaves the stream open with no terminator until the client hangs up, like a followed
        // log.
        if (!a.end_chunks) {
            co_await until_peer_closes(s);
            co_return;
        }
        // The zero-size chunk followed by an empty trailer ends the chunked body.
        static constexpr std::string_view last = "0\r\n\r\n";
        co_await asio::async_write(s, asio::buffer(last.data(), last.size()), tuple_awaitable);
    }

    // Ends when stop() closes the acceptor. Each connection gets its own socket and its own
    // detached coroutine, so a stalled answer never blocks later clients.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            local::socket s(io);
            auto [ec] = co_await acceptor->async_accept(s, tuple_awaitable);
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
};

// mkdtemp yields a fresh directory per instance, so parallel engines never share a socket path.
// The acceptor is bound before the thread starts, so a client may connect as soon as the
// constructor returns.
FakeEngine::FakeEngine() : impl_(std::make_unique<Impl>()) {
    char tmpl[] = "/tmp/fake-engine-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    impl_->dir = tmpl;
    impl_->socket_path = impl_->dir + "/docker.sock";
    impl_->acceptor.emplace(impl_->io, local::endpoint(impl_->socket_path));
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The loop keeps running while the accept loop or any connection coroutine has pending work.
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() has to come first, because it posts work to a loop that must still be running. io.stop()
// then ends connections that would otherwise wait forever (never_answer, unterminated streams).
// Failures to remove the directory are ignored.
FakeEngine::~FakeEngine() {
    stop();
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
}

const std::string& FakeEngine::socket_path() const { return impl_->socket_path; }

// The answer is copied into the handler, so every match gets the same answer.
void FakeEngine::route(std::string method, std::string path_prefix, FakeEngineAnswer answer) {
    route(std::move(method), std::move(path_prefix), [answer](const EngineRequestRecord&) { return answer; });
}

void FakeEngine::route(std::string method, std::string path_prefix, Handler handler) {
    std::lock_guard l(impl_->m);
    impl_->routes.push_back({std::move(method), std::move(path_prefix), std::move(handler)});
}

std::vector<EngineRequestRecord> FakeEngine::requests() const {
    std::lock_guard l(impl_->m);
    return impl_->records;
}

std::size_t FakeEngine::open_connections() const {
    std::lock_guard l(impl_->m);
    return impl_->open;
}

// Returns false if the count is not exactly n when the timeout expires; spurious wakeups are
// handled by the predicate.
bool FakeEngine::wait_open_connections(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock l(impl_->m);
    return impl_->cv.wait_for(l, timeout, [&] { return impl_->open == n; });
}

// The stopped flag makes stop idempotent, since the destructor calls it again. The acceptor is
// closed by a task posted to the io thread because asio objects are not safe to touch across
// threads. The promise blocks until that close has happened, and only then is the socket file
// unlinked.
void FakeEngine::stop() {
    {
        std::lock_guard l(impl_->m);
        if (impl_->stopped) return;
        impl_->stopped = true;
    }
    std::promise<void> done;
    asio::post(impl_->io, [&] {
        boost::system::error_code ec;
        impl_->acceptor->close(ec);
        done.set_value();
    });
    done.get_future().wait();
    ::unlink(impl_->socket_path.c_str());
}

}  // namespace tamberg::testing
