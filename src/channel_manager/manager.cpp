#include "channel_manager/manager.hpp"

#include <map>
#include <mutex>
#include <set>

#include "channel_manager/task_steps.hpp"
#include "channel_manager/tasks.hpp"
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

// What the copies of one manager know of the set-ups: the names being set up now, and the
// grants whose set-up failed, with when to try them again.
struct ChannelManager::SetUps {
    struct Failing {
        unsigned failures = 0;
        core::Clock::time_point retry_at;
        ChannelProviderErr error;
    };
    std::mutex m;
    std::set<std::string> in_progress;
    std::map<std::string, Failing> failing;
};

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, ChannelSettings settings)
    : api_provider_(std::move(api_provider)),
      channels_(core::make_guarded(ChannelMap{})),
      marks_(std::make_shared<RefreshMarks>()),
      set_ups_(std::make_shared<SetUps>()),
      settings_(settings) {}

core::Task<ChannelResult> ChannelManager::initialize(LogsUpToDate logs_up_to_date, core::TaskGroup& tasks) {
    auto grants = co_await api_provider_->get_channel_grants();
    if (!grants) {
        // The tasks run whatever happened: a device that boots before its network is up gets its
        // channels from the update task once the cloud answers, and they are pinged and read.
        start_tasks(tasks, logs_up_to_date);
        co_return ChannelProviderErr(ChannelProviderErr::Kind::NoGrants,
                                     "Failed to retrieve channel grants during initialisation. The API returned no data.");
    }
    auto claimed = co_await claim(*grants, false);
    // The tasks start before the set-ups end: a channel that opens at once is pinged and read
    // while a host that does not answer still holds its own set-up. The update task passes over
    // the names claimed here.
    start_tasks(tasks, logs_up_to_date);
    auto opening = open_claimed(std::move(*grants), std::move(claimed), std::move(logs_up_to_date));
    co_return co_await std::move(opening);
}

void ChannelManager::start_tasks(core::TaskGroup& tasks, const LogsUpToDate& logs_up_to_date) const {
    handle_keep_alives(tasks);
    handle_channels(tasks, logs_up_to_date);
    handle_message_processing(tasks);
}

core::Task<ChannelResult> ChannelManager::update_managed_channels(LogsUpToDate logs_up_to_date) {
    auto grants = co_await api_provider_->get_channel_grants();
    if (!grants) co_return ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, "No channel grants found.");
    auto claimed = co_await claim(*grants, true);
    auto opening = open_claimed(std::move(*grants), std::move(claimed), std::move(logs_up_to_date));
    co_return co_await std::move(opening);
}

core::Task<ChannelManager::Claimed> ChannelManager::claim(const std::vector<ChannelGrant>& grants, bool only_new) {
    Claimed claimed;
    claimed.outcomes.resize(grants.size());
    std::set<std::string> mine;
    const auto now = core::current_clock()->now();
    for (std::size_t i = 0; i < grants.size(); ++i) {
        const auto& name = grants[i].channel_name;
        if (mine.contains(name)) {
            // Twice in one answer: at start-up both are opened, the later one kept; an update
            // opens the first only.
            if (!only_new) claimed.to_open.push_back(i);
            continue;
        }
        if (only_new) {
            auto map = co_await channels_->lock();
            map.unchanged();
            if (map->contains(name)) continue;
        }
        {
            std::lock_guard l(set_ups_->m);
            if (set_ups_->in_progress.contains(name)) continue;
            // A grant that keeps failing waits for its turn; its last failure stands meanwhile.
            if (auto it = set_ups_->failing.find(name); it != set_ups_->failing.end() && now < it->second.retry_at) {
                claimed.outcomes[i] = ChannelResult(it->second.error);
                continue;
            }
            set_ups_->in_progress.insert(name);
        }
        mine.insert(name);
        if (only_new)
            core::log::info(manager_target, "New channel with name {} discovered. Adding to managed list.", name);
        claimed.to_open.push_back(i);
    }
    co_return claimed;
}

