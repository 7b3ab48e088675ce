/*
 * Tests the deployment service end to end. Each run builds a DeploymentService from an engine
 * socket, a bundle root and an API factory aimed at a fake cloud. It then runs deploy to
 * completion with a fresh logs flag and a shared channel manager. The fixture gives default
 * answers for the program list and the build log and status calls. Helpers read back the posted
 * build logs, count calls per path and read the config file into which the device name is written.
 * The first tests use a missing socket or a fake engine to check manifest validation, and that the
 * pull and the bundle download run side by side. The real-engine tests are guarded by an engine
 * lookup, inspect the containers actually created, and run the deployment's pauses on a
 * fast-forward clock.
 */
#include "parts/deploy/service.hpp"

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "net/http/http_client.hpp"
#include "parts/config.hpp"
#include "parts/deploy/pull.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/fast_forward_clock.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_builder.hpp"

namespace tamberg::parts::deploy {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using core::log::Level;
using testing::Reply;

// These are the cloud paths the service calls. Tests count calls per path, and build_logs parses
// the add-log bodies.
constexpr const char* add_log = "/agent/authenticated/builds/add-log";
constexpr const char* completed = "/agent/authenticated/builds/set-status/completed";
constexpr const char* failed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* programs = "/agent/authenticated/programs";
// The agent config is written into the work directory and also parsed for each API client. A
// deployment replaces device_name, which tests detect by looking for "new-device".
constexpr const char* config_text = "agent_id: id-1\nagent_secret: secret-1\ndevice_name: old-name\n";

class DeploymentServiceTest : public ::testing::Test {
protected:
    // The test CA is trusted for the whole process before any client is made. The default program
    // list names only an unrelated program. Logs and both status calls answer 200 unless a test
    // overrides them.
    void SetUp() override {
        testing::TestCa::instance().trust_in_process();
        fs::create_directories(work.path() / "config");
        work.write("config/default.yml", config_text);
        cloud.on("GET", programs, Reply{200, R"({"programs":[{"id":"other","name":"o","hardRealtime":true}]})"});
        cloud.on("POST", add_log, Reply{200, ""});
        cloud.on("POST", completed, Reply{200, ""});
        cloud.on("POST", failed, Reply{200, ""});
    }
    // Tests that redirect the authenticated pull endpoint have it reset here, so later tests use
    // the default.
    void TearDown() override { set_authenticated_pull_endpoint_for_testing(std::nullopt); }

    // Each call builds a new client from the parsed config text, pointed at the fake cloud's base
    // URL.
    AgentApiFactory api_factory() const {
        return [url = cloud.base_url()] {
            api::AgentApi api(net::http::HttpClient::create(), *config::AgentConfig::parse(config_text));
            api.set_base_url(url);
            return api;
        };
    }

    // Runs one deployment to its end against the given engine, bundles under `root`.
    void deploy(const manifest::DeploymentManifest& m, const std::string& engine_socket, const std::string& root) {
        // The service works on config/default.yml relative to the working directory, so it runs
        // inside work for the scope of this guard.
        testing::ScopedChdir cd(work.path());
        DeploymentService service(net::docker::DockerClient::at_socket(engine_socket), ZipManager::with_root_for_testing(root),
                                  api_factory());
        // Each run gets a logs flag set to true and a manager slot holding whatever
        // manager_for_next_deploy held, which is null unless a test set one. The move leaves that
        // member empty, so one manager serves only one deploy.
        logs_up_to_date = core::make_guarded(true);
        shared_manager = core::make_guarded<std::unique_ptr<channel_manager::ChannelManager>>(std::move(manager_for_next_deploy));
        // The lambda takes the service, manifest and shared handles by value, so the coroutine
        // keeps its own copies for its whole run. run_async waits up to 120 s.
        testing::run_async([](DeploymentService s, manifest::DeploymentManifest m, cc::SharedChannelManager c,
                              cc::SharedLogsUpToDate l) -> core::Task<void> { co_await s.deploy(m, c, l); }(
                               service, m, shared_manager, logs_up_to_date),
                           std::chrono::seconds(120));
    }

