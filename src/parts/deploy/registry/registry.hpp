// Registry credentials for an external image: the manifest's provider and credentials turned
// into the engine's credential record, "none" (an anonymous pull) or an error text. No text made
// here holds a credential value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/result.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/manifest.hpp"

namespace tamberg::parts::deploy::registry {

using net::docker::RegistryCredentials;
// Success holds the credentials, or nothing for an anonymous pull; the error's message is the text.
using CredentialsResult = core::Result<std::optional<RegistryCredentials>>;

// By `provider`, compared exactly.
core::Task<CredentialsResult> external_image_credentials(manifest::ExternalContainerImageSource source);

// The value when present and not empty, else "{key} is required.".
core::Result<std::string> require_string(const std::optional<std::string>& value, std::string_view key);
// Standard padded base64 of "{username}:{password}".
std::string docker_auth_value(std::string_view username, std::string_view password);

namespace docker_compatible {
// "custom" and "docker-hub"; without credentials, nothing: the pull is anonymous.
CredentialsResult credentials(const manifest::ExternalContainerImageSource& source);
}  // namespace docker_compatible

namespace azure {
CredentialsResult credentials(const manifest::ExternalContainerImageSource& source);
}  // namespace azure

}  // namespace tamberg::parts::deploy::registry
