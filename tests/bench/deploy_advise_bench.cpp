// Time from a "deploy:advise" frame to the build log "Done." through the agent executable, for an
// image the engine already holds, against the engine's own time for the same pull, create and
// start. Needs scripts/engine.sh's engine (its env) and the fixed loopback ports of the e2e tests.
//
//   build/tests/varnoke_deploy_advise_bench [RUNS]        (bench/deploy.sh advise runs it)
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/json.hpp>

#include "net/docker/docker_client.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace json = boost::json;
using namespace tamberg;
using namespace tamberg::testing;
using Clock = std::chrono::steady_clock;

namespace {

// The container name doubles as the program id, so each run deploys a fresh container;
// imageReference names the image the engine already holds, and the fields marked "unused" only
// fill the frame's shape.
std::string advise(const std::string& build, const std::string& id, const std::string& image) {
    json::object m{{"deploymentType", "external-container-image"},
                   {"deviceName", "bench-device"},
                   {"buildId", build},
                   {"program", {{"id", id}, {"name", "Bench"}, {"imageName", "unused"}}},
                   {"imageSource",
                    {{"provider", "custom"}, {"registryHost", "unused"}, {"repositoryPath", "app"}, {"imageTag", "latest"},
                     {"imageReference", image}}},
                   {"accessibility", {{"isVisibleOnDeviceAppScreen", false}}}};
    return json::serialize(json::object{{"type", "deploy:advise"}, {"data", m}});
}

// Scans every request the fake cloud recorded. The build id is matched with its quotes, so
// "bench-1" does not match a log of "bench-10".
bool done_received(const FakeCloud& cloud, const std::string& build) {
    for (const auto& r : cloud.requests())
        if (r.path == "/agent/authenticated/builds/add-log" && r.body.find("\"" + build + "\"") != std::string::npos &&
            r.body.find("[Agent] Done.") != std::string::npos)
            return true;
    return false;
}

// Fractional milliseconds: 1500 microseconds gives 1.5.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The engine alone: the same pull, create and start, timed.
double engine_only(const RealEngine& engine, const std::string& name) {
    // The clock starts before the pull and stops after the start. Errors of each step are
    // discarded, so a failed pull or create still yields a time; the start runs only when the
    // create returned an id.
    return run_async([](std::string sock, std::string image, std::string name) -> core::Task<double> {
        auto client = net::docker::DockerClient::at_socket(sock);
        const auto t0 = Clock::now();
        std::optional<net::docker::RegistryCredentials> anonymous;
        (void)co_await client.create_image(image, std::move(anonymous));
        net::docker::CreateContainerOptions o(name, image);
        net::docker::HostConfig h;
        h.network_mode = "host";
        h.restart_policy = net::docker::RestartPolicy("always", 0);
        h.privileged = true;
        o.host_config = h;
        o.labels = std::map<std::string, std::string>{{"vkn.app.isVisible", "false"}};
        auto id = co_await client.create_container(o);
        if (id) (void)co_await client.start_container(name);
        co_return ms(Clock::now() - t0);
    }(engine.socket, engine.app_image, name));
}

}  // namespace

int main(int argc, char** argv) {
    // Three runs unless a count is given.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const auto& lookup = find_real_engine();
    if (!lookup.engine) {
        std::fprintf(stderr, "%s\n", lookup.reason.c_str());
        return 1;
    }
    const auto& engine = *lookup.engine;
    const auto& ca = TestCa::instance();
    // The cloud and the message service sit on the fixed loopback ports 18443 and 18444; the
    // routes below answer authentication, give empty channel and program lists, and accept every
    // build log and completion.
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-bench"));
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, R"({"channels":[]})"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    cloud.on("POST", "/agent/authenticated/builds/add-log", Reply{200, ""});
    cloud.on("POST", "/agent/authenticated/builds/set-status/completed", Reply{200, ""});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));
    TempDir dir;
    // The agent's HTTP port is a free one, so its web server cannot collide with another listener.
    dir.write("config/default.yml", "agent_id: agent-bench\nagent_secret: s\nhttp_port: " + std::to_string(free_port()) + "\n");
    // Each run's two container names are appended below, so every container created is removed
    // when the cleanup goes out of scope.
    RealEngineContainerCleanup cleanup{engine.socket, {}};
    ChildProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(),
                        {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}, {"DOCKER_HOST", "unix://" + engine.socket}},
                        {}});
    // Frames are sent only once the agent reports its websocket, within 15 s.
    if (!agent.wait_for_stderr("Websocket connection created successfully", std::chrono::seconds(15))) {
        std::fprintf(stderr, "the agent did not connect:\n%s\n", agent.err().c_str());
        return 1;
    }
    double total = 0, base = 0;
    // Each run ends by waiting up to 10 s until the service's text count at 0 equals the runs so
    // far, so one run's traffic does not overlap the next.
    for (int i = 0; i < runs; ++i) {
        const auto id = unique_container_name("bench");
        const auto base_id = unique_container_name("bench-engine");
        cleanup.names.push_back(id);
        cleanup.names.push_back(base_id);
        const std::string build = "bench-" + std::to_string(i);
        // The clock starts before the frame is sent; the loop polls the recorded requests every
        // millisecond and gives up after 60 s.
        const auto t0 = Clock::now();
        service.send_envelope("m-" + std::to_string(i), advise(build, id, engine.app_image));
        while (!done_received(cloud, build)) {
            if (Clock::now() - t0 > std::chrono::seconds(60)) {
                std::fprintf(stderr, "no Done. within 60 s:\n%s\n", agent.err().c_str());
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const double t = ms(Clock::now() - t0);
        // The engine-only timing runs after the agent's deploy, on its own container name, so the
        // two never share a container.
        const double e = engine_only(engine, base_id);
        // The agent's share is the total less the fixed 3000 ms pause and the engine's time: 4200
        // ms in all with 900 ms in the engine gives 300 ms.
        std::printf("run %d: advise to Done. %.0f ms; engine pull+create+start alone %.0f ms; agent's added time %.0f ms\n", i + 1, t, e,
                    t - 3000 - e);
        total += t;
        base += e;
        ::tamberg::testing::wait_until([&] { return service.text_count(0) == static_cast<std::size_t>(i + 1); }, std::chrono::seconds(10));
    }
    // The means divide the sums by the run count; the engine kind comes from
    // VARNOKE_TEST_ENGINE_KIND, or reads "engine" when unset.
    std::printf("mean of %d (%s): advise to Done. %.0f ms, of which the fixed pause 3000 ms, the engine %.0f ms, the agent %.0f ms\n", runs,
                std::getenv("VARNOKE_TEST_ENGINE_KIND") ? std::getenv("VARNOKE_TEST_ENGINE_KIND") : "engine", total / runs, base / runs,
                (total - base) / runs - 3000);
    return 0;
}
