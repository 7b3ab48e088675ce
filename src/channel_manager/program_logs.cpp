/*
 * Turns log entries into channel frames and sends them through the shared manager. create_payload
 * and entry_frame build the frame text. send_log and send_batch_logs lock the manager, check that
 * the program's channel key is in the map, and hand the work to the manager's senders.
 * update_log_position writes a program's stored position back when a send cannot be made. Both
 * senders hold the manager lock until the send returns and release it before their pause.
 */
#include "channel_manager/program_logs.hpp"

#include <boost/json/serialize.hpp>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "parts/deploy/log_positions.hpp"

namespace tamberg::channel_manager {

namespace {
// The replay window: the stored position is set this many seconds before the entry's time, so that
// the next reopen sends these seconds again.
constexpr std::int64_t replay_seconds = 60;
}

boost::json::object create_payload(std::string_view body, std::string_view timestamp) {
    boost::json::object inner;
    inner["body"] = body;
    std::optional<std::int64_t> created_at;
    // createdAt is null when the timestamp does not parse; otherwise it is nanoseconds since the
    // epoch.
    if (auto instant = core::rfc3339::parse(timestamp)) created_at = instant->unix_nanos();
    if (created_at) inner["createdAt"] = *created_at;
    else inner["createdAt"] = nullptr;
    boost::json::object entry;
    // The inner object is serialized compactly and base64-encoded, so the frame carries a single
    // string field.
    entry["payload"] = core::base64_encode(boost::json::serialize(inner));
    return entry;
}

std::string entry_frame(std::string_view body, std::string_view timestamp) {
    return boost::json::serialize(create_payload(body, timestamp));
}

core::Task<void> update_log_position(std::string program_id, std::string timestamp) {
    auto instant = core::rfc3339::parse(timestamp);
    // The update is called even for an unparsable timestamp; the callback then returns false and
    // sets nothing.
    auto saved = co_await parts::deploy::LogPositions::update(program_id, [&](parts::deploy::LogPositions& positions) {
        if (!instant) return false;
        // For example, a time of 1,000,000 s since the epoch gives (1,000,000 − 60) × 1,000,000 =
        // 999940000000, which is stored as that decimal string.
        const auto position = instant->minus_seconds(replay_seconds).unix_micros();
        positions.set_position(program_id, parts::deploy::LogPositionData{std::to_string(position)});
        // Clearing refresh_tailing lifts the program's freeze mark together with storing the new
        // position.
        positions.refresh_tailing = false;
        return true;
    });
    if (!instant) {
        core::log::debug(program_logs_target, "Failed to parse log timestamp: {}", timestamp);
        co_return;
    }
    if (!saved)
        core::log::debug(program_logs_target, "Error saving log positions for program {}: {}", program_id,
                         saved.error().message);
}

core::Task<void> send_batch_logs(SharedChannelManager channel_manager, std::string program_id, const LogBatch& batch) {
    ChannelResult result;
    std::chrono::milliseconds pause{};
    {
        // The manager lock covers the presence check and the whole send; leaving this block
        // releases it before the pause.
        auto manager = co_await channel_manager->lock();
        if (!*manager) co_return;
        bool present = false;
        {
            auto map = co_await (*manager)->channels()->lock();
            // Only a channel under the program's key counts; without one, the batch is dropped
            // with nothing logged and no pause.
            present = map->contains(channel_key(program_id));
        }
        if (!present) co_return;
        std::vector<std::string> frames;
        frames.reserve(batch.size());
        for (const auto& entry : batch) frames.push_back(entry.first);
        pause = (*manager)->settings().batch_pause;
        result = co_await (*manager)->send_program_batch_logs(program_id, std::move(frames));
    }
    if (result) {
        for (const auto& entry : batch)
            core::log::debug(program_logs_target, "Sent Docker log to cloud for program_id {}: {}", program_id,
                             entry.second);
    } else {
        core::log::debug(program_logs_target, "Failed to send batch logs for program_id: {}, Error: {}", program_id,
                         result.error().debug());
    }
    co_await core::sleep(pause);
}

core::Task<core::Status> send_log(SharedChannelManager channel_manager, std::string program_id, std::string log) {
    auto manager = co_await channel_manager->lock();
    if (!*manager) co_return core::Unit{};
    bool present = false;
    {
        auto map = co_await (*manager)->channels()->lock();
        present = map->contains(channel_key(program_id));
    }
    if (!present) co_return core::Unit{};
    // The line is split at its first blank, with the time before it and the body after it; a line
    // with no blank returns success and sends nothing.
    const auto blank = log.find(' ');
    if (blank == std::string::npos) co_return core::Unit{};
    std::string timestamp = log.substr(0, blank);
    std::string body = log.substr(blank + 1);
    // Not a log line: there is no time to send it with.
    if (!core::rfc3339::parse(timestamp)) co_return core::Unit{};
    const auto pause = (*manager)->settings().batch_pause;
    auto result = co_await (*manager)->send_program_log(program_id, body, timestamp);
    if (result) {
        // The lock is released before the pause so that other users of the manager are not held
        // up; on failure it stays held until return.
        manager.release();
        core::log::debug(program_logs_target, "Sent Docker log to cloud for program_id {}: {}", program_id, body);
        co_await core::sleep(pause);
        co_return core::Unit{};
    }
    core::log::debug(program_logs_target, "Failed to send log: {} to channel: {}, Error: {}", log, program_id,
                     result.error().debug());
    // The error's debug form becomes the Status message.
    co_return core::Error(result.error().debug());
}

}  // namespace tamberg::channel_manager
