/*
 * Runs a minimal WebSocket server, plain or TLS, on loopback with its own io thread. Each accepted
 * socket becomes a Session: run_session reads the HTTP upgrade, records it, decides whether to
 * reject or upgrade, and then spawns write_loop while it runs read_frames itself. Test-thread
 * calls never touch sockets; they enqueue frames on a session's outgoing channel, and an empty
 * string on that channel means "close the connection". Recorded data and the tunable behaviour
 * flags live in Impl behind m_, while the sockets and all_sessions_ are touched only on the io
 * thread.
 */
#include "support/fake_message_service.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <future>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "core/async.hpp"
#include "core/base64.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Every awaited operation yields its error code as a value instead of throwing, so each step
// checks it and returns quietly when the client has gone.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Hashes the client's key followed by the fixed suffix the WebSocket handshake defines with SHA-1,
// then base64-encodes the 20-byte digest to form Sec-WebSocket-Accept.
std::string accept_key(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr);
    return core::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

// Builds a single unmasked frame with FIN set. A length under 126 fits in the second byte; up to
// 65535 takes marker 126 plus 2 big-endian bytes; anything longer takes marker 127 plus 8 bytes.
// Example: a 300-byte text frame starts 0x81 0x7E 0x01 0x2C.
std::string frame(std::uint8_t opcode, const std::string& payload) {
    std::string out;
    out.push_back(static_cast<char>(0x80 | opcode));
    auto n = payload.size();
    if (n < 126) {
        out.push_back(static_cast<char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(127);
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> (8 * i)) & 0xFF));
    }
    return out + payload;
}

// The path must start with the prefix. The rest is split at its last "/", and a non-empty channel
// is required before it. Example: prefix "/ws/" and target "/ws/orders/abc123XYZ0?x=1" give
// channel "orders", subscription "abc123XYZ0", query "x=1" and path_ok true, because the
// subscription is exactly 10 alphanumeric characters.
HandshakeRequest parse_request_line(const std::string& target, const std::string& prefix) {
    HandshakeRequest r;
    r.target = target;
    auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    if (r.path.rfind(prefix, 0) == 0) {
        auto rest = r.path.substr(prefix.size());
        auto slash = rest.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            r.channel = rest.substr(0, slash);
            r.subscription = rest.substr(slash + 1);
            r.path_ok = r.subscription.size() == 10 &&
                        std::all_of(r.subscription.begin(), r.subscription.end(),
                                    [](unsigned char c) { return std::isalnum(c); });
        }
    }
    return r;
}

// A byte stream, plain or TLS.
class Transport {
public:
    virtual ~Transport() = default;
    virtual asio::awaitable<error_code> handshake() = 0;
    virtual asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer b) = 0;
    virtual asio::awaitable<error_code> write_all(const std::string& data) = 0;
    virtual tcp::socket& socket() = 0;
};

// Reading and writing are the same over both streams; only the handshake differs.
template <typename Stream>
class StreamTransport : public Transport {
public:
    // Forwards the constructor arguments to the stream: a socket alone for plain, or a socket and
    // a context for TLS.
    template <typename... Args>
    explicit StreamTransport(Args&&... args) : s_(std::forward<Args>(args)...) {}
    asio::awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer b) override {
        auto [ec, n] = co_await s_.async_read_some(b, tuple_awaitable);
        co_return std::pair{ec, n};
    }
    asio::awaitable<error_code> write_all(const std::string& data) override {
        auto [ec, n] = co_await asio::async_write(s_, asio::buffer(data), tuple_awaitable);
        co_return ec;
    }

protected:
    Stream s_;
};

class PlainTransport final : public StreamTransport<tcp::socket> {
public:
    explicit PlainTransport(tcp::socket s) : StreamTransport(std::move(s)) {}
    // There is no handshake on a plain stream, so it reports success at once.
    asio::awaitable<error_code> handshake() override { co_return error_code{}; }
    tcp::socket& socket() override { return s_; }
};

