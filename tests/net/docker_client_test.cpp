#include "net/docker/docker_client.hpp"

#include <gtest/gtest.h>

#include "support/fake_engine.hpp"

namespace tamberg::net::docker {
namespace {

using testing::block_on;
using testing::FakeEngine;
using testing::FakeEngineAnswer;

TEST(DockerClient, ListsContainers) {
    FakeEngine engine;
    engine.route("GET", "/v1.43/containers/json",
                 FakeEngineAnswer::json(200, R"([{"Id":"abc","Names":["/app"],"State":"running","Created":1700000000,
                     "Labels":{"vkn.app.appUrl":"http://x"}},{"Id":"def","Names":null}])"));
    auto client = DockerClient::at_socket(engine.socket_path());
    auto list = block_on(client.list_containers(true));
    ASSERT_TRUE(list.ok()) << list.error().to_string();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].names, std::vector<std::string>{"/app"});
    EXPECT_EQ((*list)[0].created, 1700000000);
    EXPECT_EQ((*list)[0].labels->at("vkn.app.appUrl"), "http://x");
    EXPECT_FALSE((*list)[1].names.has_value());
    auto reqs = engine.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1.43/containers/json?all=true");
    EXPECT_EQ(reqs[0].header("Host"), "docker");
}

}  // namespace
}  // namespace tamberg::net::docker
