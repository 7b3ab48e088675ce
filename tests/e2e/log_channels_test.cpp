// The agent executable holds its program log channels: one connection per grant at start-up,
// pings on each, a channel whose peer stays silent is dropped and opened again, and channels the
// cloud could not grant at boot are opened once it answers.
#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channels.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

TEST(AgentLogChannels, OpensOneChannelPerGrantAndReopensASilentOne) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    auto answering = make_log_channel_endpoint(true);
    auto silent = make_log_channel_endpoint(false);
    silent->set_answer_pings(false);
    serve_grants(cloud, {log_channel_grant(*answering, "talker"), log_channel_grant(*silent, "mute")});

    TempDir dir;
    TempDir device;  // the device's /opt, where the position files go
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "debug"}}, {}, device.path()});

    ASSERT_TRUE(agent.wait_for_stderr("Channel manager initialized successfully.", 15s)) << agent.err();
    EXPECT_EQ(answering->connection_count(), 1u);
    EXPECT_EQ(silent->connection_count(), 1u);
    EXPECT_EQ(answering->requests().at(0).path, "/logs/talker");

    // Marked at the second and third pass (3 s apart plus 2 s per mark), removed at the fourth,
    // reopened by the next update cycle.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return silent->connection_count() == 2; }, 35s)) << agent.err();
    EXPECT_EQ(silent->pings(0).size(), 3u);
    EXPECT_FALSE(silent->is_open(0));
    EXPECT_NE(agent.err().find("Channel 'program-log-channel-mute' failed to respond after 3 pings. Removing it."),
              std::string::npos);
    EXPECT_NE(agent.err().find("New channel with name program-log-channel-mute discovered. Adding to managed list."),
              std::string::npos);
    EXPECT_NE(agent.err().find("Instructed to re-position the logs for program_id mute"), std::string::npos);
    EXPECT_EQ(device.read("varnoke/programs/log_positions/mute.json"), R"({"last_position":{},"refresh_tailing":true})");

    // The answering channel stayed up the whole time and was pinged at every pass.
    EXPECT_EQ(answering->connection_count(), 1u);
    EXPECT_TRUE(answering->is_open(0));
    EXPECT_GE(answering->ping_count(), 4u);
    EXPECT_EQ(agent.err().find("Instructed to re-position the logs for program_id talker"), std::string::npos);
    EXPECT_TRUE(agent.running());
}

TEST(AgentLogChannels, ABootWhileTheGrantsFailOpensTheChannelsOnceTheCloudAnswers) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    auto channel = make_log_channel_endpoint(true);
    Reply refused;
    refused.status = 503;
    refused.body = "not yet";
    cloud.on("GET", "/agent/authenticated/web-socket-channels", refused);

    TempDir dir;
    TempDir device;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "debug"}}, {}, device.path()});

    ASSERT_TRUE(agent.wait_for_stderr(
        R"(Failed to initialize channel manager: NoGrants("Failed to retrieve channel grants during initialisation. The API returned no data."))",
        15s))
        << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("Failed to update managed channels: No channel grants: No channel grants found.", 15s))
        << agent.err();
    EXPECT_EQ(channel->connection_count(), 0u);

    // The cloud answers: the update task opens the channel within its period, and it is pinged.
    serve_grants(cloud, {log_channel_grant(*channel, "late")});
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return channel->connection_count() == 1; }, 15s)) << agent.err();
    EXPECT_EQ(channel->requests().at(0).path, "/logs/late");
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return channel->ping_count() >= 1; }, 15s)) << agent.err();
    EXPECT_NE(agent.err().find("New channel with name program-log-channel-late discovered. Adding to managed list."),
              std::string::npos);
    EXPECT_TRUE(agent.running());
}

// Log hosts that accept the connection and never answer the handshake hold back neither the
// command link nor the channel that answers: the link is up at once after going online, and the
// answering channel is pinged at every pass while the others' set-ups run out and are tried again.
TEST(AgentLogChannels, StalledLogHostsAtBootHoldBackNeitherTheLinkNorTheOtherChannels) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate", authentication_reply("persistent/varnoke/agent-e2e"));
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakeMessageService link(FakeMessageServiceOptions::with_test_ca(18444));
    auto stalled = make_log_channel_endpoint(false);
    stalled->set_stall_handshake(true);
    auto answering = make_log_channel_endpoint(true);
    std::vector<GrantSpec> grants;
    for (int i = 0; i < 6; ++i) grants.push_back(log_channel_grant(*stalled, "hung" + std::to_string(i)));
    grants.push_back(log_channel_grant(*answering, "talker"));
    serve_grants(cloud, grants);

    TempDir dir;
    TempDir device;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "debug"}}, {}, device.path()});

    ASSERT_TRUE(agent.wait_for_stderr("Transitioning from autonomous mode to online mode.", 15s)) << agent.err();
    const auto online = std::chrono::steady_clock::now();
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();
    EXPECT_LT(std::chrono::steady_clock::now() - online, 15s);

    // Through the first set-ups' 10 s bound and the second tries 10 s later: the answering
    // channel is pinged every 3 s or so all along.
    std::size_t last = answering->ping_count();
    auto since = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    const auto until = std::chrono::steady_clock::now() + 30s;
    (void)::tamberg::testing::wait_until(
        [&] {
            const auto now = std::chrono::steady_clock::now();
            if (const auto count = answering->ping_count(); count != last) {
                last = count;
                since = now;
            }
            longest = std::max(longest, now - since);
            return now >= until;
        },
        40s);
    EXPECT_GE(answering->ping_count(), 6u);
    // A pass every 3 s, one at most 2 s longer for a mark; room for a loaded machine.
    EXPECT_LT(longest, 9s) << agent.err();
    EXPECT_EQ(answering->connection_count(), 1u);
    // Six hosts, tried at start-up and again once each after 10 s, not at every 5 s cycle.
    EXPECT_GE(stalled->tcp_connection_count(), 12u);
    EXPECT_LE(stalled->tcp_connection_count(), 18u) << agent.err();
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
