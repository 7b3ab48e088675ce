// WireGuard relay refresh: started by the online check on every step to online mode and by the
// "wireguard:let-latest-config" command.
#pragma once

#include "core/async.hpp"

namespace tamberg::parts::cc {

inline constexpr std::string_view wireguard_target = "tamberg::parts::cc";

// One refresh of the relay interface.
core::Task<void> get_latest_wireguard_config();

// Spawns one refresh, detached, on `executor`.
void spawn_wireguard_refresh(const core::asio::any_io_executor& executor);

// The command's handler: logs and spawns the refresh, then returns at once, so the
// acknowledgement goes out while the refresh runs.
void handle_request_to_get_latest_wireguard_config(const core::asio::any_io_executor& executor);

}  // namespace tamberg::parts::cc