class TlsTransport final : public StreamTransport<ssl::stream<tcp::socket>> {
public:
    TlsTransport(tcp::socket s, ssl::context& ctx) : StreamTransport(std::move(s), ctx) {}
    // A failed TLS handshake makes run_session return before any HTTP is read.
    asio::awaitable<error_code> handshake() override {
        auto [ec] = co_await s_.async_handshake(ssl::stream_base::server, tuple_awaitable);
        co_return ec;
    }
    // Returns the TCP layer so that close_session cuts the connection directly, without a TLS
    // shutdown exchange.
    tcp::socket& socket() override { return s_.next_layer(); }
};

}  // namespace

class FakeMessageService::Impl {
public:
    // Shared by all_sessions_, by sessions_ and by the session's coroutines, so it outlives
    // whichever of them ends first. inbuf keeps bytes read ahead of the current parse, for example
    // frame bytes that arrived together with the upgrade request.
    struct Session {
        std::unique_ptr<Transport> transport;
        std::shared_ptr<core::Channel<std::string>> outgoing = core::Channel<std::string>::create(1024);
        std::string inbuf;
        bool close_sent = false;  // io thread only
        // Guarded by Impl::m_.
        bool open = true;
        std::vector<std::string> texts;
        std::vector<std::string> pings;
        std::optional<std::uint16_t> client_close_code;
        HandshakeRequest request;
        bool stop_reading = false;
    };