    // The build logs the cloud received, as (message, is_error).
    std::vector<std::pair<std::string, bool>> build_logs() const {
        // Only add-log bodies count, in the order the cloud received them. A buildLogType of
        // "error" marks the entry as an error.
        std::vector<std::pair<std::string, bool>> out;
        for (const auto& r : cloud.requests()) {
            if (r.path != add_log) continue;
            auto v = json::parse(r.body).as_object();
            out.emplace_back(std::string(v.at("message").as_string()), v.at("buildLogType").as_string() == "error");
        }
        return out;
    }
    std::size_t calls(const char* path) const {
        std::size_t n = 0;
        // Each matching path adds 1, since the bool converts to 0 or 1.
        for (const auto& r : cloud.requests()) n += r.path == path;
        return n;
    }
    std::string device_name() const { return work.read("config/default.yml"); }

    // Builds an external-container-image manifest with the custom provider and no credentials,
    // visible on the device app screen. The build id follows the program id, so "app" gives
    // "build-app".
    static manifest::DeploymentManifest external_manifest(std::string id, std::string image) {
        manifest::DeploymentManifest m;
        m.deployment_type = "external-container-image";
        m.device_name = "new-device";
        m.build_id = "build-" + id;
        m.program.id = std::move(id);
        m.program.name = "Test App";
        m.program.image_name = "unused";
        manifest::ExternalContainerImageSource s;
        s.provider = "custom";
        s.registry_host = "unused";
        s.image_reference = std::move(image);
        m.image_source = s;
        m.accessibility.is_visible_on_device_app_screen = true;
        m.accessibility.device_screen_app_url = "http://localhost:8080/";
        return m;
    }

    testing::TempDir work;
    testing::FakeCloud cloud;
    cc::SharedLogsUpToDate logs_up_to_date;
    cc::SharedChannelManager shared_manager;
    // A test sets this before deploy to supply a channel manager; deploy moves it into
    // shared_manager.
    std::unique_ptr<channel_manager::ChannelManager> manager_for_next_deploy;
};

// When the program list fails, the run stops before any build log is posted, leaving only a local
// error line. The config file is unchanged, so the device name is written only after the program
// list is read.
TEST_F(DeploymentServiceTest, DeviceProgramsUnavailableEndsWithALocalLineOnly) {
    cloud.on("GET", programs, Reply{500, "down"});
    testing::LogCapture logs(Level::Trace);
    testing::TempDir root;
    deploy(external_manifest("app", "img"), "/nonexistent.sock", root.path().string());
    EXPECT_TRUE(logs.contains(Level::Error, "Could not get device programs.")) << logs.text();
    EXPECT_EQ(calls(add_log), 0u);
    EXPECT_EQ(work.read("config/default.yml"), config_text);
}

// Every case posts the received line, then exactly one error line. None downloads the bundle or
// sets the build completed, and nothing is created under programs. Unlike the failed program list
// above, these runs do write the new device name.
TEST_F(DeploymentServiceTest, ManifestsMissingWhatTheirPathNeeds) {
    testing::TempDir root;
    fs::create_directories(root.path() / "programs");
    const std::string received = "[Agent] Received deployment request. Agent version is 1.0.22.";
    struct Case {
        std::string what;
        manifest::DeploymentManifest manifest;
        std::string error;
    };
    auto no_source = external_manifest("app", "img");
    no_source.image_source.reset();
    auto legacy_by_case = external_manifest("app", "img");
    // The deployment type is compared exactly. This mixed-case value therefore takes the legacy
    // path, which then fails for want of registry details.
    legacy_by_case.deployment_type = "External-Container-Image";  // any other value is the legacy path
    auto unknown_provider = external_manifest("app", "img");
    unknown_provider.image_source->provider = "quay";
    // A legacy manifest with a registry and a bundle URL; ".." is refused as a directory name
    // before any download. The next two cases are copies of it, each with one field changed.
    auto bad_id = external_manifest("..", "img");
    bad_id.deployment_type.reset();
    bad_id.registry = manifest::DeploymentManifestRegistry{"127.0.0.1:1", "u", "p"};
    bad_id.program.bundle_url = cloud.base_url() + "/b.zip";
    auto positions_id = bad_id;
    // "log_positions" gets the same refusal as "..".
    positions_id.program.id = "log_positions";
    auto no_bundle = bad_id;
    no_bundle.program.bundle_url.reset();
    no_bundle.program.id = "app";
    const std::vector<Case> cases = {
        {"external without image source", no_source,
         "[Agent] Deployment failed. External container image manifest did not include image source details."},
        {"type differing in case, no registry", legacy_by_case,
         "[Agent] Deployment failed. Legacy deployment manifest did not include registry details."},
        {"unknown provider", unknown_provider, "[Agent] Deployment failed. Unsupported external container image provider 'quay'."},
        {"legacy without bundle", no_bundle, "[Agent] Deployment failed. Legacy deployment manifest did not include a bundle URL."},
        {"legacy id ..", bad_id,
         "[Agent] Deployment failed. The program id cannot be used as the name of the program's directory on the device."},
        {"legacy id log_positions", positions_id,
         "[Agent] Deployment failed. The program id cannot be used as the name of the program's directory on the device."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clearing the requests makes build_logs and calls see only the current case.
        cloud.clear_requests();
        deploy(c.manifest, "/nonexistent.sock", root.path().string());
        EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{{received, false}, {c.error, true}}));
        EXPECT_EQ(calls("/b.zip"), 0u);
        EXPECT_EQ(calls(completed), 0u);
    }
    // Equal to the end iterator means the programs directory is still empty.
    EXPECT_EQ(fs::directory_iterator(root.path() / "programs"), fs::directory_iterator());
    EXPECT_NE(work.read("config/default.yml").find("new-device"), std::string::npos);
}

