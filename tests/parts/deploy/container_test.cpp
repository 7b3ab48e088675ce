/*
 * Tests the deploy step that turns a manifest into a container: the labels and host configuration
 * built from the manifest, the timestamped banner line, and create_and_start_container run against
 * a real engine. The real-engine fixture puts a FakeCloud in place of the agent API. It answers
 * the add-log and completed-status posts and reads back which of those posts arrived. The start
 * test registers a log channel with a ChannelManager and runs the create-and-start coroutine. It
 * then checks the engine's view of the container, the build log lines, the single completion and
 * the one banner entry on the channel endpoint. A second test creates the name beforehand so that
 * creation fails.
 */
#include "parts/deploy/container.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "core/base64.hpp"
#include "net/http/http_client.hpp"
#include "parts/config.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channels.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::deploy {
namespace {

using namespace std::chrono;

// Builds the minimal manifest every test starts from. Tests overwrite only the fields they probe,
// such as program.id for a unique engine name or accessibility for the labels; build_id "build-7"
// is the id the banner is later expected to name.
manifest::DeploymentManifest sample_manifest() {
    manifest::DeploymentManifest m;
    m.device_name = "dev";
    m.build_id = "build-7";
    m.program.id = "app";
    m.program.name = "My App";
    m.program.image_name = "app:1";
    return m;
}

// Each case sets the three accessibility fields and expects the whole label map. An absent url or
// icon becomes the text "none", while an empty string stays empty, so absence and emptiness stay
// distinct. The visible flag is written as "true" or "false", and the app name is copied from
// program.name in every case.
TEST(ContainerLabels, AbsentValuesAreNoneAndPresentOnesCopied) {
    struct Case {
        bool visible;
        std::optional<std::string> url, icon;
        std::map<std::string, std::string> labels;
    };
    const std::vector<Case> cases = {
        {true, std::nullopt, std::nullopt,
         {{"vkn.app.isVisible", "true"}, {"vkn.app.appUrl", "none"}, {"vkn.app.appIcon", "none"}, {"vkn.app.appName", "My App"}}},
        {false, "http://localhost:8080/", "data:image/png;base64,AA==",
         {{"vkn.app.isVisible", "false"},
          {"vkn.app.appUrl", "http://localhost:8080/"},
          {"vkn.app.appIcon", "data:image/png;base64,AA=="},
          {"vkn.app.appName", "My App"}}},
        {true, "", "",
         {{"vkn.app.isVisible", "true"}, {"vkn.app.appUrl", ""}, {"vkn.app.appIcon", ""}, {"vkn.app.appName", "My App"}}},
    };
    for (const auto& c : cases) {
        auto m = sample_manifest();
        m.accessibility.is_visible_on_device_app_screen = c.visible;
        m.accessibility.device_screen_app_url = c.url;
        m.accessibility.app_icon = c.icon;
        EXPECT_EQ(build_container_labels(m), c.labels);
    }
}

// Compares the exact JSON body sent to create a container, as text, so key order matters. Without
// binds the host config carries host networking, an always-restart policy with zero retries and
// privileged mode. With binds, a Binds array comes ahead of those keys, and a cmd override appears
// as a top-level Cmd before HostConfig.
TEST(ContainerHostConfig, OnTheWire) {
    net::docker::CreateContainerOptions external("app", "reg/app:1");
    external.host_config = build_host_config(std::nullopt);
    EXPECT_EQ(net::docker::create_container_body(external),
              R"({"Image":"reg/app:1","HostConfig":{"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");
    net::docker::CreateContainerOptions legacy("app", "reg/app:1");
    legacy.host_config = build_host_config(std::vector<std::string>{"/opt/varnoke/programs/app:/usr/src/app:rw"});
    legacy.cmd = std::vector<std::string>{"chrt", "-r"};
    EXPECT_EQ(net::docker::create_container_body(legacy),
              R"({"Image":"reg/app:1","Cmd":["chrt","-r"],"HostConfig":{"Binds":["/opt/varnoke/programs/app:/usr/src/app:rw"],"NetworkMode":"host","RestartPolicy":{"Name":"always","MaximumRetryCount":0},"Privileged":true}})");
}

// banner_time prints UTC with a +00:00 offset and trims the fraction to the fewest of 0, 3, 6 or 9
// digits that still hold it exactly. 120 ms prints .120 rather than .12, 1000 µs prints .001, and
// 100 ns needs all nine digits: .000000100.
TEST(DeploymentBanner, TimeWithTheFewestFractionDigits) {
    const auto base = sys_days{year{2024} / 1 / 2} + hours(3) + minutes(4) + seconds(5);
    const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
        {base, "2024-01-02T03:04:05+00:00"},
        {base + milliseconds(120), "2024-01-02T03:04:05.120+00:00"},
        {base + microseconds(123456), "2024-01-02T03:04:05.123456+00:00"},
        {base + microseconds(1000), "2024-01-02T03:04:05.001+00:00"},
        {base + nanoseconds(123456789), "2024-01-02T03:04:05.123456789+00:00"},
        {base + nanoseconds(100), "2024-01-02T03:04:05.000000100+00:00"},
    };
    for (const auto& [t, text] : cases) EXPECT_EQ(banner_time(t), text);
    // The banner is the trimmed time followed by the build id between two fixed runs of hash
    // marks.
    EXPECT_EQ(deployment_banner(base, "b-1"), "2024-01-02T03:04:05+00:00 ########### Deployment ID b-1 Deployed #############");
}

}  // namespace
}  // namespace tamberg::parts::deploy

