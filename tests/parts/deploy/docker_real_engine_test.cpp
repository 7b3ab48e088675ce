// DockerManager against the real engine (scripts/engine.sh): a container's whole life and the
// pulls from the two local registries.
#include <chrono>

#include <gtest/gtest.h>

#include "parts/deploy/docker.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/engine_container.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::deploy {
namespace {

using namespace std::chrono_literals;
using testing::block_on;
using Level = core::log::Level;
using O = ContainerLifecycleOutcome;

// Returns the listed state of a name, or "<absent>" when the listing fails or the name is not in
// the map. A listing failure also records a test failure through EXPECT_TRUE.
std::string state_of(DockerManager& manager, const std::string& name) {
    auto list = block_on(manager.list_containers());
    EXPECT_TRUE(list) << list.error().chain();
    if (!list || !list->contains(name)) return "<absent>";
    return list->at(name).state;
}

// Walks one container from created through start, a repeated start, stop, a repeated stop and a
// forced removal. At each step it checks the outcome, the shared flag and the engine's listed
// state. Log positions go to a temp directory for the test's length.
TEST(RealEngineDockerManager, StartStopAndRemoveAContainer) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    testing::TempDir tmp;
    set_log_positions_directory_for_testing(tmp.path() / "log_positions");
    auto client = net::docker::DockerClient::at_socket(engine.socket);
    testing::TestContainer container(engine, "vk-manager");
    ASSERT_EQ(container.creation_error(), "");
    const auto& name = container.name();

    auto flag = core::make_guarded(true);
    DockerManager manager(client, flag);
    auto list = block_on(manager.list_containers());
    ASSERT_TRUE(list) << list.error().chain();
    ASSERT_TRUE(list->contains(name));
    EXPECT_EQ(list->at(name).name, name);
    EXPECT_EQ(list->at(name).state, "created");
    EXPECT_TRUE(list->at(name).created.has_value());
    auto found = block_on(manager.find_container_by_name(name));
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->state, "created");

    // Start: the flag cleared, the container running, its position the start time.
    const auto before = std::stoll(position_text(std::chrono::system_clock::now()));
    auto started = block_on(manager.start_container(name));
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(*started, O::Started);
    const auto after = std::stoll(position_text(std::chrono::system_clock::now()));
    EXPECT_FALSE(block_on(flag->get()));
    EXPECT_EQ(state_of(manager, name), "running");
    auto positions = block_on(LogPositions::load(name));
    ASSERT_TRUE(positions) << positions.error().message;
    const auto stored = std::stoll(positions->last_position.at(name).timestamp);
    EXPECT_GE(stored, before);
    EXPECT_LE(stored, after);

    // The flag is set back to true before each repeat, so the next check shows whether that call
    // itself cleared it; the no-op outcomes leave it true.
    block_on(flag->set(true));
    auto again = block_on(manager.start_container(name));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, O::AlreadyRunning);
    EXPECT_TRUE(block_on(flag->get()));

    auto stopped = block_on(manager.stop_container(name));
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(*stopped, O::Stopped);
    EXPECT_FALSE(block_on(flag->get()));
    EXPECT_EQ(state_of(manager, name), "exited");
    block_on(flag->set(true));
    auto stopped_again = block_on(manager.stop_container(name));
    ASSERT_TRUE(stopped_again);
    EXPECT_EQ(*stopped_again, O::AlreadyStopped);
    EXPECT_TRUE(block_on(flag->get()));

    // Removal of a running container: the flag cleared, the pause, then the container gone.
    ASSERT_TRUE(block_on(manager.start_container(name)));
    block_on(flag->set(true));
    testing::LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    auto removed = block_on(manager.remove_container(name));
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(removed) << removed.error().chain();
    EXPECT_GE(took, 8s);
    EXPECT_FALSE(block_on(flag->get()));
    EXPECT_EQ(state_of(manager, name), "<absent>");
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Attempting to remove container " + name + ".",
                                   "Container with name " + name + " exists, starting removal.",
                                   "Mandatory sleep of 8 seconds",
                                   "Successfully removed container " + name + ".",
                               }));
    // Clears the directory override set at the start of the test.
    set_log_positions_directory_for_testing({});
}

// Uses the engine's two local registries. The open image pulls anonymously, and the auth image
// fails without credentials. The legacy pull with user and password succeeds only with the right
// password.
TEST(RealEngineDockerManager, PullsFromTheOpenRegistryAndFailsWhereALoginIsMissingOrWrong) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    DockerManager manager(net::docker::DockerClient::at_socket(engine.socket), core::make_guarded(true));
    testing::LogCapture logs;
    auto open = block_on(manager.pull_image_reference_with_docker_client(engine.open_image()));
    EXPECT_TRUE(open) << open.error().chain();
    EXPECT_TRUE(logs.contains(Level::Info, "Successfully pulled image: " + engine.open_image()));

    logs.clear();
    auto anonymous = block_on(manager.pull_image_reference_with_docker_client(engine.auth_image()));
    ASSERT_FALSE(anonymous) << "a pull the registry refuses must not count as success";
    EXPECT_FALSE(logs.contains(Level::Info, "Successfully pulled image: " + engine.auth_image()));
    // Exactly two records: the attempt line first, then the error, whose text begins with the
    // image and a period before the engine's reason.
    ASSERT_EQ(logs.records().size(), 2u);
    EXPECT_EQ(logs.records()[1].level, Level::Error);
    EXPECT_TRUE(logs.records()[1].message.starts_with("Failed to pull image: " + engine.auth_image() + ". "))
        << logs.records()[1].message;

    // The legacy pull: the registry host and the image name joined as they are.
    const std::string host = engine.registry_auth + "/";
    auto legacy = block_on(manager.pull_image(host, "busybox:latest", engine.registry_user, engine.registry_pass));
    EXPECT_TRUE(legacy) << legacy.error().chain();
    auto wrong = block_on(manager.pull_image(host, "busybox:latest", engine.registry_user, "wrong-password"));
    EXPECT_FALSE(wrong);
    // No log line may contain the registry password, not even after the failed login.
    EXPECT_EQ(logs.text().find(engine.registry_pass), std::string::npos);
}

}  // namespace
}  // namespace tamberg::parts::deploy
