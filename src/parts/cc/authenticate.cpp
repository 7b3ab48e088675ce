/*
 * Fetches the link credentials through one authorization on a newly built default AgentApi,
 * keeping only the command-and-control channel and token.
 */
#include "parts/cc/authenticate.hpp"

#include "parts/api/api.hpp"

namespace tamberg::parts::cc {

core::Task<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
    auto api = api::AgentApi::create_default();
    auto response = co_await api.authorize();
    if (!response) co_return std::nullopt;
    co_return ApiSocketCreds{response->command_and_control_channel.channel, response->command_and_control_channel.token};
}

// Each call reloads the configuration and builds a new HTTP client.
core::Task<std::optional<ApiSocketCreds>> CloudAuthenticator::authenticate() { co_return co_await authenticate_to_cloud(); }

}  // namespace tamberg::parts::cc
