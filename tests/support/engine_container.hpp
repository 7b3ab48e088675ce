// A container on the real engine for the length of a test: made from the test image with a
// command that ends at once on SIGTERM, force-removed at the end whatever happened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/docker/docker_client.hpp"
#include "support/real_engine.hpp"

namespace tamberg::testing {

class TestContainer {
public:
    TestContainer(const RealEngine& engine, std::string_view prefix);
    ~TestContainer();
    TestContainer(const TestContainer&) = delete;
    TestContainer& operator=(const TestContainer&) = delete;

    const std::string& name() const { return name_; }
    // Empty when the container was made; else the engine's error.
    const std::string& creation_error() const { return creation_error_; }
    // The engine's state ("created", "running", "exited", ...), or "<gone>" once removed.
    std::string status() const;

private:
    net::docker::DockerClient client_;
    std::string name_;
    std::string creation_error_;
};

}  // namespace tamberg::testing
