// The agent executable against the fake cloud: it goes online, opens the command-and-control
// link, receives a message and acknowledges it.
#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

// Runs the test build against a TLS fake cloud on 18443 and a message service on 18444, then
// checks the link handshake and one acknowledged message.
TEST(AgentCloud, GoesOnlineOpensTheLinkAndAcknowledgesAMessage) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    // The channel and token from this reply must reappear in the link request. The token's '/'
    // shows up percent-encoded in the query checked below.
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-e2e", "t0k/en"));
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, "[]"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));

    TempDir dir;
    // http_port is given a port that free_port picks at run time rather than a fixed number.
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    // SSL_CERT_FILE points at the test CA so the fake services' certificates can be verified.
    // LOG_FILTER_LEVEL info lets the awaited stderr lines through.
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});

    // The two lines are awaited in order. err() is streamed so that a timeout shows what the agent
    // logged.
    ASSERT_TRUE(agent.wait_for_stderr("Transitioning from autonomous mode to online mode.", 15s)) << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();
    ASSERT_EQ(service.connection_count(), 1u);
    auto request = service.accepted().at(0);  // the tunnel's handshakes are refused here
    EXPECT_TRUE(request.path_ok) << request.target;
    EXPECT_EQ(request.channel, "persistent/varnoke/agent-e2e");
    EXPECT_EQ(request.query, "subscriptionType=Key_Shared&receiverQueueSize=50&token=t0k%2Fen");

    service.send_envelope("e2e-1", R"({"type":"request:self-update-unknown"})");
    // The first text frame on connection 0 must be exactly the ack for the envelope's id, even
    // though its type is unsupported, and the agent must keep running afterwards.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 1; }, 10s)) << agent.err();
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"e2e-1"})"});
    EXPECT_TRUE(agent.wait_for_stderr("Sent ACK for message", 5s)) << agent.err();
    EXPECT_NE(agent.err().find("A message with an unsupported type arrived."), std::string::npos);
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
