// The agent executable against the fake cloud and the broker stand-in: it goes online, opens both
// tunnel connections, forwards a request to a local server and publishes the answer.
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_pulsar_broker.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

// Starts a TLS fake cloud, a broker fake on 18444 and a plain HTTP target, then drives one request
// through the tunnel and unpacks the published answer.
TEST(AgentTunnel, ForwardsARequestThroughTheBrokerAndPublishesTheAnswer) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    // The two tokens here, which contain '+', '&' and '=', are the same ones the broker fake is
    // configured with below.
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-e2e", "cc", "c+1&x", "p=2"));
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, R"({"channels":[]})"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakePulsarBroker broker(FakePulsarBrokerOptions{.port = 18444,
                                                    .agent_id = "agent-e2e",
                                                    .consumer_token = "c+1&x",
                                                    .producer_token = "p=2",
                                                    .accept_link = true});
    // The target runs without TLS. Its reply has status 201, an X-Device header and a text/plain
    // body, so each part can be traced into the published frame.
    FakeCloud target(FakeCloud::Options{.tls = false});
    target.on("POST", "/device/api", Reply{201, "created", {{"X-Device", "yes"}}, "text/plain"});

    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});

    // The counts are taken only after the connected line appears; by then exactly one consumer and
    // one producer must exist.
    ASSERT_TRUE(agent.wait_for_stderr("Lumarel tunnel connected", 20s)) << agent.err();
    EXPECT_NE(agent.err().find("Lumarel tunnel starting for agent_id=agent-e2e"), std::string::npos);
    ASSERT_EQ(broker.consumers().size(), 1u);
    ASSERT_EQ(broker.producers().size(), 1u);

    // The delivered message has id e2e-m1 and carries request e2e-r1, aimed at the local target,
    // with the lowercase method "post" and a base64-encoded body.
    broker.deliver("e2e-m1", tunnel_request_json("e2e-r1", target.base_url() + "/", "post", "/device/api",
                                                 {{"Content-Type", "text/plain"}}, core::base64_encode("ping")));
    // The published answer is awaited first and the ack of e2e-m1 second. The target must have
    // received the decoded body "ping".
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return broker.published_count() == 1; }, 10s)) << agent.err();
    EXPECT_TRUE(::tamberg::testing::wait_until([&] { return broker.acks().size() == 1; }, 5s));
    EXPECT_EQ(broker.acks(), std::vector<std::string>{"e2e-m1"});
    ASSERT_EQ(target.requests().size(), 1u);
    EXPECT_EQ(target.requests()[0].body, "ping");

    // The frame's context is the request id, and its payload is base64 of an inner JSON response.
    // That response holds the status, headers under lowercased names such as x-device, and a
    // base64 body.
    auto frame = boost::json::parse(broker.published()[0]).as_object();
    EXPECT_EQ(frame.at("context").as_string(), "e2e-r1");
    auto inner = boost::json::parse(core::base64_decode(std::string(frame.at("payload").as_string())).value()).as_object();
    EXPECT_EQ(inner.at("type").as_string(), "response");
    EXPECT_EQ(inner.at("request_id").as_string(), "e2e-r1");
    EXPECT_EQ(inner.at("status").as_int64(), 201);
    EXPECT_EQ(inner.at("headers").at("x-device").as_string(), "yes");
    EXPECT_EQ(core::base64_decode(std::string(inner.at("body").as_string())).value(), "created");
    // The agent must log the sent response and still be running at the end.
    EXPECT_TRUE(agent.wait_for_stderr("Lumarel tunnel: response sent for e2e-r1", 5s)) << agent.err();
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
