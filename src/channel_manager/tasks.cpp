// The manager's three background tasks: keep-alive, channel updates and incoming messages.

#include "channel_manager/tasks.hpp"

#include <algorithm>

#include "channel_manager/task_steps.hpp"
#include "core/log.hpp"
#include "core/task.hpp"
#include "parts/deploy/log_positions.hpp"

namespace tamberg::channel_manager {

namespace {

namespace asio = core::asio;

// Sets or lifts the program's freeze mark; a failed save is only logged. A mark already as asked
// writes no file. Called with no lock of the channels held: the save may wait for a slow disk.
core::Task<void> set_refresh_tailing(const std::string& program_id, bool value) {
    auto saved = co_await parts::deploy::LogPositions::update(program_id, [value](parts::deploy::LogPositions& p) {
        if (p.refresh_tailing == value) return false;
        p.refresh_tailing = value;
        return true;
    });
    if (!saved)
        core::log::debug(manager_target, "Error saving log positions for program {}: {}", program_id,
                         saved.error().message);
}

core::Task<void> keep_alive_pass(const SharedChannelMap& channels, RefreshMarks& marks, const ChannelSettings& settings) {
    {
        auto map = co_await channels->lock();
        std::vector<std::pair<std::string, std::uint16_t>> rows;
        rows.reserve(map->size());
        for (const auto& [name, shared] : *map) {
            auto socket = co_await shared->lock();
            rows.emplace_back(name, socket->pings_in_flight);
        }
        core::log::debug(manager_target, "\n{}", channel_table(rows));

        bool removed = false;
        for (auto it = map->begin(); it != map->end();) {
            auto socket = co_await it->second->lock();
            const auto count = socket->pings_in_flight;
            if (keep_alive_before_ping(count).action == KeepAliveStep::Action::RemoveUnanswered) {
                core::log::debug(manager_target, "Channel '{}' failed to respond after {} pings. Removing it.",
                                 it->first, count);
                socket.release();
                it = map->erase(it);
                removed = true;
                continue;
            }
            // A connection busy writing is alive: the peer takes what it is sent, which answers
            // for it as a Pong would. It is passed over rather than waited for with the map held,
            // and a Ping behind what is still on its way would come back too late to count.
            auto sent = co_await socket->stream->send_ping_unless_busy(std::string(), settings.ping_timeout);
            if (!sent) {
                socket->pings_in_flight = 0;
                ++it;
                continue;
            }
            const auto next = keep_alive_after_ping(count, sent->ok());
            if (next.remove) {
                socket.release();
                it = map->erase(it);
                removed = true;
                continue;
            }
            if (next.mark) {
                marks.set(socket->program_id, true);
                core::log::debug(manager_target, "Instructed to re-position the logs for program_id {}",
                                 socket->program_id);
                co_await core::sleep(settings.marked_pause);
            }
            socket->pings_in_flight = next.pings_in_flight;
            ++it;
        }
        // Only a removal is news to those waiting for the map to change.
        if (!removed) map.unchanged();
    }
}

core::Task<void> keep_alive_loop(SharedChannelMap channels, std::shared_ptr<RefreshMarks> marks, ChannelSettings settings) {
    for (;;) {
        core::log::debug(manager_target, "Pinging program channels.");
        co_await core::sleep(settings.keep_alive_wait);
        co_await keep_alive_pass(channels, *marks, settings);
    }
}

core::Task<void> channel_update_loop(core::Guarded<ChannelManager> manager, LogsUpToDate logs_up_to_date,
                                     std::chrono::milliseconds period) {
    core::Interval interval(period);
    for (;;) {
        co_await interval.tick();
        auto own = co_await manager->lock();
        auto updated = co_await own->update_managed_channels(logs_up_to_date);
        if (!updated) core::log::debug(manager_target, "Failed to update managed channels: {}", updated.error().display());
    }
}

}  // namespace

// A free lock is taken at once; waiting through the fair queue costs a hand-off between threads,
// which a round woken by one frame should not pay for every channel.
namespace {
template <typename T>
core::Task<typename core::AsyncMutex<T>::Guard> lock_now(core::AsyncMutex<T>& mutex) {
    if (auto guard = mutex.try_lock()) co_return std::move(*guard);
    co_return co_await mutex.lock();
}

bool same_socket(const std::weak_ptr<core::AsyncMutex<Socket>>& watched, const SharedSocket& socket) {
    return !watched.owner_before(socket) && !socket.owner_before(watched);
}

// One queued frame of a channel whose socket the caller holds.
void handle_one(Socket& socket, const std::string& name, RefreshMarks& marks) {
    auto event = socket.stream->try_next_event();
    if (!event) return;
    const auto step = message_step(event->kind);
    if (step.reset_pings) socket.pings_in_flight = 0;
    if (step.clear_mark) marks.set(socket.program_id, false);
    if (step.log_unsupported) core::log::debug(manager_target, "Unsupported message type received on channel {}.", name);
}
}  // namespace

void RefreshMarks::set(const std::string& program_id, bool refresh_tailing) {
    {
        std::lock_guard l(m_);
        auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.first == program_id; });
        if (it != pending_.end()) it->second = refresh_tailing;
        else pending_.emplace_back(program_id, refresh_tailing);
    }
    (void)bell_->try_send(core::Unit{});  // full: the writer is rung already
}

