// The agent executable's state reports against the fake cloud and the real engine: the report's
// exact body while online, a refused report's error line, and no report while autonomous.
#include <atomic>

#include <gtest/gtest.h>

#include <thread>

#include "net/docker/docker_client.hpp"
#include "parts/errors.hpp"
#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/free_port.hpp"
#include "support/real_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

Reply reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

std::vector<RecordedRequest> reports(const FakeCloud& cloud) {
    std::vector<RecordedRequest> out;
    for (auto& r : cloud.requests())
        if (r.path == "/agent/authenticated/programs/report-status") out.push_back(r);
    return out;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TEST(RealEngineStateReports, OnlineReportsRefusalAndSilenceWhileAutonomous) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = net::docker::DockerClient::at_socket(engine.socket);
    const std::string name = unique_container_name("vk-e2e-state");
    RealEngineContainerCleanup cleanup{engine.socket, {name}};
    net::docker::CreateContainerOptions create(name, engine.image);
    create.cmd = std::vector<std::string>{"true"};
    auto created = block_on(client.create_container(create));
    ASSERT_TRUE(created.ok()) << created.error().chain();
    auto listed = block_on(client.list_containers(true));
    ASSERT_TRUE(listed.ok());
    std::optional<std::int64_t> created_at;
    for (auto& c : *listed)
        if (c.names && !c.names->empty() && c.names->front() == "/" + name) created_at = c.created;
    ASSERT_TRUE(created_at.has_value());

    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    const Reply authorized = authentication_reply("persistent/varnoke/agent-e2e");
    cloud.on("POST", "/agent/authenticate", authorized);
    cloud.on("GET", "/agent/authenticated/web-socket-channels", reply(200, R"({"channels":[]})"));
    cloud.on("GET", "/agent/authenticated/programs",
             reply(200, R"({"programs":[{"id":"never-deployed","name":"Later","hardRealtime":false},)"
                        R"({"id":")" + name + R"(","name":"E2E \"one\"","hardRealtime":false}]})"));
    cloud.on("POST", "/agent/authenticated/programs/report-status", reply(200, ""));

    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});

    // Online: the first tick after the step reports the whole view.
    ASSERT_TRUE(agent.wait_for_stderr("Transitioning from autonomous mode to online mode.", 15s)) << agent.err();
    ASSERT_TRUE(wait_until([&] { return !reports(cloud).empty(); }, 30s)) << agent.err();
    const auto first = reports(cloud).front();
    EXPECT_EQ(first.body, R"({"programs":[{"id":"never-deployed","name":"Later","state":"not-deployed","createdAt":null},)"
                          R"({"id":")" + name + R"(","name":"E2E \"one\"","state":"created","createdAt":)" +
                              std::to_string(*created_at) + "}]}");
    EXPECT_EQ(first.header("agent-id"), "agent-e2e");
    EXPECT_EQ(first.header("agent-secret"), "s3cret");

    // A refusal is logged with the answer's body.
    std::atomic<std::size_t> refused{0};
    cloud.on("POST", "/agent/authenticated/programs/report-status", [&refused](const RecordedRequest&) {
        ++refused;
        return reply(503, "maintenance window");
    });
    const std::string refusal =
        fmt::format("VKN-E10011 - {}. maintenance window",
                    parts::errors::to_string(parts::errors::ErrorCode::LocalStateNotifyFailed));
    EXPECT_TRUE(agent.wait_for_stderr(refusal, 30s)) << agent.err();

    // Autonomous: no report on the ticks that follow.
    cloud.on("POST", "/agent/authenticate", reply(401, R"({"message":"no"})"));
    ASSERT_TRUE(agent.wait_for_stderr("Transitioning from online mode to autonomous mode.", 15s)) << agent.err();
    // A report whose answer was on its way at the switch has logged it; one begun just before the
    // switch sends within the interval after it. Only then must nothing more come.
    ASSERT_TRUE(wait_until([&] { return count_of(agent.err(), refusal) == refused.load(); }, 15s)) << agent.err();
    std::this_thread::sleep_for(5500ms);  // one reporting interval
    ASSERT_TRUE(wait_until([&] { return count_of(agent.err(), refusal) == refused.load(); }, 15s)) << agent.err();
    const auto settled = reports(cloud).size();
    std::this_thread::sleep_for(5500ms);  // longer than one reporting interval: nothing may come
    EXPECT_EQ(reports(cloud).size(), settled);
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
