#include "channel_manager/manager.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/cc/program_logs.hpp"

namespace tamberg::channel_manager {

std::string_view ChannelProviderErr::name() const {
    switch (kind_) {
        case Kind::WebSocketConnErr: return "WebSocketConnErr";
        case Kind::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
        case Kind::CannotSendMsgErr: return "CannotSendMsgErr";
        case Kind::NoChannelFound: return "NoChannelFound";
        case Kind::NoGrants: return "NoGrants";
        case Kind::TimeoutErr: return "TimeoutErr";
        case Kind::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
        case Kind::SocketErr: return "SocketErr";
    }
    return "SocketErr";
}

std::string ChannelProviderErr::display() const {
    switch (kind_) {
        case Kind::WebSocketConnErr: return fmt::format("WebSocket connection failed: {}", text_);
        case Kind::UnknownWebSocketTypeReturned: return fmt::format("Unknown type of web socket returned: {}", text_);
        case Kind::CannotSendMsgErr: return fmt::format("Cannot send message: {}", text_);
        case Kind::NoChannelFound: return fmt::format("No channel found for the given parameter: {}", text_);
        case Kind::NoGrants: return fmt::format("No channel grants: {}", text_);
        case Kind::TimeoutErr: return fmt::format("Timeout error: {}", text_);
        case Kind::NoAcknowledgmentErr: return fmt::format("No ack received error: {}", text_);
        case Kind::SocketErr: return fmt::format("Socket error: {}", text_);
    }
    return text_;
}

std::string ChannelProviderErr::debug() const {
    return fmt::format("{}({})", name(), core::text::debug_quoted(text_));
}

std::vector<std::size_t> batch_chunk_sizes(std::size_t count) {
    std::vector<std::size_t> sizes;
    for (std::size_t at = 0; at < count; at += batch_chunk_size) sizes.push_back(std::min(batch_chunk_size, count - at));
    return sizes;
}

std::string channel_key(std::string_view program_id) { return fmt::format("program-log-channel-{}", program_id); }

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, ChannelSettings settings)
    : api_provider_(std::move(api_provider)),
      channels_(core::make_guarded(ChannelMap{})),
      settings_(settings) {}

core::Task<ChannelResult> ChannelManager::initialize(LogsUpToDate logs_up_to_date, core::TaskGroup& tasks) {
    ChannelResult result = core::Unit{};
    auto grants = co_await api_provider_->get_channel_grants();
    if (grants) {
        // Named, not a temporary argument (g++ 12 co_await temporaries, see core/async.hpp).
        auto adding = add_each(std::move(*grants), logs_up_to_date, false);
        result = co_await std::move(adding);
    } else {
        result = ChannelProviderErr(ChannelProviderErr::Kind::NoGrants,
                                    "Failed to retrieve channel grants during initialisation. The API returned no data.");
    }
    // The tasks run whatever happened: a device that boots before its network is up gets its
    // channels from the update task once the cloud answers, and they are pinged and read.
    handle_keep_alives(tasks);
    handle_channels(tasks, logs_up_to_date);
    handle_message_processing(tasks);
    co_return result;
}

core::Task<ChannelResult> ChannelManager::update_managed_channels(LogsUpToDate logs_up_to_date) {
    auto grants = co_await api_provider_->get_channel_grants();
    if (!grants) co_return ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
    auto adding = add_each(std::move(*grants), std::move(logs_up_to_date), true);
    co_return co_await std::move(adding);
}

core::Task<ChannelResult> ChannelManager::add_each(std::vector<ChannelGrant> grants, LogsUpToDate logs_up_to_date,
                                                   bool only_new) {
    // A grant that cannot be opened keeps no other from being opened; the first failure is the
    // result, so that it is still reported.
    ChannelResult first = core::Unit{};
    for (auto& grant : grants) {
        if (only_new) {
            bool present = false;
            {
                auto map = co_await channels_->lock();
                map.unchanged();
                present = map->contains(grant.channel_name);
            }
            if (present) continue;
            core::log::info(manager_target, "New channel with name {} discovered. Adding to managed list.",
                            grant.channel_name);
        }
        auto added = co_await add_managed_channel(std::move(grant), logs_up_to_date);
        if (!added && first) first = std::move(added);
    }
    co_return first;
}

