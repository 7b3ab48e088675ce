/*
 * Turns a manifest's external image source into the engine's registry credentials, choosing the
 * branch by provider name. The Docker-compatible and Azure branches read the manifest's fields at
 * once through require_string, and only the ECR branch awaits a call. A missing or empty field
 * becomes an error that names the manifest key, so no error text made here carries the value
 * itself.
 */
#include "parts/deploy/registry/registry.hpp"

#include "build_config.hpp"
#include "core/base64.hpp"
#include "parts/deploy/registry/ecr.hpp"

namespace tamberg::parts::deploy::registry {

// Empty counts as missing, so a present but empty string gives the same error as an absent one.
core::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key) {
    if (!value || value->empty()) return core::make_error("{} is required.", key);
    return *value;
}

// Example: "ab" and "cd" join to "ab:cd", whose base64 is "YWI6Y2Q=". The reserve is exact, 2 + 1
// + 2 = 5 bytes.
std::string docker_auth_value(std::string_view username, std::string_view password) {
    std::string joined;
    joined.reserve(username.size() + 1 + password.size());
    joined.append(username).append(":").append(password);
    return core::base64_encode(joined);
}

// `source` is taken by value so the coroutine frame owns it across the ECR await. Names compare
// exactly, so "Docker-Hub" falls through to the unsupported error.
core::Task<CredentialsResult> external_image_credentials(manifest::ExternalContainerImageSource source) {
    const auto& provider = source.provider;
    if (provider == "custom" || provider == "docker-hub") co_return docker_compatible::credentials(source);
    if (provider == "amazon-ecr") co_return co_await ecr::credentials(std::move(source));
    if (provider == "azure-container-registry") co_return azure::credentials(source);
    co_return core::make_error("Unsupported external container image provider '{}'.", provider);
}

namespace docker_compatible {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source) {
    // Without a credentials block the result is success with an empty optional, an anonymous pull,
    // not an error.
    if (!source.credentials) return std::optional<RegistryCredentials>();
    auto username = require_string(source.credentials->username, "imageSource.credentials.username");
    if (!username) return std::move(username).error();
    auto token = require_string(source.credentials->access_token, "imageSource.credentials.accessToken");
    if (!token) return std::move(token).error();
    RegistryCredentials out;
    // `auth` is built before the strings are moved into username and password below; swapping
    // these steps would encode moved-from strings.
    out.auth = docker_auth_value(*username, *token);
    out.username = std::move(username).value();
    out.password = std::move(token).value();
    // Docker Hub always gets the fixed index address from the build config, while a custom
    // registry uses the manifest's host.
    out.serveraddress = source.provider == "docker-hub" ? std::string(build::docker_hub_index) : source.registry_host;
    return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace docker_compatible

namespace azure {

CredentialsResult credentials(const manifest::ExternalContainerImageSource& source) {
    // Azure has no anonymous case, unlike the Docker-compatible branch: a missing credentials
    // block is an error.
    if (!source.credentials) return core::Error("imageSource.credentials is required for Azure Container Registry.");
    auto id = require_string(source.credentials->client_id, "imageSource.credentials.clientId");
    if (!id) return std::move(id).error();
    auto secret = require_string(source.credentials->client_secret, "imageSource.credentials.clientSecret");
    if (!secret) return std::move(secret).error();
    // No `auth` value is set here: the client id and secret go in as username and password for the
    // manifest's registry host.
    RegistryCredentials out;
    out.username = std::move(id).value();
    out.password = std::move(secret).value();
    out.serveraddress = source.registry_host;
    return std::optional<RegistryCredentials>(std::move(out));
}

}  // namespace azure

}  // namespace tamberg::parts::deploy::registry