// The bundle answers 404 and the engine socket does not exist, so both steps fail. Only the bundle
// failure is reported, and the existing program files stay in place.
TEST_F(DeploymentServiceTest, BundleFailureIsReportedBeforeAFailedPull) {
    testing::TempDir root;
    fs::create_directories(root.path() / "programs" / "app");
    root.write("programs/app/old.py", "old");
    cloud.on("GET", "/b.zip", Reply{404, ""});
    auto m = external_manifest("app", "img");
    m.deployment_type.reset();
    m.registry = manifest::DeploymentManifestRegistry{"127.0.0.1:1", "u", "p"};
    m.program.bundle_url = cloud.base_url() + "/b.zip";
    deploy(m, "/nonexistent.sock", root.path().string());
    EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{
                                {"[Agent] Received deployment request. Agent version is 1.0.22.", false},
                                {"[Agent] Pulling down image from Varnoke's servers. This may take some time depending on their size.", false},
                                {"[Agent] Deployment failed. Could not perform un-bundle step successfully.", true}}));
    EXPECT_EQ(root.read("programs/app/old.py"), "old");
}

// The pull and the bundle step run side by side and each to its end: the fast failure of one
// neither cuts the other short nor hides which failed.
TEST_F(DeploymentServiceTest, PullAndBundleEachRunToTheirEndWhenTheOtherFailsFast) {
    auto m = external_manifest("app", "img");
    m.deployment_type.reset();
    m.registry = manifest::DeploymentManifestRegistry{"127.0.0.1:1", "u", "p"};
    m.program.image_name = "app:1";
    m.program.bundle_url = cloud.base_url() + "/b.zip";
    const std::string received = "[Agent] Received deployment request. Agent version is 1.0.22.";
    const std::string pulling = "[Agent] Pulling down image from Varnoke's servers. This may take some time depending on their size.";

    // The bundle fails at once; the pull, slower, still ends with its own success line.
    {
        testing::TempDir root;
        fs::create_directories(root.path() / "programs");
        testing::FakeEngine engine;
        // The fake engine streams its single status line after 300 ms, so the pull finishes well
        // after the bundle's 404.
        engine.route("POST", "/v1.43/images/create",
                     testing::FakeEngineAnswer::stream("application/json", {{std::chrono::milliseconds(300), "{\"status\":\"done\"}\n"}}));
        cloud.on("GET", "/b.zip", Reply{404, ""});
        testing::LogCapture logs(Level::Trace);
        cloud.clear_requests();
        deploy(m, engine.socket_path(), root.path().string());
        EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{
                                    {received, false}, {pulling, false},
                                    {"[Agent] Deployment failed. Could not perform un-bundle step successfully.", true}}));
        // The slower pull still logs its own success locally, although the build already failed on
        // the bundle.
        EXPECT_TRUE(logs.contains(Level::Info, "Successfully pulled image: 127.0.0.1:1/app:1")) << logs.text();
    }
    // The pull fails at once; the bundle, slower, is unpacked in place, and the old container is
    // left alone (the engine hears nothing after the pull).
    {
        testing::TempDir root;
        fs::create_directories(root.path() / "programs" / "app");
        root.write("programs/app/old.py", "old");
        testing::FakeEngine engine;
        // Here the image pull fails at once, while the bundle arrives 300 ms later.
        engine.route("POST", "/v1.43/images/create", testing::FakeEngineAnswer::error(500, "registry down"));
        Reply slow{200, testing::build_zip({{"init.py", "new"}}), {}, "application/zip"};
        slow.delay = std::chrono::milliseconds(300);
        cloud.on("GET", "/b.zip", slow);
        testing::LogCapture logs(Level::Trace);
        cloud.clear_requests();
        deploy(m, engine.socket_path(), root.path().string());
        EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{
                                    {received, false}, {pulling, false},
                                    {"[Agent] Deployment failed. Could not perform image pull step successfully.", true}}));
        // The late bundle replaced the program directory, removing old.py, even though the
        // deployment failed.
        EXPECT_EQ(root.read("programs/app/init.py"), "new");
        EXPECT_FALSE(fs::exists(root.path() / "programs" / "app" / "old.py"));
        // The only engine call is the image create, so no container was stopped or started.
        ASSERT_EQ(engine.requests().size(), 1u);
        EXPECT_EQ(engine.requests()[0].path, "/v1.43/images/create");
        EXPECT_EQ(calls(completed), 0u);
    }
}

