// The grants provider over the cloud REST API.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "net/http/http_client.hpp"
#include "parts/config.hpp"

namespace tamberg::channel_manager {

inline constexpr std::string_view api_target = "tamberg::channel_manager::api";
// The whole exchange, from connecting to the end of the answer's body.
inline constexpr std::chrono::seconds channel_grants_timeout{30};

class ChannelApiClient final : public ChannelApiProvider {
public:
    // The id and secret are read here, once (a missing one is fatal); later changes of the
    // configuration file reach the grants call only after a restart.
    explicit ChannelApiClient(parts::config::AgentConfig config);
    // Tests point the client at a local server and may shorten the time-out.
    ChannelApiClient(parts::config::AgentConfig config, std::string base_url,
                     std::chrono::milliseconds timeout = channel_grants_timeout);

    // One GET; every failure logs one error line and gives nothing.
    core::Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() const override;

private:
    std::shared_ptr<net::http::HttpClient> client_;
    std::string base_url_;
    std::string agent_id_;
    std::string agent_secret_;
    std::chrono::milliseconds timeout_;
};

// The body of an answer as text in the charset its content type names (UTF-8 when it names
// none or one we do not know); bytes that do not decode are replaced.
std::string decode_body(const net::http::Response& response);

}  // namespace tamberg::channel_manager
