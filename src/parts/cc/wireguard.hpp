// WireGuard relay refresh: started by the online check on every step to online mode and by the
// "wireguard:let-latest-config" command. It sends the routing table, fetches the interface's
// configuration, restarts the interface with it and tells the cloud the relay is in place.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "core/process.hpp"
#include "parts/api/api.hpp"

namespace tamberg::parts::cc {

// The refresh steps log under the command-and-control module, the commands and the two requests
// under their own.
inline constexpr std::string_view wireguard_target = "tamberg::parts::cc";
inline constexpr std::string_view wireguard_commands_target = "tamberg::parts::cc::wireguard";

inline constexpr std::string_view wireguard_interface = "varnoke0";
inline constexpr const char* wireguard_config_path = "/etc/wireguard/varnoke0.conf";
inline constexpr std::chrono::seconds wireguard_restart_pause{5};
// The refresh's requests have no limit of their own; a hung cloud must not hold a refresh (and
// with it every later one) for good.
inline constexpr std::chrono::seconds wireguard_request_timeout{30};
// Each command's bound (by the process's clock): a `wg-quick up` that keeps retrying a name lookup
// is killed there, instead of holding this refresh and every later one.
inline constexpr std::chrono::seconds wireguard_command_timeout = core::local_command_timeout;

struct CloudLinkGetWireguardConfigResponse {
    std::string wireguard_config_file;  // standard padded base64 of the whole file
};
inline auto describe(core::json::Tag<CloudLinkGetWireguardConfigResponse>) {
    return core::json::record<CloudLinkGetWireguardConfigResponse>(
        "CloudLinkGetWireguardConfigResponse",
        core::json::field("wireguardConfigFile", &CloudLinkGetWireguardConfigResponse::wireguard_config_file));
}

// Where a refresh talks to and writes. Production uses the defaults; tests point the cloud at a
// local server, the file into a temporary directory and shorten the pause.
struct WireguardSettings {
    std::function<api::AgentApi()> make_api = [] { return api::AgentApi::create_default(); };
    std::filesystem::path config_path = wireguard_config_path;
    std::chrono::steady_clock::duration restart_pause = wireguard_restart_pause;
    std::chrono::milliseconds request_timeout = wireguard_request_timeout;
    std::chrono::milliseconds command_timeout = wireguard_command_timeout;
    std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
};

// True from 05:00:00 up to 05:02:59 local time, when refreshes are skipped.
bool in_wireguard_quiet_window(std::chrono::system_clock::time_point now);

// One refresh of the relay interface. Refreshes of one process run one after the other: a refresh
// that finds another running waits for it, so two never take the interface down and up over each
// other, and then looks at the quiet window again.
core::Task<void> get_latest_wireguard_config(WireguardSettings settings = {});

// Writes the decoded configuration and restarts the interface; true exactly when the file was
// written and the interface came up.
core::Task<bool> update_wireguard_config(std::string config_base64, WireguardSettings settings = {});

// The steps of a refresh, each logging its own outcome. A command that does not end within
// `bound` is killed and counts as one that could not be run, with a line that names the bound.
core::Task<void> api_req_push_local_state_to_cloud(const WireguardSettings& settings);
core::Task<std::optional<std::string>> api_req_get_wireguard_config(const WireguardSettings& settings);
core::Task<bool> bring_down_wireguard_interface(std::string_view name, std::chrono::milliseconds bound);
core::Task<bool> bring_up_wireguard_interface(std::string_view name, std::chrono::milliseconds bound);
core::Task<void> enable_packet_forwarding(std::chrono::milliseconds bound);

// Writes `bytes` to `path` with mode 0600 through a temporary file in the same directory and a
// rename, so the file is never readable by others nor seen half-written.
core::Status write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// Spawns one refresh, detached, on `executor`.
void spawn_wireguard_refresh(const core::asio::any_io_executor& executor, WireguardSettings settings = {});

// The command's handler: logs and spawns the refresh, then returns at once, so the
// acknowledgement goes out while the refresh runs.
void handle_request_to_get_latest_wireguard_config(const core::asio::any_io_executor& executor,
                                                   WireguardSettings settings = {});

}  // namespace tamberg::parts::cc