// Adds a fast-forward clock and the engine's inspect path for a container name, used to read its
// state after a deployment.
class RealEngineDeploymentTest : public DeploymentServiceTest {
protected:
    // The deployment's fixed pauses pass in virtual time.
    testing::FastForwardClock clock;
    std::string container_path(const std::string& name) const { return "/containers/" + name + "/json"; }
};

TEST_F(RealEngineDeploymentTest, ExternalImageRunsWithItsSettingsAndBuildLogs) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto id = testing::unique_container_name("ext");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {id}};
    // Grants that cannot be fetched: the refresh fails and the deployment goes on.
    auto provider = std::make_shared<channel_manager::testing_support::FakeProvider>();
    provider->set(std::nullopt);
    manager_for_next_deploy = std::make_unique<channel_manager::ChannelManager>(provider, channel_manager::testing_support::fast_settings());
    testing::LogCapture logs(Level::Trace);
    // The start and end readings are virtual time, so the pauses need not be waited out.
    const auto started = clock.now();
    deploy(external_manifest(id, engine.app_image), engine.socket, engine.bind_dir);
    const auto took = clock.now() - started;

    auto c = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(c.is_object()) << logs.text();
    const auto& o = c.as_object();
    EXPECT_EQ(o.at("Name").as_string(), "/" + id);
    EXPECT_TRUE(o.at("State").as_object().at("Running").as_bool());
    const auto& host = o.at("HostConfig").as_object();
    EXPECT_EQ(host.at("RestartPolicy").as_object().at("Name").as_string(), "always");
    EXPECT_TRUE(host.at("Privileged").as_bool());
    EXPECT_EQ(host.at("NetworkMode").as_string(), "host");
    // An absent, null or empty Binds field all pass, since an external image deployment mounts
    // nothing.
    EXPECT_TRUE(!host.contains("Binds") || host.at("Binds").is_null() || host.at("Binds").as_array().empty());
    const auto& labels = o.at("Config").as_object().at("Labels").as_object();
    EXPECT_EQ(labels.at("vkn.app.isVisible").as_string(), "true");
    EXPECT_EQ(labels.at("vkn.app.appUrl").as_string(), "http://localhost:8080/");
    EXPECT_EQ(labels.at("vkn.app.appIcon").as_string(), "none");
    EXPECT_EQ(labels.at("vkn.app.appName").as_string(), "Test App");
    // The image's own command.
    EXPECT_EQ(json::serialize(o.at("Config").as_object().at("Cmd")),
              R"(["/bin/sh","-c","trap \"exit 0\" TERM; while :; do sleep 1; done"])");

    const std::string container_id(o.at("Id").as_string());
    EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{
                                {"[Agent] Received deployment request. Agent version is 1.0.22.", false},
                                {"[Agent] Pulling external container image " + engine.app_image +
                                     ". This may take some time depending on its size.",
                                 false},
                                {"[Agent] Stopping existing program, if required.", false},
                                {"[Agent] Starting container " + container_id + " on device.", false},
                                {"[Agent] Done.", false}}));
    ASSERT_EQ(calls(completed), 1u);
    EXPECT_EQ(cloud.requests().back().path, completed);
    // The deployment's fixed pause adds at least three virtual seconds.
    EXPECT_GE(took, std::chrono::seconds(3));
    // The deployment set the shared logs flag to false.
    EXPECT_FALSE(testing::run_async(logs_up_to_date->get()));
    EXPECT_TRUE(logs.contains(Level::Info, "Container started successfully."));
    bool refresh_failed = false;
    for (const auto& r : logs.records())
        refresh_failed |= r.level == Level::Error && r.target == service_target && r.message.rfind("Unable to update managed channels", 0) == 0;
    EXPECT_TRUE(refresh_failed) << logs.text();
    const std::vector<std::string> service_lines = {"Accessibility set: true", "Fetching new program channels.",
                                                    "Starting to process deployment manifest"};
    std::vector<std::string> seen;
    for (const auto& r : logs.records())
        if (r.target == service_target && r.level == Level::Info) seen.push_back(r.message);
    // Only these three info lines appear under the service target, in this order.
    EXPECT_EQ(seen, service_lines);
    EXPECT_NE(work.read("config/default.yml").find("new-device"), std::string::npos);
}

