/*
 * Reports the device's program states to the cloud. The periodic reporter wakes on each interval
 * tick and skips ticks while not online. Otherwise it runs one report through
 * handle_request_program_overview_message, the same path an explicit request takes. A report lists
 * the local containers, fetches the device's programs, joins them by program id into an overview
 * and posts it as JSON. Every cloud request goes through a freshly made client with the settings'
 * timeout, so a hung request ends instead of holding the reporter's next tick.
 */
#include "parts/cc/program_state.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/errors.hpp"

namespace tamberg::parts::cc {
namespace {

// A new client is made for each report from the settings factory, so tests can substitute their
// own.
api::AgentApi bounded_api(const ProgramStateSettings& settings) {
    api::AgentApi api = settings.make_api();
    api.set_request_timeout(settings.request_timeout);
    return api;
}

}  // namespace

std::string ProgramOverviewResponse::to_json() const {
    boost::json::array list;
    for (const auto& p : programs) {
        boost::json::object o;
        o["id"] = p.id;
        o["name"] = p.name;
        o["state"] = p.state;
        // A missing creation time is written as an explicit JSON null; the key is never omitted.
        if (p.created_at) o["createdAt"] = *p.created_at;
        else o["createdAt"] = nullptr;
        list.push_back(std::move(o));
    }
    boost::json::object body;
    body["programs"] = std::move(list);
    return boost::json::serialize(body);
}

ProgramOverviewResponse build_program_overview(const std::vector<api::DeviceProgram>& programs,
                                               const std::map<std::string, deploy::ProgramStatus>& containers) {
    ProgramOverviewResponse out;
    for (const auto& program : programs) {
        // The map is keyed by container name, so a program matches only a container named exactly
        // with its id.
        auto found = containers.find(program.id);
        if (found == containers.end())
            out.programs.push_back({program.id, program.name, std::string(not_deployed), std::nullopt});
        else
            out.programs.push_back({program.id, program.name, found->second.state, found->second.created});
    }
    return out;
}

core::Task<core::Status> push_local_programs_state_to_cloud(ProgramOverviewResponse overview,
                                                            const ProgramStateSettings& settings) {
    const api::AgentApi api = bounded_api(settings);
    auto request = api.json_request("POST", "/agent/authenticated/programs/report-status", true);
    request.body = overview.to_json();
    auto response = co_await api.client()->send(std::move(request));
    // A transport failure is returned to the caller without a log line here.
    if (!response) co_return std::move(response).error();
    // Only status 200 counts as accepted. Any other status, including other 2xx codes, is logged
    // with an excerpt of the body and returned as an error.
    if (response->status == 200) co_return core::Unit{};
    // A body that is not UTF-8 is shown with its invalid bytes replaced, and cut as other outside
    // values are.
    core::log::error(program_state_target, "{}",
                     fmt::format("{} - {}. {}", "VKN-E10011", errors::to_string(errors::ErrorCode::LocalStateNotifyFailed),
                                 core::text::excerpt(core::text::lossy_utf8(response->body))));
    co_return core::Error(fmt::format("The report was refused with status {}", response->status));
}

core::Task<void> send_local_program_state_to_cloud(const ProgramStateSettings& settings) {
    // list_containers never touches the shared flag: a report has none of its own.
    deploy::DockerManager docker(settings.make_docker(), core::make_guarded(true));
    auto containers = co_await docker.list_containers();
    // A container listing failure ends the report silently. Nothing is logged here.
    if (!containers) co_return;  // no report is ever built without the containers
    const api::AgentApi api = bounded_api(settings);
    auto programs = co_await api.get_device_programs();
    if (!programs) {
        core::log::error(program_state_target, "Could not get remote state, so didn't check local program state.");
        co_return;
    }
    // An empty program list sends no report at all.
    if (programs->empty()) co_return;
    // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
    auto overview = build_program_overview(*programs, *containers);
    (void)co_await push_local_programs_state_to_cloud(std::move(overview), settings);
}

core::Task<void> handle_request_program_overview_message(ProgramStateSettings settings) {
    co_await send_local_program_state_to_cloud(settings);
}

core::Task<void> send_program_state_to_cloud(SharedConnectionMode mode, ProgramStateSettings settings) {
    core::Interval interval(settings.interval);
    for (;;) {
        co_await interval.tick();
        // A tick that finds the mode other than Online does nothing and waits for the next tick.
        if (co_await mode->get() != ConnectionMode::Online) continue;
        // The settings are copied on every tick because the handler takes them by value and the
        // loop needs the originals again.
        ProgramStateSettings report_settings = settings;
        co_await handle_request_program_overview_message(std::move(report_settings));
    }
}

}  // namespace tamberg::parts::cc
