#include "parts/cc/cc_handler.hpp"

#include "core/text.hpp"

#include <cctype>
#include <exception>
#include <random>

#include <boost/asio/co_spawn.hpp>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "build_config.hpp"
#include "core/base64.hpp"
#include "core/cancellation.hpp"
#include "core/form_urlencoded.hpp"
#include "core/json_parse.hpp"
#include "core/log.hpp"
#include "parts/cc/wireguard.hpp"

namespace tamberg::parts::cc {

namespace json = boost::json;
using net::websocket::EventKind;

std::string consumer_endpoint() { return "wss://" + std::string(build::consumer_endpoint_host); }

std::string random_subscription_name() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string name;
    for (std::size_t i = 0; i < subscription_name_length; ++i) name.push_back(alphabet[pick(rng)]);
    return name;
}

namespace {

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The channel goes into the path as it stands ("/" separates its segments, and a "%" that already
// starts an escape keeps it); every byte a URL path cannot hold is percent-encoded, so the URL
// parser accepts any channel text.
std::string encode_path_text(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    static constexpr std::string_view path_chars = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool keep = std::isalnum(c) || path_chars.find(static_cast<char>(c)) != std::string_view::npos ||
                    (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2]));
        if (keep) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0x0F]);
    }
    return out;
}

}  // namespace

std::string build_link_url(std::string_view endpoint, const ApiSocketCreds& creds, std::string_view subscription) {
    std::string url(endpoint);
    url += "/";
    url += encode_path_text(creds.channel);
    url += "/";
    url += subscription;
    url += "?";
    url += core::form_urlencode_pairs(
        {{"subscriptionType", "Key_Shared"}, {"receiverQueueSize", "50"}, {"token", creds.token}});
    return url;
}

core::Task<std::optional<LinkConnection>> create_web_socket_client(ApiSocketCreds creds, const LinkSettings& settings) {
    auto url = build_link_url(settings.consumer_endpoint, creds, random_subscription_name());
    auto connection = co_await net::websocket::connect(std::move(url));
    if (!connection) {
        core::log::error(cc_handler_target, "Could not create web socket connection: {}", connection.error().message);
        co_return std::nullopt;
    }
    core::log::info(cc_handler_target, "Websocket connection created successfully");
    co_return std::move(*connection);
}

core::Task<void> connect_loop(AgentState state, LinkState link, LinkSettings settings) {
    auto& mode = state.mode;
    auto& cc_socket = link.cc_socket;
    auto& missed_pings = link.missed_pings;
    auto mode_changes = mode->changes();
    auto socket_changes = cc_socket->changes();
    for (;;) {
        if (!link_in_use(co_await mode->get())) {
            co_await mode_changes.changed();  // nothing to do until the agent is online
            continue;
        }
        {
            auto socket = co_await cc_socket->lock();
            if (!acts_on_link(LinkLoop::Connect, *socket != nullptr)) {
                socket.unchanged();
                socket.release();
                // Connected: nothing to do until the ping loop drops the link or the mode
                // changes; the next look comes the usual cycle after that.
                co_await core::select_random(socket_changes, mode_changes);
                co_await core::sleep(settings.connect_cycle);
                continue;
            }
            core::log::info(cc_handler_target, "Reconnecting");
            auto creds = co_await settings.authenticator->authenticate();
            if (!creds) {
                core::log::error(cc_handler_target, "Cannot connect to API to open command and control link.");
                socket.unchanged();
                socket.release();
                co_await core::sleep(settings.connect_cycle);
                continue;
            }
            core::log::info(cc_handler_target, "Connecting to command and control channel {} at {}", creds->channel,
                            settings.consumer_endpoint);
            auto connection = co_await create_web_socket_client(std::move(*creds), settings);
            *socket = connection ? *connection : nullptr;
            if (*socket) {
                auto missed = co_await missed_pings->lock();
                *missed = missed_pings_after_connect(*missed, true);
            } else {
                socket.unchanged();  // still none
            }
        }
        co_await core::sleep(settings.connect_cycle);
    }
}

core::Task<void> receive_loop(AgentState state, LinkState link, LinkSettings settings) {
    auto& mode = state.mode;
    auto& cc_socket = link.cc_socket;
    auto& missed_pings = link.missed_pings;
    auto mode_changes = mode->changes();
    auto socket_changes = cc_socket->changes();
    for (;;) {
        if (!link_in_use(co_await mode->get())) {
            co_await mode_changes.changed();  // autonomous: the link is left unread
            continue;
        }
        // Waits holding nothing until a frame is queued on the link, or the link or the mode
        // changes; then it looks again from the top. A link whose stream is over has nothing
        // more to read: only its replacement (or the mode) is waited for.
        LinkConnection connection = co_await cc_socket->get();
        if (!connection || connection->readiness().over()) {
            co_await core::select_random(socket_changes, mode_changes);
            continue;
        }
        if (auto ready = connection->readiness(); !ready.ready()) {
            co_await core::select_random(ready, socket_changes, mode_changes);
            continue;
        }
        // Held from the read through the command and its acknowledgement: Pings and reconnects
        // wait for a running command, and the acknowledgement goes out on the connection that
        // delivered the message.
        auto socket = co_await cc_socket->lock();
        socket.unchanged();
        if (!acts_on_link(LinkLoop::Receive, *socket != nullptr) || *socket != connection) continue;
        auto next = connection->try_next_event();
        if (!next) continue;
        auto event = std::move(*next);
        switch (on_frame(event.kind)) {
            case FrameAction::ResetPings: {
                auto missed = co_await missed_pings->lock();
                *missed = 0;
                break;
            }
            case FrameAction::HandleCommand: {
                // A command that broke must not end the loop, whatever it threw: it ends the
                // handling of that message only. The loop's own cancellation ends the loop.
                std::optional<std::string> failure;
                std::exception_ptr thrown;
                try {
                    co_await pre_prepare_message_proc(std::move(event.payload), connection, state, settings.handlers);
                } catch (const std::exception& e) {
                    failure = e.what();
                    thrown = std::current_exception();
                } catch (...) {
                    failure = "an exception that is not a std::exception";
                    thrown = std::current_exception();
                }
                if (thrown && core::is_cancellation(thrown, (co_await core::asio::this_coro::cancellation_state).cancelled()))
                    std::rethrow_exception(thrown);
                if (failure) core::log::error(cc_handler_target, "Handling a command failed: {}", *failure);
                break;
            }
            case FrameAction::None: break;  // the ping loop finds a dead connection
        }
    }
}

