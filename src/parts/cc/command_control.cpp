#include "parts/cc/command_control.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "core/log.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/program_state.hpp"

namespace tamberg::parts::cc {

namespace asio = core::asio;

core::Task<SharedChannelManager> set_up_channel_manager(SharedLogsUpToDate logs_up_to_date) {
    auto provider = std::make_shared<channel_manager::ChannelApiClient>(config::AgentConfig::load());
    auto shared = core::make_guarded(std::make_unique<channel_manager::ChannelManager>(std::move(provider)));
    {
        auto manager = co_await shared->lock();
        auto initialized = co_await (*manager)->initialize(logs_up_to_date);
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

core::Task<core::Status> CommandControl::initialize(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date) const {
    core::log::info(cc_target, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, periodically_check_online_state(mode, settings_.online_check), asio::detached);
    // The online check already runs while the channel manager waits for the cloud; the link
    // starts only once the manager's initialisation is over, whatever its outcome.
    auto channel_manager = co_await set_up_channel_manager(logs_up_to_date);
    co_await start_maxq_worker_loop(mode, channel_manager, logs_up_to_date, settings_.link);
    asio::co_spawn(executor, send_program_logs(mode, logs_up_to_date, channel_manager), asio::detached);
    asio::co_spawn(executor, send_program_state_to_cloud(mode), asio::detached);
    co_return core::Unit{};
}

}  // namespace tamberg::parts::cc
