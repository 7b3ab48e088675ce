#include "parts/cc/program_logs.hpp"
#include "core/task.hpp"

#include <boost/asio/co_spawn.hpp>

#include "channel_manager/program_logs.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/api/api.hpp"
#include "parts/deploy/docker.hpp"

namespace tamberg::parts::cc {

namespace {

core::Task<std::optional<std::vector<api::DeviceProgram>>> fetch_device_programs() {
    const auto agent_api = api::AgentApi::create_default();
    co_return co_await agent_api.get_device_programs();
}

core::Task<std::optional<std::set<std::string>>> local_container_names() {
    // Listing does not touch logs_up_to_date; the manager just needs one.
    deploy::DockerManager manager(net::docker::DockerClient::from_local_defaults(), core::make_guarded(true));
    auto listed = co_await manager.list_containers();
    if (!listed) co_return std::nullopt;
    std::set<std::string> names;
    for (const auto& entry : *listed) names.insert(entry.first);
    co_return names;
}

}  // namespace

TailerIo channel_tailer_io(SharedChannelManager channel_manager) {
    TailerIo io;
    io.make_entry = [](std::string_view body, std::string_view timestamp) {
        return channel_manager::entry_frame(body, timestamp);
    };
    io.advance_position = [](std::string program_id, std::string timestamp) {
        return channel_manager::update_log_position(std::move(program_id), std::move(timestamp));
    };
    io.send_batch = [channel_manager](std::string program_id, const LogBatch& batch) {
        return channel_manager::send_batch_logs(channel_manager, std::move(program_id), batch);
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
    settings.logs_task = [channel_manager](ShutdownReceiver shutdown) {
        return start_program_logs(std::move(shutdown), channel_manager);
    };
    co_await send_program_logs(std::move(mode), std::move(logs_up_to_date), std::move(settings));
}

}  // namespace tamberg::parts::cc
