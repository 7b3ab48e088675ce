// The deployment manifest: the cloud's description of one build of one program to deploy, the
// data of a "deploy:advise" command. Read with the strict record reader; never written.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/json_record.hpp"
#include "core/result.hpp"

namespace tamberg::parts::manifest {

// Identifies the program being deployed; of its members, only bundle_url may be absent.
struct DeploymentManifestProgram {
    std::string id;
    std::string name;
    std::optional<std::string> bundle_url;
    std::string image_name;
    bool operator==(const DeploymentManifestProgram&) const = default;
};

// Registry login as three plain strings; a manifest carries it only when its registry member is
// set.
struct DeploymentManifestRegistry {
    std::string host;
    std::string username;
    std::string password;
    bool operator==(const DeploymentManifestRegistry&) const = default;
};

// Credential fields of several schemes side by side, each one optional, so any subset may be
// present; the defaulted == compares all eight.
struct ExternalContainerImageCredentials {
    std::optional<std::string> username;
    std::optional<std::string> access_token;
    std::optional<std::string> aws_account_id;
    std::optional<std::string> region;
    std::optional<std::string> aws_access_key_id;
    std::optional<std::string> aws_secret_access_key;
    std::optional<std::string> client_id;
    std::optional<std::string> client_secret;
    bool operator==(const ExternalContainerImageCredentials&) const = default;
};

// The location of an image hosted outside the registry: five required strings, with optional
// credentials for pulling it.
struct ExternalContainerImageSource {
    std::string provider;
    std::string registry_host;
    std::string repository_path;
    std::string image_tag;
    std::string image_reference;
    std::optional<ExternalContainerImageCredentials> credentials;
    bool operator==(const ExternalContainerImageSource&) const = default;
};

struct DeploymentManifestAccessibility {
    // Initialized to false so that a default-constructed value never holds an indeterminate bool.
    bool is_visible_on_device_app_screen = false;
    std::optional<std::string> device_screen_app_url;
    std::optional<std::string> app_icon;
    bool operator==(const DeploymentManifestAccessibility&) const = default;
};

// The top of the record tree: registry and image_source are optional, while program and
// accessibility are nested records held by value.
struct DeploymentManifest {
    // deployment_type may be missing, and nothing in this header gives it a default.
    std::optional<std::string> deployment_type;
    std::string device_name;
    std::string build_id;
    std::optional<DeploymentManifestRegistry> registry;
    DeploymentManifestProgram program;
    std::optional<ExternalContainerImageSource> image_source;
    DeploymentManifestAccessibility accessibility;
    // The defaulted equality compares members in declaration order and recurses through the nested
    // records' own defaulted operators.
    bool operator==(const DeploymentManifest&) const = default;
};

// Each describe overload, chosen by its Tag type, maps camelCase JSON keys onto the struct's
// snake_case members; the record name repeats the type's own name.
inline auto describe(core::json::Tag<DeploymentManifestProgram>) {
    using core::json::field;
    using R = DeploymentManifestProgram;
    return core::json::record<R>("DeploymentManifestProgram", field("id", &R::id), field("name", &R::name),
                                 field("bundleUrl", &R::bundle_url), field("imageName", &R::image_name));
}

inline auto describe(core::json::Tag<DeploymentManifestRegistry>) {
    using core::json::field;
    using R = DeploymentManifestRegistry;
    return core::json::record<R>("DeploymentManifestRegistry", field("host", &R::host),
                                 field("username", &R::username), field("password", &R::password));
}

inline auto describe(core::json::Tag<ExternalContainerImageCredentials>) {
    using core::json::field;
    using R = ExternalContainerImageCredentials;
    return core::json::record<R>("ExternalContainerImageCredentials", field("username", &R::username),
                                 field("accessToken", &R::access_token), field("awsAccountId", &R::aws_account_id),
                                 field("region", &R::region), field("awsAccessKeyId", &R::aws_access_key_id),
                                 field("awsSecretAccessKey", &R::aws_secret_access_key),
                                 field("clientId", &R::client_id), field("clientSecret", &R::client_secret));
}

// credentials names an optional nested record, so the describe overload for
// ExternalContainerImageCredentials supplies its inner keys.
inline auto describe(core::json::Tag<ExternalContainerImageSource>) {
    using core::json::field;
    using R = ExternalContainerImageSource;
    return core::json::record<R>("ExternalContainerImageSource", field("provider", &R::provider),
                                 field("registryHost", &R::registry_host),
                                 field("repositoryPath", &R::repository_path), field("imageTag", &R::image_tag),
                                 field("imageReference", &R::image_reference),
                                 field("credentials", &R::credentials));
}

inline auto describe(core::json::Tag<DeploymentManifestAccessibility>) {
    using core::json::field;
    using R = DeploymentManifestAccessibility;
    return core::json::record<R>("DeploymentManifestAccessibility",
                                 field("isVisibleOnDeviceAppScreen", &R::is_visible_on_device_app_screen),
                                 field("deviceScreenAppUrl", &R::device_screen_app_url),
                                 field("appIcon", &R::app_icon));
}

inline auto describe(core::json::Tag<DeploymentManifest>) {
    using core::json::field;
    using R = DeploymentManifest;
    // The nested members named here (registry, program, imageSource and accessibility) are read
    // through their own describe overloads.
    return core::json::record<R>("DeploymentManifest", field("deploymentType", &R::deployment_type),
                                 field("deviceName", &R::device_name), field("buildId", &R::build_id),
                                 field("registry", &R::registry), field("program", &R::program),
                                 field("imageSource", &R::image_source), field("accessibility", &R::accessibility));
}

// The manifest of a "deploy:advise" message, from its already parsed data.
inline core::Result<DeploymentManifest> read_manifest(const boost::json::value& data) {
    // Any error from read_value comes back unchanged in the Result, so the caller sees the
    // reader's own message.
    return core::json::read_value<DeploymentManifest>(data);
}
// From the command's data as it came: a key given twice is "duplicate field `{}`".
inline core::Result<DeploymentManifest> read_manifest(const core::json::Node& data) {
    // Use this overload when the raw Node is available, because only this form can reject repeated
    // keys.
    return core::json::read_node<DeploymentManifest>(data);
}

}  // namespace tamberg::parts::manifest