core::Task<ChannelResult> ChannelManager::open_claimed(std::vector<ChannelGrant> grants, Claimed claimed,
                                                       LogsUpToDate logs_up_to_date) {
    // One set-up task per name, side by side: a host that does not answer holds up only its own
    // grants. The grants of one name are opened in their order.
    std::map<std::string, std::vector<std::size_t>> by_name;
    std::vector<std::string> names;
    for (const auto i : claimed.to_open) {
        auto& slot = by_name[grants[i].channel_name];
        if (slot.empty()) names.push_back(grants[i].channel_name);
        slot.push_back(i);
    }
    auto outcomes = std::make_shared<std::vector<std::optional<ChannelResult>>>(std::move(claimed.outcomes));
    {
        core::TaskGroup set_ups(co_await core::asio::this_coro::executor);
        for (const auto& name : names) {
            std::vector<ChannelGrant> mine;
            for (const auto i : by_name[name]) mine.push_back(grants[i]);
            set_ups.spawn("channel set-up",
                          [](ChannelManager self, std::vector<ChannelGrant> mine, std::vector<std::size_t> at,
                             LogsUpToDate flag, std::shared_ptr<std::vector<std::optional<ChannelResult>>> outcomes)
                              -> core::Task<void> {
                              for (std::size_t k = 0; k < mine.size(); ++k)
                                  (*outcomes)[at[k]] = co_await self.add_managed_channel(std::move(mine[k]), flag);
                          }(*this, std::move(mine), by_name[name], logs_up_to_date, outcomes),
                          core::TaskEnd::Expected);
        }
        auto waiting = set_ups.wait();
        co_await set_ups.stop_after(std::move(waiting));
    }
    const auto now = core::current_clock()->now();
    {
        std::lock_guard l(set_ups_->m);
        for (const auto& name : names) {
            set_ups_->in_progress.erase(name);
            const auto& last = (*outcomes)[by_name[name].back()];
            // Only a connection that failed waits before its next try: a refused type costs nothing.
            if (last && !*last && last->error().kind() == ChannelProviderErr::Kind::WebSocketConnErr) {
                auto& failing = set_ups_->failing.try_emplace(name, SetUps::Failing{0, now, last->error()}).first->second;
                ++failing.failures;
                failing.retry_at = now + set_up_retry_pause(failing.failures);
                failing.error = last->error();
            } else {
                set_ups_->failing.erase(name);
            }
        }
    }
    // A grant that cannot be opened keeps no other from being opened; the first failure in the
    // grants' order is the result, so that it is still reported.
    for (auto& outcome : *outcomes)
        if (outcome && !*outcome) co_return std::move(*outcome);
    co_return core::Unit{};
}

core::Task<ChannelResult> ChannelManager::add_managed_channel(ChannelGrant grant, LogsUpToDate logs_up_to_date) {
    if (grant.channel_type.type != program_log_channel_type)
        co_return ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type);
    // The map is not held while the connection is set up: every ping and send would wait for it.
    auto connection = co_await get_web_socket(grant.url);
    if (!connection) co_return ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, connection.error().message);
    {
        auto map = co_await channels_->lock();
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

core::Task<std::shared_ptr<net::websocket::Connection>> ChannelManager::find_stream(const std::string& program_id) const {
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
        socket.unchanged();
        if (socket->program_id == program_id) co_return socket->stream;
    }
    co_return nullptr;
}

core::Task<ChannelResult> ChannelManager::send_program_batch_logs(std::string program_id,
                                                                  std::vector<std::string> messages) {
    auto stream = co_await find_stream(program_id);
    if (!stream) {
        co_await parts::cc::update_log_position(program_id, std::string());
        co_return ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id);
    }
    const auto count = messages.size();
    std::optional<core::Error> failure;
    auto next = messages.begin();
    for (const auto size : batch_chunk_sizes(count)) {
        const auto end = next + static_cast<std::ptrdiff_t>(size);
        std::vector<std::string> chunk(std::make_move_iterator(next), std::make_move_iterator(end));
        next = end;
        auto sent = co_await stream->send_texts_within(std::move(chunk), settings_.write_timeout);
        if (!sent) {
            failure = sent.error();
            break;
        }
        co_await core::sleep(settings_.chunk_pause);
    }
    core::log::debug(manager_target, "Sent {} logs for batching.", count);
    if (failure) {
        // No entry time is at hand here, so the stored position stays where it is: the lines
        // of this batch come back with the 60 s replay of the next reopen.
        co_await parts::cc::update_log_position(program_id, std::string());
        co_return ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, failure->message);
    }
    co_return core::Unit{};
}

core::Task<ChannelResult> ChannelManager::send_program_log(std::string program_id, std::string body,
                                                           std::string timestamp) {
    auto stream = co_await find_stream(program_id);
    if (!stream) {
        co_await parts::cc::update_log_position(program_id, timestamp);
        co_return ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id);
    }
    std::vector<std::string> frame;
    frame.push_back(parts::cc::entry_frame(body, timestamp));
    auto sent = co_await stream->send_texts_within(std::move(frame), settings_.write_timeout);
    core::log::debug(manager_target, "sent PROGRAM_LOG: {} with the timestamp: {}", body, timestamp);
    if (!sent) {
        co_await parts::cc::update_log_position(program_id, timestamp);
        co_return ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, sent.error().message);
    }
    co_return core::Unit{};
}

}  // namespace tamberg::channel_manager
