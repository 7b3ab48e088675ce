// What the WebSocket client's translation units share: the connection's stream-independent part
// and the two ways to open one. Internal to net/websocket; Asio only, no Beast, so that each
// stream's Beast code is compiled in a file of its own (websocket_plain.cpp, websocket_tls.cpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "net/websocket/websocket.hpp"

namespace tamberg::net::websocket {

namespace detail {

struct Target {
    bool tls = false;
    std::string host;         // without brackets, for resolving, SNI and verification
    std::string port;         // explicit or the scheme's default
    std::string host_header;  // as written in the URL
    std::string resource;     // path and query
};

enum class WriteKind { Text, Binary, Ping, Pong, Close };

core::Task<core::Result<std::shared_ptr<Connection>>> open_plain(Target target, ConnectOptions options);
core::Task<core::Result<std::shared_ptr<Connection>>> open_tls(Target target, ConnectOptions options);

}  // namespace detail

class Connection::Impl : public std::enable_shared_from_this<Connection::Impl> {
public:
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;
    using Target = detail::Target;
    using WriteKind = detail::WriteKind;
    using error_code = boost::system::error_code;

    explicit Impl(Strand strand);
    virtual ~Impl();

    // Runs on the strand.
    virtual core::Task<core::Status> setup(Target target, ConnectOptions options) = 0;
    virtual core::Task<error_code> write(WriteKind kind, std::string data) = 0;
    virtual void start_reader() = 0;
    virtual void close_now() = 0;
    // Bytes written to the socket that the peer has not acknowledged yet (runs on the strand).
    virtual std::size_t queued_bytes() { return 0; }

    core::Task<core::Status> send(WriteKind kind, std::string data);
    // Runs the writes on the strand with a watcher that holds each frame to the bound.
    core::Task<core::Status> send_within(WriteKind kind, std::vector<std::string> items, std::chrono::milliseconds limit);
    // The same for one frame, at once when what was written before has all gone; nothing while
    // a write holds the connection or the kernel is still delivering what was written.
    core::Task<std::optional<core::Status>> send_within_unless_busy(WriteKind kind, std::string item,
                                                                    std::chrono::milliseconds limit);
    void shutdown();

    Strand strand_;
    std::shared_ptr<core::Channel<Event>> events_;
    core::AsyncMutex<core::Unit> write_lock_;

    // The caller of next_event waits on a timer of its own, which the reader cuts short when it
    // queues an event: no allocation and no extra hand-off per wait, so that polling quiet
    // connections costs almost nothing. One waiter at a time uses this; others fall back.
    std::mutex waiter_m_;
    boost::asio::steady_timer* waiter_ = nullptr;

    // Called by the reader after it queued an event or closed the queue.
    void notify_waiter() {
        std::lock_guard l(waiter_m_);
        if (waiter_) waiter_->cancel();
    }

private:
    // Whether the bytes the kernel holds for the peer have moved since the last look: fewer of
    // them, or frames written meanwhile (runs on the strand).
    bool delivering();

    std::uint64_t frames_written_ = 0;  // on the strand
    std::uint64_t frames_at_last_look_ = 0;
    std::size_t queued_at_last_look_ = 0;

    struct WriteProgress;
    static core::Task<void> write_all(std::shared_ptr<Impl> self, std::shared_ptr<WriteProgress> progress,
                                      WriteKind kind, std::vector<std::string> items);
    core::Task<core::Status> watch_writes(WriteKind kind, std::vector<std::string> items, std::chrono::milliseconds limit);
};

}  // namespace tamberg::net::websocket
