/*
 * Runs `ip --json route list` within a time bound, checks its exit status, and turns its JSON
 * output into LocalState. parse_ip_routes does the decoding and can also be called on text
 * directly. to_json renames the routes into the form the cloud reads.
 */
#include "parts/api/get_local_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/process.hpp"
#include "core/text.hpp"

namespace tamberg::parts::api::get_local_state {

std::string LocalState::to_json() const {
    boost::json::array routes;
    for (const auto& r : local_route_table) {
        boost::json::object entry;
        entry["destination"] = r.destination;
        // A missing gateway is written as JSON null, so the key is present in every entry.
        if (r.gateway) entry["gateway"] = *r.gateway;
        else entry["gateway"] = nullptr;
        entry["device"] = r.device;
        routes.push_back(std::move(entry));
    }
    boost::json::object out;
    out["localRouteTable"] = std::move(routes);
    return boost::json::serialize(out);
}

core::Result<LocalState> parse_ip_routes(std::string_view ip_output) {
    // UTF-8 is checked before the JSON read, so bad bytes get their own error.
    if (!core::text::is_valid_utf8(ip_output)) return core::Error("The output of ip is not valid UTF-8");
    auto routes = core::json::read<std::vector<RouteFromIpTools>>(ip_output);
    if (!routes) return core::Error(fmt::format("Could not read the output of ip: {}", routes.error().message));
    LocalState state;
    for (auto& r : *routes)
        state.local_route_table.push_back(LocalStateRouteEntry{std::move(r.dst), std::move(r.gateway), std::move(r.dev)});
    return state;
}

core::Task<core::Result<LocalState>> get_local_state(std::chrono::milliseconds bound) {
    std::vector<std::string> args{"--json", "route", "list"};
    std::string program = "ip";
    auto run = co_await core::run_process_within(std::move(program), std::move(args), bound);
    if (!run) co_return core::Error(fmt::format("Could not run ip: {}", run.error().message));
    // The error shows the exit status and stderr, converted lossily so that bytes which are not
    // UTF-8 do not break the text.
    if (!run->status.success())
        co_return core::Error(fmt::format("ip ended with {}: {}", run->status.to_string(),
                                          core::text::lossy_utf8(run->stderr_text)));
    co_return parse_ip_routes(run->stdout_text);
}

}  // namespace tamberg::parts::api::get_local_state