// ---- Creation and start on the real engine --------------------------------------------------

namespace tamberg::parts::deploy {
namespace {

namespace json = boost::json;
using core::log::Level;
using testing::Reply;
namespace cm = channel_manager;

// Agent API paths the fixture answers with 200 and later reads back: add_log carries each build
// log message, and completed marks the build as finished.
constexpr const char* add_log = "/agent/authenticated/builds/add-log";
constexpr const char* completed = "/agent/authenticated/builds/set-status/completed";

// Each test gets its own FakeCloud. SetUp makes the process trust the test CA before any client
// connects, then registers the two replies the start path posts to.
class RealEngineContainerStart : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestCa::instance().trust_in_process();
        cloud.on("POST", add_log, Reply{200, ""});
        cloud.on("POST", completed, Reply{200, ""});
    }
    // Each call of the returned factory builds a fresh AgentApi from a two-key agent config and
    // points it at this fixture's FakeCloud url, which the lambda captures by value.
    AgentApiFactory api_factory() const {
        return [url = cloud.base_url()] {
            api::AgentApi api(net::http::HttpClient::create(), *config::AgentConfig::parse("agent_id: a\nagent_secret: s\n"));
            api.set_base_url(url);
            return api;
        };
    }
    // Collects the message field of each add-log body in request order, which is the order the
    // start path sent its build log lines.
    std::vector<std::string> build_logs() const {
        std::vector<std::string> out;
        for (const auto& r : cloud.requests())
            if (r.path == add_log) out.emplace_back(json::parse(r.body).at("message").as_string());
        return out;
    }
    // Counts the completed-status posts; each comparison adds 0 or 1 per request.
    std::size_t completions() const {
        std::size_t n = 0;
        for (const auto& r : cloud.requests()) n += r.path == completed;
        return n;
    }

    testing::FakeCloud cloud;
};

