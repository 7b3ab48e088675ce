// The cloud REST client: authentication, the device's programs and the relay notice, plus the
// device facts that authentication sends (operating system name and fingerprint).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "net/http/http_client.hpp"
#include "parts/config.hpp"
#include "parts/system_info.hpp"

namespace tamberg::parts::api {

inline constexpr std::chrono::seconds authorize_timeout{30};

// The most body an answer of the cloud REST API may carry; past it the call fails as a failed
// exchange does, instead of holding whatever a portal or proxy streams. Lists of the device's
// programs (and of their log channels) grow with the programs; every other answer is small.
inline constexpr std::size_t answer_body_limit = std::size_t{1} << 20;         // 1 MiB
inline constexpr std::size_t program_list_body_limit = std::size_t{16} << 20;  // 16 MiB

struct CommandAndControlChannelResponse {
    std::string channel;
    std::string token;
};
inline auto describe(core::json::Tag<CommandAndControlChannelResponse>) {
    using core::json::field;
    using R = CommandAndControlChannelResponse;
    return core::json::record<R>("CommandAndControlChannelResponse", field("channel", &R::channel),
                                 field("token", &R::token));
}

struct LumarelTunnelResponse {
    std::string consumer_token;
    std::string producer_token;
};
inline auto describe(core::json::Tag<LumarelTunnelResponse>) {
    using core::json::field;
    using R = LumarelTunnelResponse;
    return core::json::record<R>("LumarelTunnelResponse", field("consumerToken", &R::consumer_token),
                                 field("producerToken", &R::producer_token));
}

struct AuthorizeResponse {
    CommandAndControlChannelResponse command_and_control_channel;
    LumarelTunnelResponse lumarel_tunnel;
};
inline auto describe(core::json::Tag<AuthorizeResponse>) {
    using core::json::field;
    using R = AuthorizeResponse;
    return core::json::record<R>("AuthorizeResponse",
                                 field("commandAndControlChannel", &R::command_and_control_channel),
                                 field("lumarelTunnel", &R::lumarel_tunnel));
}

struct AuthorizeError {
    std::string message;
};
inline auto describe(core::json::Tag<AuthorizeError>) {
    return core::json::record<AuthorizeError>("AuthorizeError",
                                              core::json::field("message", &AuthorizeError::message));
}

struct DeviceProgram {
    std::string id;
    std::string name;
    bool hard_realtime = false;
};
inline auto describe(core::json::Tag<DeviceProgram>) {
    using core::json::field;
    using R = DeviceProgram;
    return core::json::record<R>("DeviceProgram", field("id", &R::id), field("name", &R::name),
                                 field("hardRealtime", &R::hard_realtime));
}

struct GetDeviceProgramsResponse {
    std::vector<DeviceProgram> programs;
};
inline auto describe(core::json::Tag<GetDeviceProgramsResponse>) {
    return core::json::record<GetDeviceProgramsResponse>(
        "GetDeviceProgramsResponse", core::json::field("programs", &GetDeviceProgramsResponse::programs));
}

// "https://" followed by the build's cloud REST API host.
std::string base_url();

class AgentApi {
public:
    AgentApi(std::shared_ptr<net::http::HttpClient> client, config::AgentConfig config);
    // A fresh default HTTP client and a freshly loaded configuration.
    static AgentApi create_default();

    // Present on status 200; absent on every failure.
    core::Task<std::optional<AuthorizeResponse>> authorize() const;
    // The device's programs on status 200 (possibly empty); absent on every failure.
    core::Task<std::optional<std::vector<DeviceProgram>>> get_device_programs() const;
    core::Task<core::Status> notify_relay_changes_completed() const;

    // Tests point the client at a local server and shorten the authentication time-out.
    AgentApi& set_base_url(std::string url);
    AgentApi& set_authorize_timeout(std::chrono::milliseconds timeout);
    AgentApi& set_system_paths(system_info::SystemPaths paths);
    // Bounds every request built by json_request (none by default); authentication keeps its own.
    AgentApi& set_request_timeout(std::optional<std::chrono::milliseconds> timeout);

    const std::string& url_base() const { return base_url_; }
    const std::shared_ptr<net::http::HttpClient>& client() const { return client_; }
    const config::AgentConfig& config() const { return config_; }
    const system_info::SystemPaths& system_paths() const { return paths_; }

    // A request to base URL + path with the JSON content-type and accept headers, the answer body
    // bounded by answer_body_limit, and, when `authenticated`, the agent id and secret headers (a
    // missing id or secret is fatal).
    net::http::Request json_request(std::string method, std::string_view path, bool authenticated) const;

private:
    std::shared_ptr<net::http::HttpClient> client_;
    config::AgentConfig config_;
    std::string base_url_;
    std::chrono::milliseconds authorize_timeout_{authorize_timeout};
    std::optional<std::chrono::milliseconds> request_timeout_;
    system_info::SystemPaths paths_;
};

// "linux" or "windows" from the kernel's OS type; every failure is fatal.
std::string get_operating_system_name(const system_info::SystemPaths& paths = {});
// The device fingerprint: 64 lower-case hex characters; every failure is fatal.
std::string get_machine_id(const system_info::SystemPaths& paths = {});

}  // namespace tamberg::parts::api
