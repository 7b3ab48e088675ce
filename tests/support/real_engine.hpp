// The real Docker-compatible engine that scripts/engine.sh starts (podman's Docker API service
// and two local registries), found through the environment it exports. Tests that need it:
//
//   TEST(RealEngineSomething, Works) {
//       VARNOKE_REQUIRE_REAL_ENGINE(engine);   // GTEST_SKIP()s with the reason when there is none
//       auto client = net::docker::DockerClient::at_socket(engine.socket);
//       ...
//   }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

namespace tamberg::testing {

struct RealEngine {
    std::string socket;          // VARNOKE_TEST_ENGINE_SOCK
    std::string registry_open;   // VARNOKE_TEST_REGISTRY_OPEN, host:port, no credentials
    std::string registry_auth;   // VARNOKE_TEST_REGISTRY_AUTH, host:port, user and password
    std::string registry_user;   // VARNOKE_TEST_REGISTRY_USER
    std::string registry_pass;   // VARNOKE_TEST_REGISTRY_PASS
    std::string image;           // VARNOKE_TEST_IMAGE, a busybox image present in the engine
    std::string bind_dir;        // VARNOKE_TEST_BIND_DIR, a host folder containers may mount
    std::string app_image;       // VARNOKE_TEST_APP_IMAGE, a program that keeps running, in the open registry
    // The image as pushed to each registry ("host:port/busybox:latest").
    std::string open_image() const { return registry_open + "/busybox:latest"; }
    std::string auth_image() const { return registry_auth + "/busybox:latest"; }
};

struct RealEngineLookup {
    std::optional<RealEngine> engine;
    std::string reason;  // why there is none
};

// Reads the environment and pings the engine (once per process).
const RealEngineLookup& find_real_engine();

// A container name no other test (or test run) uses.
std::string unique_container_name(std::string_view prefix);

// GET on the engine's API (version 1.43): the JSON of a 200 answer, null for anything else.
boost::json::value engine_get_json(const std::string& socket, const std::string& path);

// Removes the named containers (forced) when the scope ends, whatever the test's outcome.
struct RealEngineContainerCleanup {
    std::string socket;
    std::vector<std::string> names;
    ~RealEngineContainerCleanup();
};

}  // namespace tamberg::testing

#define VARNOKE_REQUIRE_REAL_ENGINE(var)                                         \
    const auto& var##_lookup = ::tamberg::testing::find_real_engine();           \
    if (!var##_lookup.engine) GTEST_SKIP() << var##_lookup.reason;               \
    const ::tamberg::testing::RealEngine& var = *var##_lookup.engine
