// The agent executable runs the start, stop and remove commands it gets over the link against
// the real engine. Its device paths live in a private mount namespace: /opt is a test folder.
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/engine_container.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

TEST(RealEngineAgentCommands, StartStopAndRemoveSentOverTheLink) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-e2e"));
    // No log channels and no programs, so only the commands drive the agent.
    cloud.on("GET", "/agent/authenticated/web-socket-channels", ok(R"({"channels":[]})"));
    cloud.on("GET", "/agent/authenticated/programs", ok(R"({"programs":[]})"));
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));

    // The container exists before the agent starts; an empty creation error means it was created.
    TestContainer container(engine, "vk-e2e-command");
    ASSERT_EQ(container.creation_error(), "");
    const auto& name = container.name();
    // Reads the engine's current state, "<gone>" once the container no longer exists.
    auto status = [&] { return container.status(); };

    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});
    // Commands are sent only once the link is up.
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();

    auto command = [&](const std::string& id, const std::string& type) {
        // The program id is the container's name; the envelope id comes back in the
        // acknowledgement.
        service.send_envelope(id, R"({"type":")" + type + R"(","data":{"programId":")" + name + R"("}})");
    };
    command("e2e-start", "request:start-program");
    // The first acknowledgement marks the start as handled.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 1; }, 60s)) << agent.err();
    EXPECT_EQ(status(), "running");
    EXPECT_NE(agent.err().find("Started program '" + name + "'."), std::string::npos) << agent.err();
    // The start time became the program's stored position, inside the agent's /opt only.
    const auto position = agent.opt() / "varnoke/programs/log_positions" / (name + ".json");
    EXPECT_TRUE(std::filesystem::exists(position)) << agent.err();
    // The host's /opt stays untouched, which shows the agent wrote only inside its private mount
    // namespace.
    EXPECT_FALSE(std::filesystem::exists("/opt/varnoke"));

    command("e2e-stop", "request:stop-program");
    // Two texts now: the stop's acknowledgement follows the start's.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 2; }, 60s)) << agent.err();
    EXPECT_EQ(status(), "exited");
    EXPECT_NE(agent.err().find("Stopped program '" + name + "'."), std::string::npos) << agent.err();

    command("e2e-remove", "request:remove-program");
    // A removal sends no acknowledgement, so completion is read from stderr instead of a text
    // count.
    ASSERT_TRUE(agent.wait_for_stderr("Successfully removed container " + name + ".", 60s)) << agent.err();
    EXPECT_EQ(status(), "<gone>");
    // Removal also goes through the mandatory 8-second sleep.
    EXPECT_NE(agent.err().find("Mandatory sleep of 8 seconds"), std::string::npos);
    // A removal is never acknowledged.
    std::this_thread::sleep_for(200ms);
    // Only the two acknowledgements, in order: nothing came back for the removal.
    EXPECT_EQ(service.texts(0), (std::vector<std::string>{R"({"ack":true,"messageId":"e2e-start"})",
                                                          R"({"ack":true,"messageId":"e2e-stop"})"}));
    // The agent is still running after all three commands.
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
