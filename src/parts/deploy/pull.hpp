// The authenticated image pull: the engine's image-create request written by hand on the
// engine's socket, with the registry credentials in X-Registry-Auth, and the whole answer,
// progress stream included, judged here.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "net/docker/docker_client.hpp"

namespace tamberg::parts::deploy {

// Where the request goes and how long it may stay silent or grow. A pull in progress keeps
// sending progress lines, so an engine silent for the idle bound has stopped answering; a real
// progress stream stays far below the size bound.
struct PullEndpoint {
    std::string socket_path = "/var/run/docker.sock";
    std::chrono::milliseconds idle_limit = net::docker::pull_idle_limit;
    std::size_t answer_limit = 64u * 1024 * 1024;
};

// The endpoint the agent's authenticated pulls use: the production one unless a test put
// another in place.
PullEndpoint authenticated_pull_endpoint();
void set_authenticated_pull_endpoint_for_testing(std::optional<PullEndpoint> endpoint);

// The X-Registry-Auth members, kept in byte order of their keys.
using RegistryAuthObject = std::map<std::string, std::string>;
void insert_string(RegistryAuthObject& object, std::string_view key, const std::optional<std::string>& value);

// Compact JSON of the present fields (`auth` only when `username` or `password` is absent),
// keys sorted, in URL-safe base64 with padding.
core::Result<std::string> registry_auth_header(const net::docker::RegistryCredentials& credentials);

// The request head as sent, byte for byte.
std::string pull_request(std::string_view image_reference, std::string_view auth_header);

core::Task<core::Result<void>> pull_image_reference_with_registry_auth(
    std::string image_reference, net::docker::RegistryCredentials credentials,
    PullEndpoint endpoint = authenticated_pull_endpoint());

// Judges the engine's whole answer (head and body as read until the engine closed).
core::Result<void> handle_pull_response(std::string_view image_reference, std::string_view answer);
core::Result<std::string> decode_chunked_response(std::string_view body);

}  // namespace tamberg::parts::deploy
