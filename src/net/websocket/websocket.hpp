// The agent's WebSocket client (ws:// and wss://). Beast lives in websocket.cpp only; this header
// is cheap to include.
//
// Each connection has one reader that never gets cancelled: it pushes every frame (data and
// control frames alike) into a queue, and next_event waits on that queue with a time limit;
// wait_event and Readiness wait for it with no limit and without taking from it. Sends
// are serialized on the connection's strand and each one is written and flushed before it
// completes. Pings from the peer are answered by the layer itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::net::websocket {

// The largest incoming message (and frame) unless a caller asks for another.
inline constexpr std::size_t default_max_message_size = 16 * 1024 * 1024;
// Connecting, TLS and the opening handshake together must finish within this time, so that a peer
// that accepts but never answers cannot hold its caller for good.
inline constexpr std::chrono::milliseconds default_setup_timeout = std::chrono::seconds(30);
// The messages a connection reads ahead of its user, in bytes: past this the reader waits until
// the user has taken some (the message being read comes on top).
inline constexpr std::size_t default_max_read_ahead_bytes = 64 * 1024 * 1024;

struct ConnectOptions {
    std::size_t max_message_size = default_max_message_size;
    std::chrono::milliseconds setup_timeout = default_setup_timeout;
    std::size_t max_read_ahead_bytes = default_max_read_ahead_bytes;
    // Extra headers of the opening handshake request.
    std::vector<std::pair<std::string, std::string>> headers;
};

enum class EventKind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,     // the peer's Close frame (the layer answers it); End follows
    Error,     // a read failed; End follows
    End,       // the stream is over; every later call sees End again
    TimedOut,  // nothing arrived within the window
};

struct Event {
    EventKind kind = EventKind::End;
    // Text/Binary: the message; Ping/Pong: the payload; Close: the reason; Error: the error text.
    std::string payload;
    // Close: the peer's close code, when it sent one.
    std::optional<std::uint16_t> close_code;
    // Text/Binary: the message's share of the connection's read-ahead, given back when the last
    // copy of the event goes (its payload may be moved out and kept).
    std::shared_ptr<const void> read_ahead;
};

// Whether a connection's frame queue holds something, without taking it: what a task that
// watches many connections waits on. Holding one does not keep the connection open; once the
// connection goes its queue ends, and `over()` holds from then on.
class Readiness {
public:
    using select_result = core::Unit;  // for select_random

    explicit Readiness(std::shared_ptr<core::Channel<Event>> events) : events_(std::move(events)) {}

    // An event is queued, or the stream is over.
    bool ready() const { return events_->size() > 0 || events_->is_closed(); }
    // An event is queued (the stream's end is not one).
    bool queued() const { return events_->size() > 0; }
    // Closed and drained: nothing will be queued again, so it is no use waiting on it.
    bool over() const { return events_->is_closed_and_empty(); }
    // Fires `w` once an event is queued or the stream is over (at once when it is). Takes nothing.
    void observe(const core::detail::WaiterPtr& w) const { events_->observe(w); }

    std::optional<core::Unit> try_select() const {
        if (ready()) return core::Unit{};
        return std::nullopt;
    }
    void observe_select(const core::detail::WaiterPtr& w, const core::asio::any_io_executor&) const { observe(w); }

private:
    std::shared_ptr<core::Channel<Event>> events_;
};

class Connection {
public:
    class Impl;
    explicit Connection(std::shared_ptr<Impl> impl);
    // Dropping the last handle closes the connection without a Close frame.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The next frame, waiting at most `window` for it. Nothing is lost when the window runs out.
    core::Task<Event> next_event(std::chrono::milliseconds window);
    // The frame queue itself, for a reader that races it against other sources (select_random);
    // its end (closed and drained) is the stream's end. One reader only, as with next_event.
    core::Channel<Event>& events();
    // Waits until an event is queued or the stream is over, and takes nothing. Cancelled (by
    // `||`, select_random or its owner), it throws operation_aborted and the queue holds exactly
    // what it held, also when the cancel lands after the wake. Any number of tasks may wait.
    core::Task<void> wait_event();
    // The queued event without waiting: nothing when none is queued and the stream goes on,
    // End once it is over. One reader only, as with next_event.
    std::optional<Event> try_next_event();
    // The queue's readiness, for waiting on many connections at once.
    Readiness readiness() const;

    core::Task<core::Status> send_text(std::string text);
    core::Task<core::Status> send_binary(std::string data);
    core::Task<core::Status> send_ping(std::string payload = {});
    core::Task<core::Status> send_pong(std::string payload = {});
    // Sends a Close frame (normal closure); the reader then sees the peer's answer and the end.
    core::Task<core::Status> close();

    // Bounded sends: text frames written one after another, or one Ping, each frame within `limit`
    // of the end of the one before it (of the start of the write for the first), or of the last
    // time the peer took bytes the kernel held for it: the bound is on progress, so a slow peer is
    // written to at its own speed. When a frame has not gone and nothing moved in time
    // the connection is closed at once: after a frame cut part way nothing more may be written to
    // it, and its reader sees the end. A caller cancelled while it runs gets the frame in progress
    // finished (within the same bound, the connection's writes still held) and nothing after it
    // written, so the connection stays usable.
    core::Task<core::Status> send_texts_within(std::vector<std::string> texts, std::chrono::milliseconds limit);
    core::Task<core::Status> send_ping_within(std::string payload, std::chrono::milliseconds limit);
    // A bounded Ping, unless the connection is busy writing (nothing then): a write holds it, or
    // the kernel still delivers what was written and it has moved since the last call. A busy
    // connection is alive, and a Ping behind a long write would wait as long. A peer that takes
    // nothing any more is pinged as usual.
    core::Task<std::optional<core::Status>> send_ping_unless_busy(std::string payload, std::chrono::milliseconds limit);
    // Closes the connection at once, without a Close frame; pending and later operations fail.
    void close_now();

private:
    std::shared_ptr<Impl> impl_;
};

// Opens a connection to a ws:// or wss:// URL. TLS connections verify the peer's certificate
// against the system store (SSL_CERT_FILE / SSL_CERT_DIR are honoured) and its host name, with SNI.
core::Task<core::Result<std::shared_ptr<Connection>>> connect(std::string url, ConnectOptions options = {});

}  // namespace tamberg::net::websocket