    // The acceptor is opened, configured, bound and listening before the thread starts. Binding
    // port 0 makes the system choose a port, and port_ reads back the real one. The promise fires
    // when io_.run returns, so the destructor can tell whether the loop ran out of work by itself.
    explicit Impl(FakeMessageServiceOptions options) : options_(std::move(options)), acceptor_(io_) {
        if (options_.tls) {
            tls_ctx_.emplace(ssl::context::tls_server);
            tls_ctx_->use_certificate_chain_file(options_.tls->cert_chain_file);
            tls_ctx_->use_private_key_file(options_.tls->key_file, ssl::context::pem);
        }
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options_.port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        // Set before listen: accepted connections take it over, and their window stays that small.
        if (options_.receive_buffer > 0)
            acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receive_buffer));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        asio::co_spawn(io_, accept_loop(), asio::detached);
        std::promise<void> done;
        ran_out_ = done.get_future();
        thread_ = std::thread([this, done = std::move(done)]() mutable {
            io_.run();
            done.set_value();
        });
    }

    // Closes everything and lets the sessions' tasks end by themselves: a writer stopped while it
    // waits on its session's queue would keep the session (which holds the queue) alive for good.
    ~Impl() {
        // Posted so that the closing runs on the io thread, which owns the sockets, all_sessions_
        // and stopping_.
        asio::post(io_, [this] {
            stopping_ = true;
            error_code ignored;
            acceptor_.close(ignored);
            for (auto& s : all_sessions_) close_session(*s);
        });
        // Gives the sessions 5 seconds to wind down; if the loop still has work by then, it is
        // stopped by force before the join.
        if (ran_out_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) io_.stop();
        thread_.join();
    }

    // Every accepted socket is counted and kept in all_sessions_. When stalling is on, no session
    // is started, so the socket stays open while the client's TLS or upgrade handshake gets no
    // reply. The stall flag is read once per connection, so changing it affects only later
    // connections.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor_.async_accept(tuple_awaitable);
            if (ec) co_return;
            {
                error_code ignored;
                socket.set_option(tcp::no_delay(true), ignored);  // as message brokers do
            }
            auto session = std::make_shared<Session>();
            if (tls_ctx_) session->transport = std::make_unique<TlsTransport>(std::move(socket), *tls_ctx_);
            else session->transport = std::make_unique<PlainTransport>(std::move(socket));
            all_sessions_.push_back(session);
            bool stall;
            {
                std::lock_guard l(m_);
                ++tcp_connections_;
                stall = stall_;
            }
            if (!stall) asio::co_spawn(io_, run_session(session), asio::detached);
        }
    }

    // Fills inbuf until it holds n bytes, then moves them into out. Before each read it waits
    // while reading is stopped, checking every 10 ms, and it also waits for the configured read
    // pause. After each read, the rate limit sleeps in proportion to the bytes received. Example:
    // 16384 bytes at 8192 B/s sleep 2,000,000 µs, which is 2 s. Returns false on a read error.
    asio::awaitable<bool> read_exact(Session& s, std::size_t n, std::string& out) {
        while (s.inbuf.size() < n) {
            // stopping_ breaks this wait once the destructor begins, so the loop can run out of
            // work.
            while (reading_stopped(s) && !stopping_) {
                asio::steady_timer pause(io_, std::chrono::milliseconds(10));
                (void)co_await pause.async_wait(tuple_awaitable);
            }
            if (const auto slow = read_pause(); slow.count() > 0) {
                asio::steady_timer pause(io_, slow);
                (void)co_await pause.async_wait(tuple_awaitable);
            }
            char buf[16384];
            auto [ec, got] = co_await s.transport->read_some(asio::buffer(buf));
            if (ec) co_return false;
            s.inbuf.append(buf, got);
            if (const auto rate = read_rate(); rate > 0) {
                asio::steady_timer pause(io_, std::chrono::microseconds(got * 1000000 / rate));
                (void)co_await pause.async_wait(tuple_awaitable);
            }
        }
        out = s.inbuf.substr(0, n);
        s.inbuf.erase(0, n);
        co_return true;
    }

    // After the transport handshake, reads until the blank line that ends the HTTP head. Anything
    // after it stays in inbuf for read_frames.
    asio::awaitable<void> run_session(std::shared_ptr<Session> s) {
        if (co_await s->transport->handshake()) co_return;
        std::string head;
        for (;;) {
            auto end = s->inbuf.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = s->inbuf.substr(0, end);
                s->inbuf.erase(0, end + 4);
                break;
            }
            char buf[4096];
            auto [ec, got] = co_await s->transport->read_some(asio::buffer(buf));
            if (ec) co_return;
            s->inbuf.append(buf, got);
        }
        // Splits the head at each CRLF; the last line, which has no CRLF after it, is taken when
        // find returns npos.
        std::vector<std::string> lines;
        for (std::size_t pos = 0;;) {
            auto nl = head.find("\r\n", pos);
            lines.push_back(head.substr(pos, nl - pos));
            if (nl == std::string::npos) break;
            pos = nl + 2;
        }
        // The target is the text between the first and second spaces of "GET <target> HTTP/1.1".
        auto first = lines.front();
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        auto request = parse_request_line(first.substr(sp1 + 1, sp2 - sp1 - 1), options_.path_prefix);
        std::string key;
        // Header names keep their case in the record, and leading spaces are trimmed from values.
        // The key is matched without regard to case, and if it is repeated the last one wins.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto colon = lines[i].find(':');
            if (colon == std::string::npos) continue;
            auto name = lines[i].substr(0, colon);
            auto value = lines[i].substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(name, value);
            if (lower(name) == "sec-websocket-key") key = value;
        }
        // Decides acceptance in this order: a set reject status wins; otherwise a check callback,
        // if given, replaces the path test; otherwise a bad path gives 404; finally a query that
        // differs from the required one gives 400. The request is pushed to requests_ before
        // any_path overrides path_ok, so requests() shows the path verdict as parsed.
        int reject = 0;
        {
            std::lock_guard l(m_);
            requests_.push_back(request);
            reject = reject_status_;
            if (options_.any_path) request.path_ok = true;
            if (!reject && options_.check) reject = options_.check(request);
            else if (!reject && !request.path_ok) reject = 404;
            if (!reject && require_query_ && request.query != *require_query_) reject = 400;
        }
        // A rejected client gets the status with an empty body and a closed socket. Its session
        // never enters sessions_, so it is not counted as a connection.
        if (reject) {
            (void)co_await s->transport->write_all(fmt_status(reject));
            error_code ignored;
            s->transport->socket().close(ignored);
            co_return;
        }
        std::string response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: " +
                               accept_key(key) + "\r\n\r\n";
        {
            // Listed before the client can see the answer; frames queued meanwhile wait for the writer.
            std::lock_guard l(m_);
            s->request = request;
            sessions_.push_back(s);
        }
        // If the 101 reply cannot be written, the session is already listed but is marked closed
        // and serves nothing.
        if (co_await s->transport->write_all(response)) {
            std::lock_guard l(m_);
            s->open = false;
            co_return;
        }
        // The writer runs as its own coroutine, so frames queued by the test or by replies go out
        // while this coroutine blocks reading.
        asio::co_spawn(io_, write_loop(s), asio::detached);
        co_await read_frames(s);
        {
            std::lock_guard l(m_);
            s->open = false;
        }
        (void)s->outgoing->try_send(std::string());  // the writer flushes what is queued, then closes
    }

    // Example: 403 gives "HTTP/1.1 403 Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // the reason phrase is always "Refused".
    static std::string fmt_status(int status) {
        return "HTTP/1.1 " + std::to_string(status) + " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }

    // Sends queued frames in order. An empty optional from receive ends the writer, and the
    // empty-string marker closes the connection once everything queued before it has been written.
    // A first byte of 0x88 (FIN and close) marks that the server sent a close, so a later close
    // from the client is not answered with a second one.
    asio::awaitable<void> write_loop(std::shared_ptr<Session> s) {
        for (;;) {
            auto data = co_await s->outgoing->receive();
            if (!data) co_return;
            if (data->empty()) {  // the drop marker
                close_session(*s);
                co_return;
            }
            if (static_cast<unsigned char>((*data)[0]) == 0x88) s->close_sent = true;
            if (co_await s->transport->write_all(*data)) co_return;
        }
    }

    // Reassembles fragmented messages: a continuation frame (opcode 0) keeps the opcode of the
    // frame that started the message, and payloads accumulate until FIN. Only text messages are
    // kept and passed to the reply callback; binary messages are assembled and then discarded.
    asio::awaitable<void> read_frames(std::shared_ptr<Session> s) {
        std::string message;
        std::uint8_t message_opcode = 0;
        for (;;) {
            std::string h;
            if (!co_await read_exact(*s, 2, h)) co_return;
            bool fin = (h[0] & 0x80) != 0;
            std::uint8_t opcode = h[0] & 0x0F;
            bool masked = (h[1] & 0x80) != 0;
            std::uint64_t len = h[1] & 0x7F;
            std::string ext;
            if (len == 126) {
                if (!co_await read_exact(*s, 2, ext)) co_return;
                // 16-bit big-endian extended length. Example: bytes 0x01 0x2C give 300.
                len = (static_cast<std::uint8_t>(ext[0]) << 8) | static_cast<std::uint8_t>(ext[1]);
            } else if (len == 127) {
                if (!co_await read_exact(*s, 8, ext)) co_return;
                len = 0;
                for (char c : ext) len = (len << 8) | static_cast<std::uint8_t>(c);
            }
            std::string mask;
            if (masked && !co_await read_exact(*s, 4, mask)) co_return;
            std::string payload;
            if (!co_await read_exact(*s, len, payload)) co_return;
            // Unmasking cycles through the 4 mask bytes: byte i is XORed with mask[i mod 4].
            if (masked)
                for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i & 3];
            switch (opcode) {
                case 0x0:
                case 0x1:
                case 0x2:
                    if (opcode != 0) message_opcode = opcode;
                    message += payload;
                    if (fin) {
                        if (message_opcode == 0x1) {
                            bool withhold;
                            {
                                std::lock_guard l(m_);
                                if (options_.keep_texts) s->texts.push_back(message);
                                withhold = withhold_replies_;
                            }
                            // The reply callback runs without the lock held; an answer it returns
                            // is queued as a text frame on the same connection.
                            if (options_.reply && !withhold)
                                if (auto answer = options_.reply(s->request, message))
                                    (void)s->outgoing->try_send(frame(0x1, *answer));
                        }
                        message.clear();
                    }
                    break;
                // Records the close code when the payload has at least two bytes. Only those first
                // two bytes are echoed back, without the reason. The drop marker queued after the
                // echo makes the writer close the socket once the echo is out, and returning ends
                // read_frames, so run_session marks the session closed.
                case 0x8: {
                    {
                        std::lock_guard l(m_);
                        if (payload.size() >= 2)
                            s->client_close_code = static_cast<std::uint16_t>(
                                (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]));
                    }
                    // Answer a close the client started, then end the connection as a server does.
                    if (!s->close_sent) (void)s->outgoing->try_send(frame(0x8, payload.substr(0, 2)));
                    (void)s->outgoing->try_send(std::string());
                    co_return;
                }
                // Each ping is recorded per connection and counted overall; a pong carrying the
                // same payload is queued only while answering is enabled.
                case 0x9: {
                    bool answer;
                    {
                        std::lock_guard l(m_);
                        s->pings.push_back(payload);
                        ++ping_count_;
                        answer = answer_pings_;
                    }
                    if (answer) (void)s->outgoing->try_send(frame(0xA, payload));
                    break;
                }
                // Pongs are counted across all connections, not per connection.
                case 0xA: {
                    std::lock_guard l(m_);
                    ++pong_count_;
                    break;
                }
                // Any other opcode is read in full and ignored, so framing stays aligned.
                default: break;
            }
        }
    }

    // Reading pauses if either the service-wide flag or this connection's own flag is set.
    bool reading_stopped(const Session& s) {
        std::lock_guard l(m_);
        return stop_reading_ || s.stop_reading;
    }
    std::chrono::milliseconds read_pause() {
        std::lock_guard l(m_);
        return read_pause_;
    }
    std::size_t read_rate() {
        std::lock_guard l(m_);
        return read_rate_;
    }

    // Closing the outgoing channel ends a writer waiting in receive(). The shutdown and close
    // errors are ignored because the peer may already be gone.
    void close_session(Session& s) {
        error_code ignored;
        s.transport->socket().shutdown(tcp::socket::shutdown_both, ignored);
        s.transport->socket().close(ignored);
        s.outgoing->close();
    }

    // With no index, the newest completed handshake is chosen. Example: with 3 sessions it picks
    // index 2. An index out of range, or no sessions at all, gives nullptr, and the frame is
    // dropped.
    std::shared_ptr<Session> pick(std::optional<std::size_t> index) {
        std::lock_guard l(m_);
        if (sessions_.empty()) return nullptr;
        std::size_t i = index.value_or(sessions_.size() - 1);
        return i < sessions_.size() ? sessions_[i] : nullptr;
    }

    // The frame is only queued here; the session's writer sends it on the io thread.
    void enqueue(std::optional<std::size_t> index, std::string data) {
        if (auto s = pick(index)) (void)s->outgoing->try_send(std::move(data));
    }

    FakeMessageServiceOptions options_;
    asio::io_context io_;
    std::optional<ssl::context> tls_ctx_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::future<void> ran_out_;  // the loop ran out of work
    bool stopping_ = false;      // io thread only
    std::thread thread_;
    std::vector<std::shared_ptr<Session>> all_sessions_;  // io thread only; keeps stalled sockets open

    // Guards every field below it as well as the guarded Session fields.
    mutable std::mutex m_;
    std::vector<std::shared_ptr<Session>> sessions_;  // completed handshakes, in order
    std::vector<HandshakeRequest> requests_;
    std::size_t tcp_connections_ = 0;
    std::size_t ping_count_ = 0;
    std::size_t pong_count_ = 0;
    bool answer_pings_ = true;
    // Read in accept_loop when a connection arrives, so it does not affect connections already
    // being served.
    bool stall_ = false;
    bool stop_reading_ = false;
    std::chrono::milliseconds read_pause_{0};
    std::size_t read_rate_ = 0;
    bool withhold_replies_ = false;
    int reject_status_ = 0;
    std::optional<std::string> require_query_;
};

