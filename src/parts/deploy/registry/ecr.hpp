// Amazon ECR: a short-lived registry login from GetAuthorizationToken, asked with the manifest's
// access keys as one signed HTTPS call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/async.hpp"
#include "core/result.hpp"
#include "parts/deploy/registry/registry.hpp"

namespace tamberg::parts::deploy::registry::ecr {

inline constexpr std::string_view target_header = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
inline constexpr std::string_view content_type = "application/x-amz-json-1.1";

// Where the call goes ("{region}" replaced) and how long the whole exchange may take: a
// deployment waits for it while it holds the command link.
struct EcrEndpoint {
    std::string url_template;
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
};
// The largest answer read from the service.
inline constexpr std::size_t ecr_answer_limit = 1024 * 1024;
EcrEndpoint ecr_endpoint();
void set_ecr_endpoint_for_testing(std::optional<EcrEndpoint> endpoint);

core::Task<CredentialsResult> credentials(manifest::ExternalContainerImageSource source);

// "{user}:{password}" from the token's base64.
core::Result<std::pair<std::string, std::string>> decode_authorization_token(std::string_view token);

// The region becomes part of a host name: lower-case letters, digits and "-" only.
bool is_valid_region(std::string_view region);

}  // namespace tamberg::parts::deploy::registry::ecr
