#include "parts/cc/wireguard.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/log.hpp"

namespace tamberg::parts::cc {

// The refresh steps (local state, configuration fetch, interface restart, relay notice) are not
// built yet; a refresh does nothing so far.
core::Task<void> get_latest_wireguard_config() { co_return; }

void spawn_wireguard_refresh(const core::asio::any_io_executor& executor) {
    core::asio::co_spawn(executor, get_latest_wireguard_config(), core::asio::detached);
}

void handle_request_to_get_latest_wireguard_config(const core::asio::any_io_executor& executor) {
    core::log::info(wireguard_target, "Responding to request to get latest Wireguard config.");
    spawn_wireguard_refresh(executor);
}

}  // namespace tamberg::parts::cc
