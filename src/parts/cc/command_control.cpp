#include "parts/cc/command_control.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "core/log.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/program_state.hpp"

namespace tamberg::parts::cc {

namespace asio = core::asio;

namespace {

// The manager's start, logged as ever; on a second handle of the manager (the same provider and
// channels), so that no one waits for its lock meanwhile.
core::Task<void> start_channel_manager(channel_manager::ChannelManager manager, SharedLogsUpToDate logs_up_to_date,
                                       core::TaskGroup& tasks) {
    auto initialized = co_await manager.initialize(logs_up_to_date, tasks);
    if (initialized)
        core::log::info(cc_target, "Channel manager initialized successfully.");
    else
        core::log::error(cc_target, "Failed to initialize channel manager: {}", initialized.error().debug());
}

}  // namespace

SharedChannelManager set_up_channel_manager(SharedLogsUpToDate logs_up_to_date, core::TaskGroup& tasks) {
    auto provider = std::make_shared<channel_manager::ChannelApiClient>(config::AgentConfig::load());
    auto manager = std::make_unique<channel_manager::ChannelManager>(std::move(provider));
    tasks.spawn("channel manager start", start_channel_manager(*manager, std::move(logs_up_to_date), tasks),
                core::TaskEnd::Expected);
    return core::make_guarded(std::move(manager));
}

CommandControl CommandControl::create() {
    auto api = api::AgentApi::create_default();
    auto config = config::AgentConfig::load();
    return CommandControl(std::move(api), std::move(config));
}

CommandControl::CommandControl(api::AgentApi api, config::AgentConfig config, CommandControlSettings settings)
    : api_(std::move(api)), config_(std::move(config)), settings_(std::move(settings)) {
    if (!settings_.online_check.authenticator) settings_.online_check.authenticator = std::make_shared<CloudAuthenticator>();
    if (!settings_.link.authenticator) settings_.link.authenticator = std::make_shared<CloudAuthenticator>();
}

core::Task<core::Status> CommandControl::initialize(AgentState state, core::TaskGroup& tasks) const {
    core::log::info(cc_target, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
    // Never returns: without it the mode stays where it was last set.
    tasks.spawn("online check", periodically_check_online_state(state.mode, settings_.online_check));
    // The link and the supervisor wait for no channel set-up: a log host that does not answer
    // would hold back every command for as long as its set-up takes.
    state.channel_manager = set_up_channel_manager(state.logs_up_to_date, tasks);
    start_maxq_worker_loop(state, settings_.link, tasks);
    // Both never return: without them the program logs or the program states stop reaching the cloud.
    tasks.spawn("program logs", send_program_logs(state.mode, state.logs_up_to_date, state.channel_manager));
    tasks.spawn("program state", send_program_state_to_cloud(state.mode));
    co_return core::Unit{};
}

}  // namespace tamberg::parts::cc