// Uses the server certificate and key issued by the shared test authority.
FakeMessageServiceOptions FakeMessageServiceOptions::with_test_ca(std::uint16_t port) {
    FakeMessageServiceOptions o;
    const auto& ca = TestCa::instance();
    o.tls = TlsIdentity{ca.server_cert_path(), ca.server_key_path()};
    o.port = port;
    return o;
}

// Once this returns, the server is listening and port() is the real port.
FakeMessageService::FakeMessageService(FakeMessageServiceOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeMessageService::~FakeMessageService() = default;

std::uint16_t FakeMessageService::port() const { return impl_->port_; }

std::string FakeMessageService::endpoint_host() const {
    auto prefix = impl_->options_.path_prefix;
    if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return "127.0.0.1:" + std::to_string(port()) + prefix;
}

// Only the scheme, host and port, with no path; callers append their own path.
std::string FakeMessageService::base_url() const {
    return std::string(impl_->options_.tls ? "wss://" : "ws://") + "127.0.0.1:" + std::to_string(port());
}

void FakeMessageService::set_answer_pings(bool answer) {
    std::lock_guard l(impl_->m_);
    impl_->answer_pings_ = answer;
}
void FakeMessageService::set_stall_handshake(bool stall) {
    std::lock_guard l(impl_->m_);
    impl_->stall_ = stall;
}
void FakeMessageService::set_stop_reading(bool stop) {
    std::lock_guard l(impl_->m_);
    impl_->stop_reading_ = stop;
}
// Indexes completed handshakes in order; an out-of-range index is ignored. Takes effect the next
// time read_exact checks the flag.
void FakeMessageService::set_stop_reading_on(std::size_t connection, bool stop) {
    std::lock_guard l(impl_->m_);
    if (connection < impl_->sessions_.size()) impl_->sessions_[connection]->stop_reading = stop;
}
// 0 means no throttling.
void FakeMessageService::set_read_rate(std::size_t bytes_per_second) {
    std::lock_guard l(impl_->m_);
    impl_->read_rate_ = bytes_per_second;
}
void FakeMessageService::set_read_pause(std::chrono::milliseconds pause) {
    std::lock_guard l(impl_->m_);
    impl_->read_pause_ = pause;
}
// 0 means accept; any other value is sent as the status of a refused upgrade.
void FakeMessageService::set_reject_status(int status) {
    std::lock_guard l(impl_->m_);
    impl_->reject_status_ = status;
}
// Compared exactly with the raw query text after "?"; nullopt removes the requirement.
void FakeMessageService::set_require_query(std::optional<std::string> query) {
    std::lock_guard l(impl_->m_);
    impl_->require_query_ = std::move(query);
}

void FakeMessageService::set_withhold_replies(bool withhold) {
    std::lock_guard l(impl_->m_);
    impl_->withhold_replies_ = withhold;
}

// Only completed handshakes, in order, unlike requests(), which also lists rejected requests.
std::vector<HandshakeRequest> FakeMessageService::accepted() const {
    std::lock_guard l(impl_->m_);
    std::vector<HandshakeRequest> out;
    for (const auto& s : impl_->sessions_) out.push_back(s->request);
    return out;
}

// Counts every completed handshake, including sessions that have since closed.
std::size_t FakeMessageService::connection_count() const {
    std::lock_guard l(impl_->m_);
    return impl_->sessions_.size();
}
// Counts every accepted socket, including stalled, rejected and failed-TLS ones.
std::size_t FakeMessageService::tcp_connection_count() const {
    std::lock_guard l(impl_->m_);
    return impl_->tcp_connections_;
}
std::vector<HandshakeRequest> FakeMessageService::requests() const {
    std::lock_guard l(impl_->m_);
    return impl_->requests_;
}
// Empty unless options.keep_texts is set, or if the index is out of range.
std::vector<std::string> FakeMessageService::texts(std::size_t connection) const {
    std::lock_guard l(impl_->m_);
    return connection < impl_->sessions_.size() ? impl_->sessions_[connection]->texts : std::vector<std::string>{};
}
std::size_t FakeMessageService::text_count(std::size_t connection) const {
    std::lock_guard l(impl_->m_);
    return connection < impl_->sessions_.size() ? impl_->sessions_[connection]->texts.size() : 0;
}
// Texts grouped by connection in handshake order, each group in arrival order.
std::vector<std::string> FakeMessageService::all_texts() const {
    std::lock_guard l(impl_->m_);
    std::vector<std::string> out;
    for (const auto& s : impl_->sessions_) out.insert(out.end(), s->texts.begin(), s->texts.end());
    return out;
}
std::vector<std::string> FakeMessageService::pings(std::size_t connection) const {
    std::lock_guard l(impl_->m_);
    return connection < impl_->sessions_.size() ? impl_->sessions_[connection]->pings : std::vector<std::string>{};
}
std::size_t FakeMessageService::ping_count() const {
    std::lock_guard l(impl_->m_);
    return impl_->ping_count_;
}
std::size_t FakeMessageService::pong_count() const {
    std::lock_guard l(impl_->m_);
    return impl_->pong_count_;
}
// False for an unknown index as well as for a session that has ended.
bool FakeMessageService::is_open(std::size_t connection) const {
    std::lock_guard l(impl_->m_);
    return connection < impl_->sessions_.size() && impl_->sessions_[connection]->open;
}
// nullopt if no close frame arrived or its payload was shorter than 2 bytes.
std::optional<std::uint16_t> FakeMessageService::close_code_from_client(std::size_t connection) const {
    std::lock_guard l(impl_->m_);
    if (connection >= impl_->sessions_.size()) return std::nullopt;
    return impl_->sessions_[connection]->client_close_code;
}

// With no connection given, the text goes to the newest connection.
void FakeMessageService::send_text(std::string text, std::optional<std::size_t> connection) {
    impl_->enqueue(connection, frame(0x1, text));
}
void FakeMessageService::send_binary(std::string data, std::optional<std::size_t> connection) {
    impl_->enqueue(connection, frame(0x2, data));
}
void FakeMessageService::send_ping(std::string payload, std::optional<std::size_t> connection) {
    impl_->enqueue(connection, frame(0x9, payload));
}
// Wraps the inner bytes as base64 in a JSON text message of the form {"messageId": ..., "payload":
// ...}.
void FakeMessageService::send_envelope(const std::string& message_id, const std::string& inner,
                                       std::optional<std::size_t> connection) {
    boost::json::object envelope;
    envelope["messageId"] = message_id;
    envelope["payload"] = core::base64_encode(inner);
    send_text(boost::json::serialize(envelope), connection);
}
// The close payload is the code in 2 big-endian bytes followed by the reason. Example: 1000
// becomes 0x03 0xE8. Its first byte 0x88 makes the writer note that the server sent a close.
void FakeMessageService::send_close(std::uint16_t code, std::string reason, std::optional<std::size_t> connection) {
    std::string payload;
    payload.push_back(static_cast<char>(code >> 8));
    payload.push_back(static_cast<char>(code & 0xFF));
    impl_->enqueue(connection, frame(0x8, payload + reason));
}
// Queues the empty-string marker: the writer flushes what is ahead of it, then cuts the socket
// without sending a close frame.
void FakeMessageService::drop(std::optional<std::size_t> connection) { impl_->enqueue(connection, std::string()); }


}  // namespace tamberg::testing
