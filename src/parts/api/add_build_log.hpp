// Build logs and build status of a deployment, as the cloud shows them to the user.
#pragma once

#include <string>

#include "core/async.hpp"
#include "core/result.hpp"
#include "parts/api/api.hpp"

namespace tamberg::parts::api::add_build_log {

// Sends "[Agent] {message}"; an error line that the cloud accepted also marks the build failed.
// The result is the error of sending the line; a refusal by the cloud is logged, not returned.
core::Task<core::Status> add_log_to_build_deployment(std::string build_id, std::string message, bool is_error);
core::Task<core::Status> mark_build_deployment_as_failed(std::string build_id);
core::Task<core::Status> mark_build_deployment_as_completed(std::string build_id);

// The same calls through a given client, configuration and base URL.
core::Task<core::Status> add_log_to_build_deployment(const AgentApi& api, std::string build_id, std::string message,
                                                     bool is_error);
core::Task<core::Status> mark_build_deployment_as_failed(const AgentApi& api, std::string build_id);
core::Task<core::Status> mark_build_deployment_as_completed(const AgentApi& api, std::string build_id);

}  // namespace tamberg::parts::api::add_build_log
