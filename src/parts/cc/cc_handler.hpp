// The command-and-control link: the connect, receive and ping loops around the one link
// connection, and the envelope and acknowledgement of each message that arrives on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/websocket/websocket.hpp"
#include "parts/cc/authenticate.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/cc/link_steps.hpp"
#include "core/task.hpp"
#include "parts/agent_state.hpp"
#include "parts/cc/dispatch.hpp"
#include "parts/cc/envelope.hpp"

namespace tamberg::parts::cc {

inline constexpr std::string_view cc_handler_target = "tamberg::parts::cc::cc_handler";

using LinkConnection = std::shared_ptr<net::websocket::Connection>;
// The link connection; empty means not connected.
using SharedLinkSocket = core::Guarded<LinkConnection>;
// Pings sent on the current connection since the last Pong or since it was made.
using SharedMissedPings = core::Guarded<std::uint16_t>;

inline constexpr std::chrono::milliseconds link_connect_cycle{2000};
inline constexpr std::chrono::milliseconds link_ping_interval{2000};
inline constexpr std::chrono::milliseconds link_receive_pause{100};
inline constexpr std::chrono::milliseconds link_read_window{50};
inline constexpr std::size_t subscription_name_length = 10;

// "wss://" + the build's consumer endpoint host.
std::string consumer_endpoint();

struct LinkSettings {
    std::string consumer_endpoint = cc::consumer_endpoint();
    std::chrono::milliseconds connect_cycle = link_connect_cycle;
    std::chrono::milliseconds ping_interval = link_ping_interval;
    std::chrono::milliseconds receive_pause = link_receive_pause;
    std::chrono::milliseconds read_window = link_read_window;
    // Required; CommandControl puts in the cloud's.
    std::shared_ptr<Authenticator> authenticator;
    std::shared_ptr<CommandHandlers> handlers = default_command_handlers();
};

// The online check's period in seconds; a fixed value of the build.
inline constexpr std::uint16_t c2c_reconnect_time = 4;

struct OnlineCheckSettings {
    std::chrono::steady_clock::duration period = std::chrono::seconds(c2c_reconnect_time);
    // Required; CommandControl puts in the cloud's.
    std::shared_ptr<Authenticator> authenticator;
    // Starts one detached WireGuard refresh on a step to online mode.
    std::function<void(const core::asio::any_io_executor&)> start_wireguard_refresh;
};


// Every tick authenticates afresh: online on success, autonomous on failure. Never returns.
core::Task<void> periodically_check_online_state(SharedConnectionMode mode, OnlineCheckSettings settings);

// The link's own shared values, held by its three loops.
struct LinkState {
    SharedLinkSocket cc_socket = core::make_guarded(LinkConnection{});
    SharedMissedPings missed_pings = core::make_guarded(std::uint16_t{0});
};

// Starts the ping, connect and receive loops in this order in `tasks`, around a new link socket
// and missed-ping count (or the ones given, which a test watches).
void start_maxq_worker_loop(AgentState state, LinkSettings settings, core::TaskGroup& tasks, LinkState link = {});

// 10 characters drawn uniformly from A-Z, a-z and 0-9.
std::string random_subscription_name();

// endpoint + "/" + channel + "/" + subscription + "?subscriptionType=Key_Shared&receiverQueueSize=50&token=...".
// The channel goes in as given, its "/" separating path segments; characters that a URL path
// cannot hold are percent-encoded.
std::string build_link_url(std::string_view endpoint, const ApiSocketCreds& creds, std::string_view subscription);

// Opens the link for these credentials (a fresh subscription name each time) and logs the outcome.
core::Task<std::optional<LinkConnection>> create_web_socket_client(ApiSocketCreds creds, const LinkSettings& settings);

// The three loops never return: each runs as long as the process, and an end of one (only by an
// exception or by its owner's cancellation) leaves the link without that duty.
core::Task<void> connect_loop(AgentState state, LinkState link, LinkSettings settings);
core::Task<void> receive_loop(AgentState state, LinkState link, LinkSettings settings);
core::Task<void> ping_loop(AgentState state, LinkState link, LinkSettings settings);


// Unwraps one text frame, runs its command and acknowledges it on `connection` (all but a removal).
core::Task<void> pre_prepare_message_proc(std::string text, LinkConnection connection, AgentState state,
                                          std::shared_ptr<CommandHandlers> handlers = default_command_handlers());

}  // namespace tamberg::parts::cc