core::Task<ChannelResult> ChannelManager::add_managed_channel(ChannelGrant grant, LogsUpToDate logs_up_to_date) {
    {
        auto map = co_await channels_->lock();
        if (grant.channel_type.type != program_log_channel_type)
            co_return ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type);
        auto connection = co_await get_web_socket(grant.url);
        if (!connection) co_return ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, connection.error().message);
        auto socket = std::make_shared<core::AsyncMutex<Socket>>(Socket{grant.channel_type.program_id, *connection, 0});
        (*map)[grant.channel_name] = std::move(socket);
    }
    co_await logs_up_to_date->set(false);
    co_return core::Unit{};
}

core::Task<core::Result<std::shared_ptr<net::websocket::Connection>>> ChannelManager::get_web_socket(std::string url) const {
    net::websocket::ConnectOptions options;
    options.max_message_size = settings_.max_message_size;
    options.setup_timeout = settings_.setup_timeout;
    co_return co_await net::websocket::connect(std::move(url), std::move(options));
}

core::Task<ChannelResult> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string> messages) {
    std::vector<std::string> names;
    {
        auto map = co_await channels_->lock();
        map.unchanged();
        names.reserve(map->size());
        for (const auto& entry : *map) names.push_back(entry.first);
    }
    for (const auto& name : names) {
        SharedSocket shared;
        {
            auto map = co_await channels_->lock();
            map.unchanged();
            auto it = map->find(name);
            if (it == map->end()) continue;
            shared = it->second;
        }
        auto socket = co_await shared->lock();
        if (socket->program_id != program_id) continue;

        const auto count = messages.size();
        std::optional<core::Error> failure;
        auto next = messages.begin();
        for (const auto size : batch_chunk_sizes(count)) {
            const auto end = next + static_cast<std::ptrdiff_t>(size);
            std::vector<std::string> chunk(std::make_move_iterator(next), std::make_move_iterator(end));
            next = end;
            auto sent = co_await socket->stream->send_texts_within(std::move(chunk), settings_.write_timeout);
            if (!sent) {
                failure = sent.error();
                break;
            }
            co_await core::sleep(settings_.chunk_pause);
        }
        core::log::debug(manager_target, "Sent {} logs for batching.", count);
        socket.release();
        if (failure) {
            // No entry time is at hand here, so the stored position stays where it is: the lines
            // of this batch come back with the 60 s replay of the next reopen.
            co_await parts::cc::update_log_position(program_id, std::string());
            co_return ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, failure->message);
        }
        co_return core::Unit{};
    }
    co_await parts::cc::update_log_position(program_id, std::string());
    co_return ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id);
}

core::Task<ChannelResult> ChannelManager::send_program_log(std::string program_id, std::string body,
                                                           std::string timestamp) {
    auto map = co_await channels_->lock();
    map.unchanged();
    for (const auto& [name, shared] : *map) {
        auto socket = co_await shared->lock();
        if (socket->program_id != program_id) continue;
        std::vector<std::string> frame;
        frame.push_back(parts::cc::entry_frame(body, timestamp));
        auto sent = co_await socket->stream->send_texts_within(std::move(frame), settings_.write_timeout);
        core::log::debug(manager_target, "sent PROGRAM_LOG: {} with the timestamp: {}", body, timestamp);
        socket.release();
        if (!sent) {
            co_await parts::cc::update_log_position(program_id, timestamp);
            co_return ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, sent.error().message);
        }
        co_return core::Unit{};
    }
    co_await parts::cc::update_log_position(program_id, timestamp);
    co_return ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id);
}

}  // namespace tamberg::channel_manager
