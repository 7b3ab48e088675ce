// The agent executable deploys over the link: a "deploy:advise" pushed by the message service
// ends with the program running on the real engine and the build completed in the cloud; a
// second deployment of the same program replaces its container.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/real_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Every add-log post from the agent carries a JSON body with a "buildId" and a "message";
// build_logs keeps only the requests whose path matches this exactly.
constexpr const char* add_log = "/agent/authenticated/builds/add-log";
// completed_once counts the requests on this path, one per build the agent reports as completed.
constexpr const char* completed = "/agent/authenticated/builds/set-status/completed";

// Only the build id, the program id and the image reference change between calls. The program id
// is also the container name that the test later inspects at the engine.
std::string advise(const std::string& build, const std::string& id, const std::string& image) {
    json::object m{{"deploymentType", "external-container-image"},
                   {"deviceName", "e2e-device"},
                   {"buildId", build},
                   {"program", {{"id", id}, {"name", "E2E App"}, {"imageName", "unused"}}},
                   {"imageSource",
                    {{"provider", "custom"},
                     {"registryHost", "unused"},
                     {"repositoryPath", "app"},
                     {"imageTag", "latest"},
                     {"imageReference", image}}},
                   {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
    // The advice goes inside a typed envelope, with the object above under "data".
    return json::serialize(json::object{{"type", "deploy:advise"}, {"data", m}});
}

// The build logs of one build, in the order the cloud received them.
std::vector<std::string> build_logs(const FakeCloud& cloud, const std::string& build) {
    std::vector<std::string> out;
    // The cloud's requests are walked in order, so the returned lines keep the order the agent
    // posted them in.
    for (const auto& r : cloud.requests()) {
        if (r.path != add_log) continue;
        // at() and as_string() throw if the body has no "buildId" or "message" string. A malformed
        // add-log post therefore ends the test with an exception rather than being skipped.
        auto o = json::parse(r.body).as_object();
        if (o.at("buildId").as_string() == build) out.emplace_back(o.at("message").as_string());
    }
    return out;
}
bool completed_once(const FakeCloud& cloud, const std::string& build) {
    std::size_t n = 0;
    // The id is matched with its quotes so that "b-1" does not also count a body holding "b-10".
    // Each matching request adds 1 through the bool-to-size_t conversion.
    for (const auto& r : cloud.requests()) n += r.path == completed && r.body.find("\"" + build + "\"") != std::string::npos;
    // Exactly one: a build reported as completed twice fails the check, just as one never reported
    // does.
    return n == 1;
}

TEST(AgentDeploys, AnAdviceOverTheLinkRunsTheProgramAndASecondReplacesIt) {
    // The test needs a real engine, which supplies the socket and the application image used
    // below.
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-e2e"));
    // With no channels and no programs granted, the agent opens no log channels, so the test sees
    // only the deployment's traffic.
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, R"({"channels":[]})"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    cloud.on("POST", add_log, Reply{200, ""});
    cloud.on("POST", completed, Reply{200, ""});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));

    TempDir dir;
    // A free port for http_port keeps parallel test runs from colliding.
    dir.write("config/default.yml", "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    const std::string id = unique_container_name("e2e-deploy");
    // Declared before the agent, so it is destroyed after the agent process. The container is then
    // removed once the agent has stopped.
    RealEngineContainerCleanup cleanup{engine.socket, {id}};
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});
    // The advice is only sent once the agent's link is up; otherwise it would have no connection
    // to arrive on.
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();

    service.send_envelope("dep-1", advise("b-1", id, engine.app_image));
    // The acknowledgement on connection 0 marks the deployment as handled. The 60 s allows for the
    // image and container work on the engine.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 1; }, 60s)) << agent.err();
    EXPECT_EQ(service.texts(0).at(0), R"({"ack":true,"messageId":"dep-1"})");
    // Inspecting the container by the program id fails to give an object if the deployment created
    // nothing under that name.
    auto first = engine_get_json(engine.socket, "/containers/" + id + "/json");
    ASSERT_TRUE(first.is_object()) << agent.err();
    EXPECT_TRUE(first.at("State").at("Running").as_bool());
    // Kept to prove, after the second advice, that the container was replaced rather than reused.
    const std::string first_id(first.at("Id").as_string());
    auto logs = build_logs(cloud, "b-1");
    ASSERT_FALSE(logs.empty()) << agent.err();
    EXPECT_EQ(logs.front(), "[Agent] Received deployment request. Agent version is 1.0.22.");
    EXPECT_EQ(logs.back(), "[Agent] Done.");
    // The start line names the engine's container id, so it ties the build log to the container
    // that is actually running.
    EXPECT_NE(std::find(logs.begin(), logs.end(), "[Agent] Starting container " + first_id + " on device."), logs.end());
    EXPECT_TRUE(completed_once(cloud, "b-1"));
    // The agent writes the device name from the advice into its own config file.
    EXPECT_NE(dir.read("config/default.yml").find("e2e-device"), std::string::npos);

    // Same program id, new build id: the deployment has to replace the running container.
    service.send_envelope("dep-2", advise("b-2", id, engine.app_image));
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 2; }, 60s)) << agent.err();
    auto second = engine_get_json(engine.socket, "/containers/" + id + "/json");
    ASSERT_TRUE(second.is_object()) << agent.err();
    EXPECT_TRUE(second.at("State").at("Running").as_bool()) << agent.err();
    // A different Id under the same name shows the old container was removed and a new one
    // created.
    EXPECT_NE(std::string(second.at("Id").as_string()), first_id);
    EXPECT_EQ(build_logs(cloud, "b-2").back(), "[Agent] Done.");
    EXPECT_TRUE(completed_once(cloud, "b-2"));
    // Replacing a container takes the agent through its mandatory 8-second sleep, which it logs.
    EXPECT_NE(agent.err().find("Mandatory sleep of 8 seconds"), std::string::npos);
    EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace tamberg::testing