// The authenticated pull is routed to the engine's socket. A wrong password fails the pull and
// creates no container; the same manifest with the right password then deploys.
TEST_F(RealEngineDeploymentTest, CustomCredentialsOnThePasswordRegistry) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    set_authenticated_pull_endpoint_for_testing(PullEndpoint{engine.socket});
    const auto id = testing::unique_container_name("cred");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {id}};
    auto m = external_manifest(id, engine.auth_image());
    m.image_source->registry_host = engine.registry_auth;
    manifest::ExternalContainerImageCredentials wrong;
    wrong.username = engine.registry_user;
    wrong.access_token = "wrong-password";
    m.image_source->credentials = wrong;
    deploy(m, engine.socket, engine.bind_dir);
    ASSERT_FALSE(build_logs().empty());
    EXPECT_EQ(build_logs().back(),
              (std::pair<std::string, bool>{"[Agent] Deployment failed. Could not perform external image pull step successfully.", true}));
    EXPECT_TRUE(testing::engine_get_json(engine.socket, container_path(id)).is_null());

    cloud.clear_requests();
    // The same manifest and container name are reused, with only the access token corrected.
    m.image_source->credentials->access_token = engine.registry_pass;
    deploy(m, engine.socket, engine.bind_dir);
    ASSERT_FALSE(build_logs().empty());
    EXPECT_EQ(build_logs().back(), (std::pair<std::string, bool>{"[Agent] Done.", false}));
    auto c = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c.as_object().at("Config").as_object().at("Image").as_string(), engine.auth_image());
}

