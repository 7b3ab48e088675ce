/*
 * Reports a build deployment's log lines and final status to the cloud as JSON POSTs sent through
 * the api's client. A call returns an error only when sending fails. A non-200 answer is logged
 * with its status and a body excerpt, and the call still returns Unit. Both status calls go
 * through set_status, which picks its path and log lines from a StatusCall. The overloads without
 * an api build a default one per call.
 */
#include "parts/api/add_build_log.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "core/log.hpp"
#include "core/text.hpp"

namespace tamberg::parts::api::add_build_log {
namespace {

// The log target under which every line of this file is written.
constexpr std::string_view target = "tamberg::parts::api::add_build_log";

// A refused answer's body as its log line quotes it: lossy UTF-8, cut as other outside values are.
std::string body_for_log(const net::http::Response& response) {
    return core::text::excerpt(core::text::lossy_utf8(response.body));
}

// Holds what differs between the two status calls. `refused` is a format string that takes the
// HTTP status first, then the body excerpt.
struct StatusCall {
    std::string_view path;
    std::string_view done;    // info line on 200
    std::string_view refused; // error line otherwise: status, body
};

constexpr StatusCall failed_call{"/agent/authenticated/builds/set-status/failed",
                                 "Informed cloud of build deployment failure.",
                                 "Could not inform cloud of build deployment failure; {}, {}."};
constexpr StatusCall completed_call{"/agent/authenticated/builds/set-status/completed",
                                    "Informed cloud of build deployment completion.",
                                    "Could not inform cloud of build deployment completion; {}, {}."};

// Posts {"buildId": build_id}. Only a send failure becomes the result: a refusal such as status
// 500 is logged, and Unit is returned.
core::Task<core::Status> set_status(const AgentApi& api, const StatusCall& call, std::string build_id) {
    auto request = api.json_request("POST", call.path, true);
    boost::json::object body;
    body["buildId"] = build_id;
    request.body = boost::json::serialize(body);
    auto response = co_await api.client()->send(std::move(request));
    if (!response) co_return std::move(response).error();
    if (response->status == 200) {
        core::log::info(target, "{}", call.done);
    } else {
        // Needs fmt::runtime because the format comes from a runtime value, not a literal, so it
        // is not checked at compile time.
        core::log::error(target, fmt::runtime(call.refused), response->status, body_for_log(*response));
    }
    co_return core::Unit{};
}

}  // namespace

core::Task<core::Status> add_log_to_build_deployment(const AgentApi& api, std::string build_id, std::string message,
                                                     bool is_error) {
    auto request = api.json_request("POST", "/agent/authenticated/builds/add-log", true);
    boost::json::object body;
    body["buildId"] = build_id;
    body["buildLogType"] = is_error ? "error" : "info";
    // Only the line sent to the cloud gets the prefix. The local info and error lines quote the
    // bare message.
    body["message"] = "[Agent] " + message;
    request.body = boost::json::serialize(body);
    auto response = co_await api.client()->send(std::move(request));
    if (!response) co_return std::move(response).error();
    // A refused line stops here, so a refused error line does not mark the build failed.
    if (response->status != 200) {
        core::log::error(target, "Could not inform cloud of build log message; {}, {}: {}", response->status,
                         body_for_log(*response), message);
        co_return core::Unit{};
    }
    core::log::info(target, "Informed cloud of build log message: {}", message);
    if (is_error) {
        // An accepted error line also marks the build failed. That call's result, even a send
        // failure, is dropped, so the log call still returns Unit.
        auto ignored = co_await set_status(api, failed_call, std::move(build_id));
        (void)ignored;
    }
    co_return core::Unit{};
}

core::Task<core::Status> mark_build_deployment_as_failed(const AgentApi& api, std::string build_id) {
    co_return co_await set_status(api, failed_call, std::move(build_id));
}

core::Task<core::Status> mark_build_deployment_as_completed(const AgentApi& api, std::string build_id) {
    co_return co_await set_status(api, completed_call, std::move(build_id));
}

// Each call builds its own client and reads the configuration afresh.
core::Task<core::Status> add_log_to_build_deployment(std::string build_id, std::string message, bool is_error) {
    const AgentApi api = AgentApi::create_default();
    co_return co_await add_log_to_build_deployment(api, std::move(build_id), std::move(message), is_error);
}

core::Task<core::Status> mark_build_deployment_as_failed(std::string build_id) {
    const AgentApi api = AgentApi::create_default();
    co_return co_await mark_build_deployment_as_failed(api, std::move(build_id));
}

core::Task<core::Status> mark_build_deployment_as_completed(std::string build_id) {
    const AgentApi api = AgentApi::create_default();
    co_return co_await mark_build_deployment_as_completed(api, std::move(build_id));
}

}  // namespace tamberg::parts::api::add_build_log
