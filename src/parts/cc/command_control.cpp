#include "parts/cc/command_control.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "core/log.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/program_state.hpp"

namespace tamberg::parts::cc {

namespace asio = core::asio;

core::Task<SharedChannelManager> set_up_channel_manager(SharedLogsUpToDate logs_up_to_date, core::TaskGroup& tasks) {
    auto provider = std::make_shared<channel_manager::ChannelApiClient>(config::AgentConfig::load());
    auto shared = core::make_guarded(std::make_unique<channel_manager::ChannelManager>(std::move(provider)));
    {
        auto manager = co_await shared->lock();
        auto initialized = co_await (*manager)->initialize(logs_up_to_date, tasks);
        if (initialized)
            core::log::info(cc_target, "Channel manager initialized successfully.");
        else
            core::log::error(cc_target, "Failed to initialize channel manager: {}", initialized.error().debug());
    }
    co_return shared;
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
    // The online check already runs while the channel manager waits for the cloud; the link
    // starts only once the manager's initialisation is over, whatever its outcome.
    state.channel_manager = co_await set_up_channel_manager(state.logs_up_to_date, tasks);
    start_maxq_worker_loop(state, settings_.link, tasks);
    // Both never return: without them the program logs or the program states stop reaching the cloud.
    tasks.spawn("program logs", send_program_logs(state.mode, state.logs_up_to_date, state.channel_manager));
    tasks.spawn("program state", send_program_state_to_cloud(state.mode));
    co_return core::Unit{};
}

}  // namespace tamberg::parts::cc