core::Task<void> ping_loop(AgentState state, LinkState link, LinkSettings settings) {
    auto& mode = state.mode;
    auto& cc_socket = link.cc_socket;
    auto& missed_pings = link.missed_pings;
    auto mode_changes = mode->changes();
    for (;;) {
        co_await core::sleep(settings.ping_interval);
        if (!link_in_use(co_await mode->get())) {
            // No Pings while autonomous: the next one is an interval after the mode changes.
            co_await mode_changes.changed();
            continue;
        }
        auto socket = co_await cc_socket->lock();
        auto missed = co_await missed_pings->lock();
        if (!acts_on_link(LinkLoop::Ping, *socket != nullptr)) {
            socket.unchanged();
            continue;
        }
        auto sent = co_await (*socket)->send_ping();
        const auto outcome = after_ping(*missed, static_cast<bool>(sent));
        *missed = outcome.missed_pings;
        switch (outcome.drop) {
            case LinkDrop::None:
                socket.unchanged();  // the link stays: the loops waiting on it sleep on
                break;
            case LinkDrop::PingsLost:
                core::log::info(cc_handler_target, "Maximum pings of {} lost", link_max_missed_pings - 1);
                socket->reset();  // without a Close frame
                break;
            case LinkDrop::PingFailed:
                core::log::info(cc_handler_target, "Could not send a ping: {}", sent.error().message);
                socket->reset();
                break;
        }
        missed.release();  // missed_pings before cc_socket
    }
}

core::Task<void> periodically_check_online_state(SharedConnectionMode mode, OnlineCheckSettings settings) {
    core::Interval interval(settings.period);
    for (;;) {
        co_await interval.tick();
        auto creds = co_await settings.authenticator->authenticate();
        if (!creds) {
            auto current = co_await mode->lock();
            const auto step = online_check_step(*current, false);
            if (step.line) core::log::info(cc_handler_target, "{}", *step.line);
            // Every 4 s the same mode again: only a step wakes the tasks that wait for one.
            if (*current == step.mode) current.unchanged();
            *current = step.mode;
            continue;
        }
        // Read, released, then set: the check is the mode's only writer.
        const auto step = online_check_step(co_await mode->get(), true);
        if (step.line) core::log::info(cc_handler_target, "{}", *step.line);
        if (step.start_refresh) {
            auto executor = co_await core::asio::this_coro::executor;
            if (settings.start_wireguard_refresh) settings.start_wireguard_refresh(executor);
            else spawn_wireguard_refresh(executor);
        }
        co_await mode->set(step.mode);
    }
}

void start_maxq_worker_loop(AgentState state, LinkSettings settings, core::TaskGroup& tasks, LinkState link) {
    tasks.spawn("ping loop", ping_loop(state, link, settings));
    tasks.spawn("connect loop", connect_loop(state, link, settings));
    tasks.spawn("receive loop", receive_loop(state, link, settings));
}

namespace {

// Whether a handled message is acknowledged: its payload is JSON with a string `type` that is not
// a removal.
bool wants_acknowledgement(const std::string& payload) {
    auto message = core::parse_json(payload);
    if (!message || !message->is_object()) return false;
    const json::value* type = message->get_object().if_contains("type");
    return type && type->is_string() && type->get_string() != type_remove_program;
}

}  // namespace

core::Task<void> pre_prepare_message_proc(std::string text, LinkConnection connection, AgentState state,
                                          std::shared_ptr<CommandHandlers> handlers) {
    auto envelope = core::json::read<MessageEnvelope>(text);
    if (!envelope) {
        core::log::info(cc_handler_target, "Unable to decode JSON");
        co_return;
    }
    auto payload = envelope->decode_payload();
    if (!payload) {
        core::log::info(cc_handler_target, "Error: {}", payload.error().message);
        co_return;
    }
    co_await parse_and_switch_message(*payload, std::move(state),
                                      std::move(handlers));
    if (!wants_acknowledgement(*payload)) co_return;
    auto sent = co_await connection->send_text(acknowledgement_frame(envelope->message_id));
    if (sent) core::log::info(cc_handler_target, "Sent ACK for message");
    else core::log::error(cc_handler_target, "Failed to send ACK: {}", sent.error().message);
}

}  // namespace tamberg::parts::cc
