// The device's main routing table as the cloud wants it, from `ip --json route list`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/json_record.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace tamberg::parts::api::get_local_state {

struct RouteFromIpTools {
    std::string dst;
    std::optional<std::string> gateway;
    std::string dev;
};
inline auto describe(core::json::Tag<RouteFromIpTools>) {
    using core::json::field;
    using R = RouteFromIpTools;
    return core::json::record<R>("RouteFromIpTools", field("dst", &R::dst), field("gateway", &R::gateway),
                                 field("dev", &R::dev));
}

struct LocalStateRouteEntry {
    std::string destination;
    std::optional<std::string> gateway;
    std::string device;
};

struct LocalState {
    std::vector<LocalStateRouteEntry> local_route_table;
    // {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..}]}, compact.
    std::string to_json() const;
};

// Turns the output of `ip --json route list` into the local state.
core::Result<LocalState> parse_ip_routes(std::string_view ip_output);

// Runs `ip --json route list` (through PATH) and reads its output; any failure gives an error
// whose text names the cause, never a partial table.
core::Task<core::Result<LocalState>> get_local_state(std::chrono::milliseconds bound = core::local_command_timeout);

}  // namespace tamberg::parts::api::get_local_state
