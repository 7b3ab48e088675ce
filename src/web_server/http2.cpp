// HTTP/2 with prior knowledge on nghttp2's C API, driven over the Asio socket. One reader feeds
// the session; a request that can be answered at once is answered inside that feed, and one that
// has to wait runs as a coroutine of its own on the connection's executor, its response submitted
// when it completes, so the requests of one connection are answered as they finish, not in order.
// Whatever the session then has to send goes out in one gathered send, right where that executor
// runs; a writer coroutine takes over only while the socket has no room.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/cancellation.hpp"
#include "core/loops.hpp"
#include "core/strand.hpp"
#include "core/task.hpp"
#include "web_server/protocols.hpp"

namespace tamberg::web_server {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto token = asio::as_tuple(asio::use_awaitable);
// One write gathers at most this much, so reads and new responses interleave with a large body.
constexpr std::size_t max_write_batch = 1024 * 1024;

// Follows the client's frames by their 9-byte headers alone, to time each request head from its
// first byte to the end of the frame that completes it, whatever nghttp2 makes of its contents.
// The preface (the magic and the first frame, which must be SETTINGS) is timed as a head too.
class HeadClock {
public:
    explicit HeadClock(Clock::time_point preface_started) : since_(preface_started) {}

    // The first byte of the head under way, if one is.
    std::optional<Clock::time_point> since() const { return since_; }

    // Follows bytes that arrived at `now`; true when they complete a head.
    bool follow(std::string_view bytes, Clock::time_point now) {
        bool completed = false;
        while (!bytes.empty()) {
            if (left_ > 0) {
                const auto n = std::min(left_, bytes.size());
                left_ -= n;
                bytes.remove_prefix(n);
            } else {
                if (filled_ == 0) frame_started_ = now;
                const auto n = std::min(header_.size() - filled_, bytes.size());
                std::memcpy(header_.data() + filled_, bytes.data(), n);
                filled_ += n;
                bytes.remove_prefix(n);
                if (filled_ < header_.size()) break;
                filled_ = 0;
                left_ = std::size_t{header_[0]} << 16 | std::size_t{header_[1]} << 8 | header_[2];
                const auto type = header_[3];
                if (type == NGHTTP2_HEADERS && !since_) since_ = frame_started_;
                ends_head_ = since_ && (preface_ || ((type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION) &&
                                                     (header_[4] & NGHTTP2_FLAG_END_HEADERS)));
                preface_ = false;
            }
            if (left_ == 0 && ends_head_) {
                since_.reset();
                ends_head_ = false;
                completed = true;
            }
        }
        return completed;
    }

private:
    std::optional<Clock::time_point> since_;
    Clock::time_point frame_started_{};
    std::array<std::uint8_t, 9> header_{};
    std::size_t filled_ = 0;
    std::size_t left_ = http2_preface.size();  // bytes to pass: the magic, then each frame's payload
    bool preface_ = true;
    bool ends_head_ = false;
};

// The connection's coroutines share its state: they all run on its socket's executor, which runs
// one thing at a time, a strand or a loop that one thread runs (where the strands made from it
// run on that thread too).
asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
    if (ex.target<core::Strand>() || core::single_threaded(ex)) return ex;
    return core::new_strand(ex);
}

class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    Http2Connection(tcp::socket socket, RequestHandler handler, ConnectionLimits limits,
                    Clock::time_point preface_started)
        : socket_(std::move(socket)),
          handler_(std::move(handler)),
          limits_(limits),
          head_(preface_started),
          executor_(connection_executor(socket_.get_executor())),
          wake_(socket_.get_executor()),
          watchdog_timer_(socket_.get_executor()) {}

    ~Http2Connection() {
        if (session_) nghttp2_session_del(session_);
    }

    Http2Connection(const Http2Connection&) = delete;
    Http2Connection& operator=(const Http2Connection&) = delete;

    bool init() {
        nghttp2_session_callbacks* cbs = nullptr;
        if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
        nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
        nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
        nghttp2_session_callbacks_set_send_data_callback(cbs, &on_send_data);
        int rv = nghttp2_session_server_new(&session_, cbs, this);
        nghttp2_session_callbacks_del(cbs);
        if (rv != 0) return false;
        nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(max_request_header_bytes)},
        };
        return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
    }

    core::Task<void> run(std::string preread) {
        auto self = shared_from_this();
        last_activity_ = Clock::now();
        error_code ec;
        socket_.non_blocking(true, ec);  // flush() sends at once what the socket takes
        core::spawn_task_on(executor_, "http2 watchdog", self->watchdog(), core::TaskEnd::Expected);
        core::spawn_task_on(executor_, "http2 reader", self->read_loop(std::move(preread)),
                         core::TaskEnd::Expected);
        // However the writer ends (its task cancelled by the server's stop, say), so does the
        // connection: the reader, the watchdog and the requests that wait end with it.
        struct Finish {
            Http2Connection& connection;
            ~Finish() { connection.finish(); }
        } finish_at_end{*this};
        co_await write_loop();
    }