// Legacy deployments use a bundle root inside the engine's bind folder, so the engine can mount
// the program directory.
class RealEngineLegacyDeployment : public RealEngineDeploymentTest {
protected:
    // A legacy manifest of a new program whose bundle the fake cloud serves; the device programs
    // list it twice, and the later entry's hard-realtime mark counts.
    manifest::DeploymentManifest legacy(const testing::RealEngine& engine, const std::string& id, bool hard_realtime) {
        // The program appears twice with opposite hard-realtime marks, and the second entry
        // carries the requested value. A result that follows hard_realtime therefore shows that
        // the later entry wins.
        cloud.on("GET", programs,
                 Reply{200, R"({"programs":[{"id":")" + id + R"(","name":"a","hardRealtime":)" + (hard_realtime ? "false" : "true") +
                                R"(},{"id":")" + id + R"(","name":"a","hardRealtime":)" + (hard_realtime ? "true" : "false") + "}]}"});
        cloud.on("GET", "/bundles/app.zip", Reply{200, testing::build_zip({{"init.py", "print('hi')\n"}}), {}, "application/zip"});
        manifest::DeploymentManifest m;
        m.device_name = "dev";
        m.build_id = "build-legacy";
        m.program.id = id;
        m.program.name = "Legacy";
        m.program.image_name = "busybox:latest";
        // The bundle URL carries a signature query; the bundle test checks that it never reaches
        // the logs.
        m.program.bundle_url = cloud.base_url() + "/bundles/app.zip?sig=s3cr3t";
        m.registry = manifest::DeploymentManifestRegistry{engine.registry_auth, engine.registry_user, engine.registry_pass};
        return m;
    }
    void SetUp() override {
        RealEngineDeploymentTest::SetUp();
        const auto& lookup = testing::find_real_engine();
        // Without an engine, root stays empty, and TearDown then skips the removal.
        if (!lookup.engine) return;
        // The scratch directory's unique name keeps concurrent runs from sharing a folder under
        // the bind directory.
        root = fs::path(lookup.engine->bind_dir) / scratch.path().filename();
        fs::create_directories(root / "programs");
    }
    void TearDown() override {
        RealEngineDeploymentTest::TearDown();
        if (!root.empty()) fs::remove_all(root);
    }
    testing::TempDir scratch;  // only for a unique name under the engine's bind folder
    fs::path root;
};

TEST_F(RealEngineLegacyDeployment, BundleMountedAndImageFromThePasswordRegistry) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto id = testing::unique_container_name("legacy");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {id}};
    testing::LogCapture logs(Level::Trace);
    deploy(legacy(engine, id, false), engine.socket, root.string());

    std::ifstream init(root / "programs" / id / "init.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(init), {}), "print('hi')\n");
    auto c = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(c.is_object()) << logs.text();
    const auto& o = c.as_object();
    // The program's host directory is mounted read-write at /usr/src/app.
    const std::string bind = (root / "programs").string() + "/" + id + ":/usr/src/app:rw";
    const auto& binds = o.at("HostConfig").as_object().at("Binds").as_array();
    ASSERT_EQ(binds.size(), 1u);
    // podman reports the mount options it added after ours.
    EXPECT_EQ(std::string(binds[0].as_string()).rfind(bind, 0), 0u) << binds[0];
    EXPECT_EQ(json::serialize(o.at("Config").as_object().at("Cmd")), R"(["/bin/sh"])");  // the image's own
    EXPECT_EQ(o.at("Config").as_object().at("Image").as_string(), engine.auth_image());
    EXPECT_TRUE(logs.contains(Level::Info, "Setting bind path to " + bind));
    // With hard_realtime false, the later listing entry says false, so no realtime setup is
    // logged.
    EXPECT_FALSE(logs.contains(Level::Info, "Hard realtime enabled."));
    EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos);
    const std::string container_id(o.at("Id").as_string());
    EXPECT_EQ(build_logs(), (std::vector<std::pair<std::string, bool>>{
                                {"[Agent] Received deployment request. Agent version is 1.0.22.", false},
                                {"[Agent] Pulling down image from Varnoke's servers. This may take some time depending on their size.", false},
                                {"[Agent] Stopping existing program, if required.", false},
                                {"[Agent] Starting container " + container_id + " on device.", false},
                                {"[Agent] Done.", false}}));
    EXPECT_EQ(calls(completed), 1u);
}

