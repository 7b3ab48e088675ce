// The agent's open log channels: one outgoing WebSocket connection per granted channel, each
// bound to one device program, opened only from the cloud's grants.
//
// Locks are always taken in the order manager, channel map, one socket; the `logs_up_to_date`
// flag is never locked while the same task holds the map or a socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/sockets.hpp"
#include "core/async.hpp"
#include "core/result.hpp"
#include "core/task.hpp"

namespace tamberg::channel_manager {

inline constexpr std::string_view manager_target = "tamberg::channel_manager::manager";
inline constexpr std::string_view program_log_channel_type = "program-log-channel";

// Where the manager gets the grants from. One object serves several tasks at once.
class ChannelApiProvider {
public:
    virtual ~ChannelApiProvider() = default;
    // The current grants in the cloud's order (possibly none), or nothing when they could not be
    // obtained (the reason is already logged).
    virtual core::Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() const = 0;
};

class ChannelProviderErr {
public:
    enum class Kind : std::uint8_t {
        WebSocketConnErr,
        UnknownWebSocketTypeReturned,
        CannotSendMsgErr,
        NoChannelFound,
        NoGrants,
        TimeoutErr,
        NoAcknowledgmentErr,
        SocketErr,
    };

    ChannelProviderErr(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    std::string_view name() const;
    // "WebSocket connection failed: {text}" and so on.
    std::string display() const;
    // `Name("text")`, the text debug-quoted.
    std::string debug() const;

private:
    Kind kind_ = Kind::SocketErr;
    std::string text_;
};

using ChannelResult = core::Result<void, ChannelProviderErr>;
using LogsUpToDate = core::Guarded<bool>;
using SharedSocket = std::shared_ptr<core::AsyncMutex<Socket>>;
using ChannelMap = std::unordered_map<std::string, SharedSocket>;
using SharedChannelMap = core::Guarded<ChannelMap>;

// Bounds and timings. The defaults are the agent's; tests shorten them.
struct ChannelSettings {
    // Connecting, TLS and the opening handshake of one channel.
    std::chrono::milliseconds setup_timeout{std::chrono::seconds(10)};
    // One keep-alive Ping; past it the ping counts as failed and the channel is removed.
    std::chrono::milliseconds ping_timeout{std::chrono::seconds(5)};
    // Each log frame; past it the send fails with CannotSendMsgErr.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(10)};
    std::size_t max_message_size = net::websocket::default_max_message_size;

    // Keep-alive: the wait before each pass, and the pause after each marked channel.
    std::chrono::milliseconds keep_alive_wait{std::chrono::seconds(3)};
    std::chrono::milliseconds marked_pause{std::chrono::seconds(2)};
    std::chrono::milliseconds update_period{std::chrono::seconds(5)};
    // Batch sending: after each chunk, and after each batch call that found the channel.
    std::chrono::milliseconds chunk_pause{10};
    std::chrono::milliseconds batch_pause{500};
};

// Frames per write-and-flush of a batch.
inline constexpr std::size_t batch_chunk_size = 100;
// The sizes of the consecutive chunks a batch of `count` frames is sent in.
std::vector<std::size_t> batch_chunk_sizes(std::size_t count);

// "program-log-channel-{program_id}"
std::string channel_key(std::string_view program_id);

class RefreshMarks;

class ChannelManager {
public:
    explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, ChannelSettings settings = {});

    // A second handle on the same provider and the same channel map.
    ChannelManager(const ChannelManager&) = default;
    ChannelManager& operator=(const ChannelManager&) = default;

    // Fetches the grants, starts the three tasks in `tasks` (whatever the outcome) and opens every
    // granted channel, the set-ups side by side. A grant that fails is passed over; the result is
    // the first failure.
    core::Task<ChannelResult> initialize(LogsUpToDate logs_up_to_date, core::TaskGroup& tasks);
    // Opens the granted channels whose names are not open, not being opened and not waiting for
    // their next try, side by side, passing over those that fail; the result is the first failure
    // (the last one of a grant that waits for its next try). A grant whose connection failed is
    // tried again after a pause that grows with each failure.
    core::Task<ChannelResult> update_managed_channels(LogsUpToDate logs_up_to_date);
    // Opens one channel and puts it in the map (replacing one of the same name), then clears
    // `logs_up_to_date`. The map is not held while the connection is set up (bounded).
    core::Task<ChannelResult> add_managed_channel(ChannelGrant grant, LogsUpToDate logs_up_to_date);
    core::Task<core::Result<std::shared_ptr<net::websocket::Connection>>> get_web_socket(std::string url) const;

    // The background tasks; each starts at once and runs until its group cancels it.
    void handle_keep_alives(core::TaskGroup& tasks) const;
    void handle_channels(core::TaskGroup& tasks, LogsUpToDate logs_up_to_date) const;
    void handle_message_processing(core::TaskGroup& tasks) const;

    // Writes the frames to the program's first channel in the map, in chunks of 100, each chunk
    // followed by a short pause.
    core::Task<ChannelResult> send_program_batch_logs(std::string program_id, std::vector<std::string> messages);
    // Writes one entry to the program's first channel; a failure stores the entry's time minus
    // 60 s as the program's position.
    core::Task<ChannelResult> send_program_log(std::string program_id, std::string body, std::string timestamp);

    const SharedChannelMap& channels() const { return channels_; }
    // The freeze marks the keep-alive and message tasks hand over to be written.
    const std::shared_ptr<RefreshMarks>& marks() const { return marks_; }
    const ChannelSettings& settings() const { return settings_; }

private:
    // The connection of the program's first channel in the map, or none. The map and each socket
    // are held only to look: the senders write with neither held, so that a slow uplink stalls
    // no other user of the channels (the connection keeps its writes in order itself).
    core::Task<std::shared_ptr<net::websocket::Connection>> find_stream(const std::string& program_id) const;
    struct SetUps;
    // The grants a call opens (by index), and the outcome already known of those it passes over.
    struct Claimed {
        std::vector<std::size_t> to_open;
        std::vector<std::optional<ChannelResult>> outcomes;
    };
    core::Task<Claimed> claim(const std::vector<ChannelGrant>& grants, bool only_new);
    core::Task<ChannelResult> open_claimed(std::vector<ChannelGrant> grants, Claimed claimed, LogsUpToDate logs_up_to_date);
    void start_tasks(core::TaskGroup& tasks, const LogsUpToDate& logs_up_to_date) const;

    std::shared_ptr<ChannelApiProvider> api_provider_;
    SharedChannelMap channels_;
    std::shared_ptr<RefreshMarks> marks_;
    std::shared_ptr<SetUps> set_ups_;
    ChannelSettings settings_;
};

// The process's manager, behind its own lock (the dispatcher, deployments and log tailers).
using SharedChannelManager = core::Guarded<std::unique_ptr<ChannelManager>>;

}  // namespace tamberg::channel_manager