private:
    struct Stream {
        std::int32_t id = 0;
        std::string path;
        bool head = false;
        bool dispatched = false;
        std::size_t header_bytes = 0;
        Response response;
        std::string_view body;
        std::size_t offset = 0;
    };

    // A piece of the next write: bytes in the arena (ptr null) or bytes that outlive the write.
    struct Segment {
        const char* ptr;
        std::size_t offset;
        std::size_t size;
    };

    static Http2Connection* self_of(void* user_data) { return static_cast<Http2Connection*>(user_data); }

    Stream* stream_of(std::int32_t id) {
        return static_cast<Stream*>(nghttp2_session_get_stream_user_data(session_, id));
    }

    static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto* self = self_of(user_data);
        auto stream = std::make_unique<Stream>();
        stream->id = frame->hd.stream_id;
        nghttp2_session_set_stream_user_data(session, stream->id, stream.get());
        self->streams_[stream->id] = std::move(stream);
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
        auto* stream = self_of(user_data)->stream_of(frame->hd.stream_id);
        if (!stream || stream->dispatched) return 0;
        // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts; a larger block resets the stream.
        stream->header_bytes += namelen + valuelen + 32;
        if (stream->header_bytes > max_request_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":path") stream->path.assign(v);
        else if (n == ":method") stream->head = v == "HEAD";
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        auto* self = self_of(user_data);
        if (auto* stream = self->stream_of(frame->hd.stream_id); stream && !stream->dispatched) self->dispatch(*stream);
        return 0;
    }

    // A request body coming in keeps the connection from idling, as on HTTP/1.1; nghttp2 calls
    // this only for streams that are open.
    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t,
                             void* user_data) {
        self_of(user_data)->last_activity_ = Clock::now();
        return 0;
    }

    // A stream closed before its answer (the client reset it) ends its handler, as the end of
    // the connection does: an "/apps" then gives up its engine request and its turn.
    static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        auto* self = self_of(user_data);
        self->streams_.erase(stream_id);
        if (auto it = self->waiting_.find(stream_id); it != self->waiting_.end()) {
            const auto signal = std::move(it->second);
            self->waiting_.erase(it);
            signal->emit(asio::cancellation_type::terminal);
        }
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        auto* stream = static_cast<Stream*>(source->ptr);
        self_of(user_data)->batch_has_body_ = true;
        std::size_t n = std::min(length, stream->body.size() - stream->offset);
        if (stream->response.body_is_static()) {
            // Sent straight from the embedded bytes by on_send_data.
            *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
            if (stream->offset + n == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        } else {
            std::memcpy(buf, stream->body.data() + stream->offset, n);
            stream->offset += n;
            if (stream->offset == stream->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
        return static_cast<ssize_t>(n);
    }

    static int on_send_data(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                            nghttp2_data_source* source, void* user_data) {
        auto* self = self_of(user_data);
        auto* stream = static_cast<Stream*>(source->ptr);
        self->append_copy(reinterpret_cast<const char*>(framehd), 9);
        const std::size_t padlen = frame->data.padlen;
        if (padlen > 0) self->append_copy(std::string(1, static_cast<char>(padlen - 1)));
        self->segments_.push_back({stream->body.data() + stream->offset, 0, length});
        self->batch_bytes_ += length;
        stream->offset += length;
        if (padlen > 1) self->append_copy(std::string(padlen - 1, '\0'));
        return 0;
    }

    void append_copy(const char* p, std::size_t n) {
        if (!segments_.empty() && segments_.back().ptr == nullptr) segments_.back().size += n;
        else segments_.push_back({nullptr, arena_.size(), n});
        arena_.append(p, n);
        batch_bytes_ += n;
    }
    void append_copy(const std::string& s) { append_copy(s.data(), s.size()); }

    // Inside the session's feed: an answer that is ready is submitted there (nghttp2 takes
    // responses from its callbacks) and goes out with the flush that follows the feed.
    void dispatch(Stream& stream) {
        stream.dispatched = true;
        Request request{std::move(stream.path)};
        if (auto response = handler_.at_once(request)) {
            last_activity_ = Clock::now();
            submit(stream, std::move(*response), stream.head);
            return;
        }
        ++active_handlers_;
        core::spawn_task_on(executor_, "http2 response",
                            respond(shared_from_this(), stream.id, stream.head, std::move(request)),
                            core::TaskEnd::Expected);
    }

    static core::Task<void> respond(std::shared_ptr<Http2Connection> self, std::int32_t id, bool head,
                                    Request request) {
        // A handler that throws answers 500; a cancellation of this task passes on, unanswered.
        // The end of the connection or of the stream cancels the handler (a "/state" waiting for
        // the mode's lock leaves its queue), and the request ends unanswered.
        Response response = Response::borrowed(500, "Internal Server Error");
        std::exception_ptr thrown;
        if (self->closed_ || !self->streams_.contains(id)) {  // ended or reset before this task started
            --self->active_handlers_;
            co_return;
        }
        auto signal = std::make_shared<asio::cancellation_signal>();
        self->waiting_.emplace(id, signal);
        try {
            auto later = core::run_on(self->executor_, self->handler_.later(std::move(request)),
                                      signal->slot());  // named: g++ 12
            response = co_await std::move(later);
        } catch (...) {
            thrown = std::current_exception();
        }
        self->waiting_.erase(id);
        --self->active_handlers_;
        if (core::is_cancellation(thrown, (co_await asio::this_coro::cancellation_state).cancelled()))
            std::rethrow_exception(thrown);
        self->last_activity_ = Clock::now();
        if (self->closed_) co_return;
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) co_return;  // the client reset the stream meanwhile
        self->submit(*it->second, std::move(response), head);
        self->flush();
    }

    void submit(Stream& stream, Response response, bool head) {
        stream.response = std::move(response);
        stream.body = stream.response.body();
        stream.offset = 0;
        const std::string status = std::to_string(stream.response.status());
        const std::string length = std::to_string(stream.body.size());
        auto nv = [](std::string_view n, std::string_view v) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                              NGHTTP2_NV_FLAG_NONE};
        };
        std::array<nghttp2_nv, 3> headers;
        std::size_t count = 0;
        headers[count++] = nv(":status", status);
        if (!stream.response.content_type().empty()) headers[count++] = nv("content-type", stream.response.content_type());
        headers[count++] = nv("content-length", length);
        nghttp2_data_provider provider{};
        provider.source.ptr = &stream;
        provider.read_callback = &read_body;
        const bool with_body = !head && !stream.body.empty();
        if (nghttp2_submit_response(session_, stream.id, headers.data(), count, with_body ? &provider : nullptr) != 0)
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
    }

    core::Task<void> read_loop(std::string preread) {
        auto self = shared_from_this();
        (void)head_.follow(preread, Clock::now());  // run() has just set the activity
        if (feed(preread.data(), preread.size())) {
            flush();  // our SETTINGS, and answers to requests that came with the preface
            std::array<char, 16 * 1024> buf;
            for (;;) {
                auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), token);
                if (ec) break;
                // Only the end of a request head counts as activity here: frames that carry no
                // request (PING, SETTINGS, WINDOW_UPDATE, a head trickling in) do not.
                const auto now = Clock::now();
                if (head_.follow({buf.data(), n}, now)) last_activity_ = now;
                if (!feed(buf.data(), n)) break;
                flush();
            }
        }
        reader_done_ = true;
        flush();
    }

    bool feed(const char* data, std::size_t n) {
        if (closed_) return false;
        auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
        return rv >= 0 && static_cast<std::size_t>(rv) == n;
    }

    // Moves what the session wants to send into the next batch.
    bool collect() {
        arena_.clear();
        segments_.clear();
        buffers_.clear();
        batch_bytes_ = 0;
        batch_has_body_ = false;
        while (batch_bytes_ < max_write_batch) {
            const std::uint8_t* data = nullptr;
            auto n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) return false;
            if (n == 0) break;
            append_copy(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        for (const auto& s : segments_) buffers_.emplace_back(s.ptr ? s.ptr : arena_.data() + s.offset, s.size);
        return true;
    }

    // Drops the first `n` bytes of the batch from the buffers still to send.
    void consume(std::size_t n) {
        auto it = buffers_.begin();
        while (it != buffers_.end() && n >= it->size()) n -= (it++)->size();
        buffers_.erase(buffers_.begin(), it);
        if (n > 0) buffers_.front() += n;
    }

    void batch_sent() {
        buffers_.clear();
        if (batch_has_body_) last_activity_ = Clock::now();
    }

    // Sends what the session has, batch by batch, while the socket takes it at once. What it
    // cannot take goes to the writer, which waits for room and calls this again. Nothing while
    // the writer's send is under way: it collects again when that is done.
    void flush() {
        while (!closed_ && !handed_off_) {
            if (buffers_.empty()) {
                if (!collect()) return finish();
                if (buffers_.empty()) {
                    // Nothing to send: once the session wants neither to read nor to write (the
                    // GOAWAY went out, its streams are done) or the reader has ended, so does the
                    // connection.
                    if (reader_done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)))
                        finish();
                    return;
                }
            }
            error_code ec;
            const auto n = socket_.write_some(buffers_, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return hand_off();
            if (ec) return finish();
            consume(n);
            if (!buffers_.empty()) return hand_off();  // the socket is full
            batch_sent();
        }
    }

    void hand_off() {
        handed_off_ = true;
        wake_.cancel();
    }

    // Ends the connection: the reader's pending read and the watchdog end with it.
    void finish() {
        if (closed_) return;
        closed_ = true;
        watchdog_timer_.cancel();
        wake_.cancel();
        for (auto& [id, signal] : std::exchange(waiting_, {})) signal->emit(asio::cancellation_type::terminal);
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // Sends the rest of a batch the socket could not take at once, then flushes on. It lives
    // as long as the connection: run() returns when it does.
    core::Task<void> write_loop() {
        while (!closed_) {
            if (!handed_off_) {
                wake_.expires_at(Clock::time_point::max());
                (void)co_await wake_.async_wait(token);
                continue;
            }
            writing_since_ = Clock::now();
            writing_ = true;
            auto [ec, n] = co_await asio::async_write(socket_, buffers_, token);
            writing_ = false;
            if (ec) {
                finish();
                break;
            }
            batch_sent();
            handed_off_ = false;
            flush();
        }
    }

    // Ends a connection whose request head (or preface) is not whole within its bound, and one
    // idle for the idle time-out with no head coming in, no request handled and no response
    // written: a GOAWAY first, and the socket is closed a look later if it has not gone out. One
    // whose peer stopped reading mid-write is closed at once.
    core::Task<void> watchdog() {
        auto self = shared_from_this();
        const auto look = std::clamp<Clock::duration>(limits_.request_head_timeout / 4, std::chrono::milliseconds(10),
                                                      std::chrono::seconds(1));
        while (!closed_) {
            watchdog_timer_.expires_after(look);
            (void)co_await watchdog_timer_.async_wait(token);
            if (closed_) break;
            auto now = Clock::now();
            if (terminating_ || (writing_ && now - writing_since_ > limits_.idle_timeout)) {
                error_code ignored;
                socket_.close(ignored);
                break;
            }
            const auto head_since = head_.since();
            if (head_since && now - *head_since > limits_.request_head_timeout)
                terminate(NGHTTP2_ENHANCE_YOUR_CALM);
            else if (!head_since && !writing_ && active_handlers_ == 0 && now - last_activity_ > limits_.idle_timeout)
                terminate(NGHTTP2_NO_ERROR);
        }
    }

    // A GOAWAY first; the writer closes once it is out.
    void terminate(std::uint32_t error_code) {
        terminating_ = true;
        nghttp2_session_terminate_session(session_, error_code);
        flush();
    }

    tcp::socket socket_;
    RequestHandler handler_;
    ConnectionLimits limits_;
    HeadClock head_;
    nghttp2_session* session_ = nullptr;
    std::unordered_map<std::int32_t, std::unique_ptr<Stream>> streams_;
    // The requests whose handler is under way, by stream: emitted on this executor alone.
    std::unordered_map<std::int32_t, std::shared_ptr<asio::cancellation_signal>> waiting_;
    asio::any_io_executor executor_;
    asio::steady_timer wake_;
    asio::steady_timer watchdog_timer_;
    bool handed_off_ = false;  // the writer sends the rest of the batch
    bool reader_done_ = false;
    bool closed_ = false;
    bool writing_ = false;
    bool terminating_ = false;
    bool batch_has_body_ = false;  // the batch being written carries response data
    std::size_t active_handlers_ = 0;
    Clock::time_point last_activity_{};
    Clock::time_point writing_since_{};
    std::string arena_;
    std::vector<Segment> segments_;
    std::vector<asio::const_buffer> buffers_;  // of the batch, still to send
    std::size_t batch_bytes_ = 0;
};

}  // namespace

core::Task<void> serve_http2(tcp::socket socket, std::string preread, RequestHandler handler,
                             ConnectionLimits limits, Clock::time_point preface_started) {
    auto connection = std::make_shared<Http2Connection>(std::move(socket), std::move(handler), limits, preface_started);
    if (!connection->init()) co_return;
    co_await connection->run(std::move(preread));
}

}  // namespace tamberg::web_server