// On success the container runs and the build log holds the start line with the engine's container
// id, then Done. The build completes once, the flag ends false, and the log channel receives
// exactly one banner entry.
TEST_F(RealEngineContainerStart, StartsSendsTheBannerAndCompletesTheBuild) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto m = sample_manifest();
    // A unique name per run keeps this test apart from containers of other runs, and that name is
    // handed to the cleanup object.
    m.program.id = testing::unique_container_name("start");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {m.program.id}};
    auto endpoint = testing::make_log_channel_endpoint(true);
    auto provider = std::make_shared<cm::testing_support::FakeProvider>();
    auto logs_up_to_date = core::make_guarded(true);
    auto manager = core::make_guarded(std::make_unique<cm::ChannelManager>(provider, cm::testing_support::fast_settings()));
    testing::LogCapture logs(Level::Trace);
    const auto before = std::chrono::system_clock::now();

    // run_async drives the coroutine to its end and returns how long the create-and-start call
    // took. The timing starts only after the channel is registered and the flag is reset.
    const auto took = testing::run_async([&]() -> core::Task<std::chrono::steady_clock::duration> {
        {
            // The inner scope drops the manager lock before the call below, which is handed the
            // same guarded manager.
            auto g = co_await manager->lock();
            auto grant = cm::testing_support::grant(testing::log_channel_grant(*endpoint, m.program.id));
            auto added = co_await (*g)->add_managed_channel(std::move(grant), logs_up_to_date);
            EXPECT_TRUE(added.ok());
        }
        // Resets the flag to true after the registration, so a false seen at the end comes from
        // the start itself.
        co_await logs_up_to_date->set(true);
        const auto t0 = std::chrono::steady_clock::now();
        // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
        auto client = net::docker::DockerClient::at_socket(engine.socket);
        std::optional<std::vector<std::string>> no_command;
        auto host_config = build_host_config(std::nullopt);
        auto labels = build_container_labels(m);
        auto api = api_factory();
        co_await create_and_start_container(client, m, engine.app_image, no_command, host_config, labels, manager, logs_up_to_date, api);
        const auto t = std::chrono::steady_clock::now() - t0;
        // The banner reaches the endpoint asynchronously, so the test waits for some text before
        // it closes every channel under the lock.
        EXPECT_TRUE(co_await cm::testing_support::eventually([&] { return !endpoint->all_texts().empty(); }));
        auto g = co_await manager->lock();
        co_await cm::testing_support::close_all(**g);
        co_return t;
    }());

    // The engine's inspect JSON is the reference for the running state and for the full container
    // id quoted in the build log.
    auto c = testing::engine_get_json(engine.socket, "/containers/" + m.program.id + "/json");
    ASSERT_TRUE(c.is_object()) << logs.text();
    EXPECT_TRUE(c.at("State").at("Running").as_bool());
    const std::string id(c.at("Id").as_string());
    EXPECT_EQ(build_logs(), (std::vector<std::string>{"[Agent] Starting container " + id + " on device.", "[Agent] Done."}));
    EXPECT_EQ(completions(), 1u);
    // The create-and-start call must last at least three seconds, timed from t0 so the channel
    // setup does not count.
    EXPECT_GE(took, std::chrono::seconds(3));
    EXPECT_FALSE(testing::run_async(logs_up_to_date->get()));
    EXPECT_TRUE(logs.contains(Level::Info, "Container started successfully."));

    // The banner: one entry whose body names the build and whose time is the start's.
    const auto texts = endpoint->all_texts();
    ASSERT_EQ(texts.size(), 1u);
    // Each endpoint text is a JSON envelope whose payload is base64. Decoding it yields the inner
    // entry with body and createdAt.
    auto payload = core::base64_decode(std::string(json::parse(texts[0]).at("payload").as_string()));
    ASSERT_TRUE(payload.ok());
    auto inner = json::parse(*payload).as_object();
    EXPECT_EQ(inner.at("body").as_string(), "########### Deployment ID build-7 Deployed #############");
    // createdAt is in nanoseconds since the epoch. Cast to the system clock's duration, it must
    // lie between the moment before the run and now.
    const auto created = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::nanoseconds(inner.at("createdAt").as_int64())));
    EXPECT_GE(created, before);
    EXPECT_LE(created, std::chrono::system_clock::now());
}

// A container created beforehand under the same name makes creation fail. The call must log one
// error under container_target and send nothing to the cloud: no build log, no completion, and the
// flag stays true.
TEST_F(RealEngineContainerStart, ATakenNameEndsWithAnErrorLineOnly) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto m = sample_manifest();
    m.program.id = testing::unique_container_name("taken");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {m.program.id}};
    auto client = net::docker::DockerClient::at_socket(engine.socket);
    ASSERT_TRUE(testing::run_async(client.create_container(net::docker::CreateContainerOptions(m.program.id, engine.app_image))).ok());
    auto logs_up_to_date = core::make_guarded(true);
    auto manager = core::make_guarded<std::unique_ptr<cm::ChannelManager>>(nullptr);
    testing::LogCapture logs(Level::Trace);
    testing::run_async(create_and_start_container(client, m, engine.app_image, std::nullopt, build_host_config(std::nullopt),
                                                  build_container_labels(m), manager, logs_up_to_date, api_factory()));
    bool logged = false;
    // rfind at position 0 is a prefix test: it only matches a message that starts with the given
    // text.
    for (const auto& r : logs.records())
        logged |= r.level == Level::Error && r.message.rfind("Failed to create container: ", 0) == 0 && r.target == container_target;
    EXPECT_TRUE(logged) << logs.text();
    EXPECT_TRUE(build_logs().empty());
    EXPECT_EQ(completions(), 0u);
    EXPECT_TRUE(testing::run_async(logs_up_to_date->get()));
}

}  // namespace
}  // namespace tamberg::parts::deploy
