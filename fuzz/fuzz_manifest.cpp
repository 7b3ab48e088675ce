// A command message as the dispatcher gets it (after the envelope): parsed with the shared
// outside-JSON parser, its `data` read as a deployment manifest and as a program command, and
// what a read manifest becomes on its way to the engine checked: the registry credentials and their X-Registry-Auth header (valid JSON holding exactly what was
// given), and the pull request's head (no line break smuggled in from the manifest).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>

#include "core/base64.hpp"
#include "core/json_parse.hpp"
#include "parts/cc/program_control.hpp"
#include "parts/deploy/bundle.hpp"
#include "parts/deploy/pull.hpp"
#include "parts/deploy/registry/registry.hpp"
#include "parts/manifest.hpp"

namespace {

using namespace tamberg;
using net::docker::RegistryCredentials;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_manifest: %s\n", what);
    __builtin_trap();
}

// Counts the members that must be there.
std::size_t check_member(const boost::json::object& o, const char* key, const std::optional<std::string>& expected) {
    const auto* v = o.if_contains(key);
    if (!expected) {
        if (v) fail("X-Registry-Auth holds an absent field");
        return 0;
    }
    if (!v || !v->is_string() || v->get_string() != *expected) fail("X-Registry-Auth field differs");
    return 1;
}

void check_credentials(const RegistryCredentials& c, std::string_view image_reference) {
    auto header = parts::deploy::registry_auth_header(c);
    if (!header) return;
    auto decoded = core::base64_decode(*header, core::Base64Alphabet::UrlSafe);
    if (!decoded) fail("X-Registry-Auth is not URL-safe base64");
    boost::system::error_code ec;
    auto v = boost::json::parse(*decoded, ec);
    if (ec || !v.is_object()) fail("X-Registry-Auth is not a JSON object");
    const auto& o = v.get_object();
    std::size_t present = check_member(o, "username", c.username) + check_member(o, "password", c.password) +
                          check_member(o, "serveraddress", c.serveraddress) + check_member(o, "email", c.email) +
                          check_member(o, "identitytoken", c.identitytoken) +
                          check_member(o, "registrytoken", c.registrytoken) +
                          check_member(o, "auth", c.username && c.password ? std::optional<std::string>() : c.auth);
    if (o.size() != present) fail("X-Registry-Auth holds other members");

    // The head is seven lines and its end; nothing from the manifest breaks a line.
    const std::string head = parts::deploy::pull_request(image_reference, *header);
    if (!head.ends_with("\r\n\r\n")) fail("pull request head does not end with an empty line");
    std::size_t lines = 0;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) fail("bare LF in the pull request head");
        if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) fail("bare CR in the pull request head");
        if (head[i] == '\n') ++lines;
    }
    if (lines != 7) fail("pull request head has another number of lines");
}

void check_manifest(const parts::manifest::DeploymentManifest& m) {
    namespace registry = parts::deploy::registry;
    (void)parts::deploy::is_plain_path_component(m.program.id);

    if (m.registry) {
        RegistryCredentials c;
        c.username = m.registry->username;
        c.password = m.registry->password;
        check_credentials(c, parts::deploy::ZipManager::ensure_trailing_slash(m.registry->host) + m.program.image_name);
        auto auth = core::base64_decode(registry::docker_auth_value(m.registry->username, m.registry->password));
        if (!auth || *auth != m.registry->username + ":" + m.registry->password) fail("docker auth value");
    }
    if (m.image_source) {
        for (auto* read : {&registry::docker_compatible::credentials, &registry::azure::credentials}) {
            auto credentials = read(*m.image_source);
            if (credentials && *credentials) check_credentials(**credentials, m.image_source->image_reference);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = core::parse_json(text);
    if (!parsed) return 0;
    // The dispatcher's view: `type` beside `data`; any value reads as either record or fails.
    const boost::json::value* payload = &*parsed;
    if (const auto* object = parsed->if_object())
        if (const auto* inner = object->if_contains("data")) payload = inner;
    if (auto manifest = parts::manifest::read_manifest(*payload)) check_manifest(*manifest);
    (void)core::json::read_value<parts::cc::StartProgramMessage>(*payload);
    (void)core::json::read_value<parts::cc::StopProgramMessage>(*payload);
    return 0;
}
