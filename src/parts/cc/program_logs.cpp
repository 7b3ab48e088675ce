/*
 * Binds the generic tailer and supervisor to the agent: each log entry becomes a base64-wrapped
 * JSON frame, positions go to LogPositions with a replay margin, and batches go out over the
 * program's channel through the shared channel manager. channel_tailer_io bundles these three
 * operations into a TailerIo, which tail_logs and program_log_task pair with default
 * TailerSettings. agent_program_logs_settings joins the cloud fetch and the local container
 * listing with a detached tailer start, and send_program_logs gives the supervisor logs tasks
 * built from it. Sending locks the manager first, then its channel map, and sends nothing when the
 * program has no channel.
 */
#include "parts/cc/program_logs.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/json/serialize.hpp>

#include "channel_manager/manager.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/rfc3339.hpp"
#include "core/task.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/api/api.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/log_positions.hpp"

namespace tamberg::parts::cc {

using channel_manager::channel_key;
using channel_manager::ChannelResult;

namespace {
// The stored position trails the handled line by this much; for example, a line at 100 s stores
// 40,000,000 microseconds.
constexpr std::int64_t replay_seconds = 60;
}

// The inner object holds the body and createdAt in unix nanoseconds, or JSON null when the
// timestamp does not parse; for example, 1970-01-01T00:00:01Z gives 1000000000. The inner object
// is serialized and base64-encoded, so the outer object has only the "payload" key.
boost::json::object create_payload(std::string_view body, std::string_view timestamp) {
    boost::json::object inner;
    inner["body"] = body;
    std::optional<std::int64_t> created_at;
    if (auto instant = core::rfc3339::parse(timestamp)) created_at = instant->unix_nanos();
    if (created_at) inner["createdAt"] = *created_at;
    else inner["createdAt"] = nullptr;
    boost::json::object entry;
    entry["payload"] = core::base64_encode(boost::json::serialize(inner));
    return entry;
}

std::string entry_frame(std::string_view body, std::string_view timestamp) {
    return boost::json::serialize(create_payload(body, timestamp));
}

// The closure writes nothing and returns false when the timestamp does not parse; save errors are
// only logged at debug, and the caller learns of neither.
core::Task<void> update_log_position(std::string program_id, std::string timestamp,
                                     std::optional<std::int64_t> not_before) {
    auto instant = core::rfc3339::parse(timestamp);
    auto saved = co_await parts::deploy::LogPositions::update(program_id, [&](parts::deploy::LogPositions& positions) {
        if (!instant) return false;
        // An absent not_before becomes the smallest int64, so it never wins; a line at 100 s with
        // not_before 50,000,000 stores 50,000,000, not 40,000,000.
        const auto position = std::max(instant->minus_seconds(replay_seconds).unix_micros(),
                                       not_before.value_or(std::numeric_limits<std::int64_t>::min()));
        positions.set_position(program_id, parts::deploy::LogPositionData{std::to_string(position)});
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

// Returns false without sending when there is no manager or no channel for the program.
core::Task<bool> send_batch_logs(SharedChannelManager channel_manager, std::string program_id, const LogBatch& batch) {
    ChannelResult result;
    std::chrono::milliseconds pause{};
    {
        auto manager = co_await channel_manager->lock();
        if (!*manager) co_return false;
        bool present = false;
        {
            // The map lock is taken inside the manager lock and dropped before the send; keep that
            // order.
            auto map = co_await (*manager)->channels()->lock();
            present = map->contains(channel_key(program_id));
        }
        if (!present) co_return false;
        std::vector<std::string> frames;
        frames.reserve(batch.size());
        // Only the frames are sent; the bodies are kept for the debug lines below.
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
    // Every attempt pauses, sent or not, which paces each tailer's sends.
    co_await core::sleep(pause);
    co_return result.ok();
}

// The line is split at its first space into timestamp and body: "<time> hello world" sends "hello
// world" at "<time>". A missing manager or channel, a line without a space, or a time that does
// not parse all return success without sending.
core::Task<core::Status> send_log(SharedChannelManager channel_manager, std::string program_id, std::string log) {
    auto manager = co_await channel_manager->lock();
    if (!*manager) co_return core::Unit{};
    bool present = false;
    {
        auto map = co_await (*manager)->channels()->lock();
        present = map->contains(channel_key(program_id));
    }
    if (!present) co_return core::Unit{};
    const auto blank = log.find(' ');
    if (blank == std::string::npos) co_return core::Unit{};
    std::string timestamp = log.substr(0, blank);
    std::string body = log.substr(blank + 1);
    // Not a log line: there is no time to send it with.
    if (!core::rfc3339::parse(timestamp)) co_return core::Unit{};
    const auto pause = (*manager)->settings().batch_pause;
    auto result = co_await (*manager)->send_program_log(program_id, body, timestamp);
    if (result) {
        // The manager lock is released before the debug line and the pause; a failed send returns
        // an Error carrying the debug text instead.
        manager.release();
        core::log::debug(program_logs_target, "Sent Docker log to cloud for program_id {}: {}", program_id, body);
        co_await core::sleep(pause);
        co_return core::Unit{};
    }
    core::log::debug(program_logs_target, "Failed to send log: {} to channel: {}, Error: {}", log, program_id,
                     result.error().debug());
    co_return core::Error(result.error().debug());
}

namespace {

core::Task<std::optional<std::vector<api::DeviceProgram>>> fetch_device_programs() {
    // A fresh AgentApi is made for each fetch, so a retry does not reuse the failed one.
    const auto agent_api = api::AgentApi::create_default();
    co_return co_await agent_api.get_device_programs();
}

core::Task<std::optional<std::set<std::string>>> local_container_names() {
    // Listing does not touch logs_up_to_date; the manager just needs one.
    deploy::DockerManager manager(net::docker::DockerClient::from_local_defaults(), core::make_guarded(true));
    auto listed = co_await manager.list_containers();
    if (!listed) co_return std::nullopt;
    std::set<std::string> names;
    // Only the names are kept; start_program_logs matches them against program ids.
    for (const auto& entry : *listed) names.insert(entry.first);
    co_return names;
}

}  // namespace

TailerIo channel_tailer_io(SharedChannelManager channel_manager) {
    TailerIo io;
    io.make_entry = [](std::string_view body, std::string_view timestamp) {
        return entry_frame(body, timestamp);
    };
    io.advance_position = [](std::string program_id, std::string timestamp, std::optional<std::int64_t> not_before) {
        return update_log_position(std::move(program_id), std::move(timestamp), not_before);
    };
    // Only send_batch needs the channel manager; the other two operations keep no state.
    io.send_batch = [channel_manager](std::string program_id, const LogBatch& batch) {
        return send_batch_logs(channel_manager, std::move(program_id), batch);
    };
    return io;
}

// Arguments are named before the co_await: g++ 12 destroys a temporary argument of a co_await'ed
// call twice.
core::Task<void> tail_logs(std::string program_id, SharedChannelManager channel_manager) {
    auto io = channel_tailer_io(std::move(channel_manager));
    TailerSettings settings;
    co_await tail_logs(std::move(program_id), std::move(io), std::move(settings));
}

core::Task<void> program_log_task(std::string program_id, SharedChannelManager channel_manager,
                                  ShutdownReceiver shutdown) {
    auto io = channel_tailer_io(std::move(channel_manager));
    TailerSettings settings;
    co_await program_log_task(std::move(program_id), std::move(shutdown), std::move(io), std::move(settings));
}

ProgramLogsSettings agent_program_logs_settings(SharedChannelManager channel_manager) {
    ProgramLogsSettings settings;
    settings.fetch_device_programs = fetch_device_programs;
    settings.container_names = local_container_names;
    // Each tailer keeps its own copy of the shared manager handle and its own receiving side of
    // the shutdown watch.
    settings.start_tailer = [channel_manager](const core::asio::any_io_executor& executor, std::string program_id,
                                              ShutdownReceiver shutdown) {
        // Ends at the shutdown signal or with the program's log stream.
        core::spawn_task(executor, "program log tailer " + program_id,
                         program_log_task(program_id, channel_manager, std::move(shutdown)), core::TaskEnd::Expected);
    };
    return settings;
}

core::Task<void> start_program_logs(ShutdownReceiver shutdown, SharedChannelManager channel_manager) {
    auto settings = agent_program_logs_settings(std::move(channel_manager));
    co_await start_program_logs(std::move(shutdown), std::move(settings));
}

core::Task<void> send_program_logs(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date,
                                   SharedChannelManager channel_manager) {
    SupervisorSettings settings;
    // The supervisor calls this at each start and restart, so every logs task lists the containers
    // and fetches the programs afresh.
    settings.logs_task = [channel_manager](ShutdownReceiver shutdown) {
        return start_program_logs(std::move(shutdown), channel_manager);
    };
    co_await send_program_logs(std::move(mode), std::move(logs_up_to_date), std::move(settings));
}

}  // namespace tamberg::parts::cc