void RefreshMarks::start(core::TaskGroup& tasks) {
    {
        std::lock_guard l(m_);
        if (std::exchange(started_, true)) return;
    }
    tasks.spawn("channel marks", shared_from_this()->write_loop());
}

core::Task<void> RefreshMarks::write_loop() {
    auto self = shared_from_this();
    for (;;) {
        (void)co_await bell_->receive();
        std::vector<std::pair<std::string, bool>> taken;
        {
            std::lock_guard l(m_);
            taken.swap(pending_);
        }
        for (const auto& [program_id, value] : taken) co_await set_refresh_tailing(program_id, value);
    }
}

MessageReader::MessageReader(SharedChannelMap channels, std::shared_ptr<RefreshMarks> marks)
    : channels_(std::move(channels)), marks_(std::move(marks)), changes_(channels_->changes()) {}

core::Task<void> MessageReader::sweep() {
    auto map = co_await lock_now(*channels_);
    // The sweep writes nothing in the map, and what it sees is every change so far.
    map.unchanged();
    (void)changes_.try_select();
    std::size_t at = 0;
    for (const auto& [name, shared] : *map) {
        // The map's order rarely changes, so the channel is nearly always where it was.
        std::size_t found = at;
        while (found < watched_.size() && !same_socket(watched_[found].socket, shared)) ++found;
        if (found == watched_.size()) {
            // New to the reader: its socket is the only way to its connection.
            auto socket = co_await lock_now(*shared);
            watched_.push_back(Watched{shared, socket->stream->readiness(), false});
            handle_one(*socket, name, *marks_);
        } else if (watched_[found].ready.queued()) {
            auto socket = co_await lock_now(*shared);
            handle_one(*socket, name, *marks_);
        }
        if (found != at) std::swap(watched_[found], watched_[at]);
        watched_[at].ended = watched_[at].ready.over();
        ++at;
    }
    // What is left is gone from the map.
    watched_.erase(watched_.begin() + static_cast<std::ptrdiff_t>(at), watched_.end());
}

core::Task<void> MessageReader::wait() {
    auto ex = co_await core::asio::this_coro::executor;
    auto enlist = [this, &ex](core::detail::WaiterPtr w) {
        changes_.observe_select(w, ex);
        for (const auto& watched : watched_)
            if (!watched.ended) watched.ready.observe(w);
    };
    if (!co_await core::detail::wait_on(enlist)) core::detail::throw_aborted();
}

namespace {

core::Task<void> message_loop(SharedChannelMap channels, std::shared_ptr<RefreshMarks> marks) {
    MessageReader reader(std::move(channels), std::move(marks));
    for (;;) {
        co_await reader.sweep();
        co_await reader.wait();
    }
}

}  // namespace

void ChannelManager::handle_keep_alives(core::TaskGroup& tasks) const {
    marks_->start(tasks);
    tasks.spawn("channel keep-alive", keep_alive_loop(channels_, marks_, settings_));
}

void ChannelManager::handle_channels(core::TaskGroup& tasks, LogsUpToDate logs_up_to_date) const {
    auto own = core::make_guarded(ChannelManager(*this));
    tasks.spawn("channel update", channel_update_loop(std::move(own), std::move(logs_up_to_date),
                                                                  settings_.update_period));
}

void ChannelManager::handle_message_processing(core::TaskGroup& tasks) const {
    marks_->start(tasks);
    tasks.spawn("channel message", message_loop(channels_, marks_));
}

}  // namespace tamberg::channel_manager