// A second deployment of a running program replaces its container and its files.
TEST_F(RealEngineLegacyDeployment, RedeploymentOverARunningContainer) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto id = testing::unique_container_name("redeploy");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {id}};
    auto m = legacy(engine, id, false);
    m.program.image_name = "app:latest";
    // An open registry is used with an empty user and password, and the image is changed to
    // app:latest.
    m.registry = manifest::DeploymentManifestRegistry{engine.registry_open, "", ""};
    testing::LogCapture logs(Level::Trace);
    deploy(m, engine.socket, root.string());
    auto first = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(first.is_object()) << logs.text();
    ASSERT_TRUE(first.at("State").at("Running").as_bool());

    cloud.on("GET", "/bundles/app.zip", Reply{200, testing::build_zip({{"init.py", "print('two')\n"}}), {}, "application/zip"});
    cloud.clear_requests();
    const auto started = clock.now();
    deploy(m, engine.socket, root.string());
    auto second = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(second.is_object()) << logs.text();
    // A different container id shows the running container was removed and created anew, not
    // reused.
    EXPECT_NE(second.at("Id"), first.at("Id"));
    EXPECT_TRUE(second.at("State").at("Running").as_bool());
    std::ifstream init(root / "programs" / id / "init.py");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(init), {}), "print('two')\n");
    EXPECT_TRUE(logs.contains(Level::Info, "Successfully removed container " + id + "."));
    // The removal's eight-second pause and the start's three-second wait together give at least
    // eleven virtual seconds.
    EXPECT_GE(clock.now() - started, std::chrono::seconds(8 + 3)) << "the removal's pause and the start's wait";
    ASSERT_FALSE(build_logs().empty());
    EXPECT_EQ(build_logs().back(), (std::pair<std::string, bool>{"[Agent] Done.", false}));
}

// The test image has neither chrt nor python, so the engine refuses to start the real-time
// command: the start failure leaves the created container and the build open.
TEST_F(RealEngineLegacyDeployment, HardRealtimeProgramGetsTheRealtimeCommand) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto id = testing::unique_container_name("realtime");
    testing::RealEngineContainerCleanup cleanup{engine.socket, {id}};
    testing::LogCapture logs(Level::Trace);
    deploy(legacy(engine, id, true), engine.socket, root.string());

    auto c = testing::engine_get_json(engine.socket, container_path(id));
    ASSERT_TRUE(c.is_object()) << logs.text();
    // With the realtime mark, the command is chrt at priority 99 running init.py under python, not
    // the image's own command.
    EXPECT_EQ(json::serialize(c.at("Config").at("Cmd")), R"(["chrt","-r","99","python","-u","./init.py"])");
    EXPECT_EQ(c.at("HostConfig").at("Binds").as_array().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Info, "Hard realtime enabled."));
    bool start_failed = false;
    for (const auto& r : logs.records())
        start_failed |= r.level == Level::Error && r.target == container_target && r.message.rfind("Failed to start container: ", 0) == 0;
    EXPECT_TRUE(start_failed) << logs.text();
    ASSERT_FALSE(build_logs().empty());
    // The last build log is the start line. No failure line follows it and the build is never set
    // completed, so it stays open.
    EXPECT_EQ(build_logs().back().first.rfind("[Agent] Starting container ", 0), 0u);
    EXPECT_EQ(calls(completed), 0u);
}

}  // namespace
}  // namespace tamberg::parts::deploy
