// The agent executable ships a real container's log to the program's log channel: a program
// started over the link is tailed from its start time, and after the agent is killed and started
// again the tailing resumes from the stored position. The agent's /opt and /run (where it finds
// the engine's socket) are test folders in a private mount namespace.

#include <gtest/gtest.h>

#include "core/rfc3339.hpp"
#include "net/docker/docker_client.hpp"
#include "parts/cc/program_logs.hpp"
#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_log_channels.hpp"
#include "support/fake_message_service.hpp"
#include "support/free_port.hpp"
#include "support/real_engine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;

struct Line {
    std::string timestamp;
    std::string body;
};

// The container's whole log as the engine holds it now.
std::vector<Line> engine_log(net::docker::DockerClient& client, const std::string& name) {
    net::docker::LogsOptions o;
    o.follow = false;
    return block_on([&]() -> core::Task<std::vector<Line>> {
        std::vector<Line> out;
        auto stream = co_await client.logs(name, o);
        if (!stream) co_return out;
        for (;;) {
            auto item = co_await stream->next();
            if (!item || !*item) break;
            const auto& text = item->value().bytes;
            auto blank = text.find(' ');
            out.push_back({text.substr(0, blank), text.substr(blank + 1)});
        }
        co_return out;
    }());
}

// The entry frames of the lines strictly later than a stored position.
std::vector<std::string> frames_after(const std::vector<Line>& lines, const std::string& position) {
    auto after = core::rfc3339::Instant::from_unix_micros(std::stoll(position));
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (*core::rfc3339::parse(l.timestamp) > after) out.push_back(parts::cc::entry_frame(l.body, l.timestamp));
    return out;
}

// The "timestamp" of the program's position file.
std::string stored_position(const TempDir& device, const std::string& name) {
    auto text = device.read("varnoke/programs/log_positions/" + name + ".json");
    auto key = std::string(R"("timestamp":")");
    auto at = text.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find('"', at) - at);
}

TEST(RealEngineAgentLogs, AStartedProgramsLogReachesItsChannelAndResumesAfterARestart) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    const auto& ca = TestCa::instance();
    auto client = net::docker::DockerClient::at_socket(engine.socket);
    const auto name = unique_container_name("vk-e2e-logs");
    RealEngineContainerCleanup cleanup{engine.socket, {name}};
    net::docker::CreateContainerOptions create(name, engine.image);
    create.cmd = std::vector<std::string>{
        "sh", "-c",
        "trap 'exit 0' TERM; i=0; while true; do i=$((i+1)); echo out-$i; echo err-$i >&2; sleep 0.1 & wait $!; done"};
    ASSERT_TRUE(block_on(client.create_container(create)));

    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate",
             authentication_reply("persistent/varnoke/agent-e2e"));
    cloud.on("GET", "/agent/authenticated/programs", ok(R"({"programs":[{"id":")" + name + R"(","name":"Logs","hardRealtime":false}]})"));
    auto channel = make_log_channel_endpoint(true);
    serve_grants(cloud, {log_channel_grant(*channel, name)});

    TempDir dir;
    TempDir device;  // the agent's /opt
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
    auto start_agent = [&] {
        // Its /run holds only the engine's socket, and no DOCKER_HOST: the tailer finds the
        // engine where a device has it.
        return std::make_unique<AgentProcess>(
            VARNOKE_AGENT_TEST_EXE, std::vector<std::string>{"start"},
            AgentProcess::Options{dir.path(),
                                  {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "debug"}},
                                  {"DOCKER_HOST"},
                                  device.path()});
    };

    {
        FakeMessageService link(FakeMessageServiceOptions::with_test_ca(18444));
        auto agent = start_agent();
        ASSERT_TRUE(agent->wait_for_stderr("Websocket connection created successfully", 15s)) << agent->err();
        // The container is not running yet: its tailer waits for it.
        ASSERT_TRUE(agent->wait_for_stderr(
            "Starting fetching and sending program logs for any active program channels.", 10s));

        link.send_envelope("e2e-start", R"({"type":"request:start-program","data":{"programId":")" + name + R"("}})");
        ASSERT_TRUE(::tamberg::testing::wait_until([&] { return link.text_count(0) == 1; }, 60s)) << agent->err();
        // The start stored its time; the restarted tailer waits 6 s before it opens the log.
        const auto start_position = stored_position(device, name);
        ASSERT_FALSE(start_position.empty());
        ASSERT_TRUE(agent->wait_for_stderr("Program logs task stopped gracefully and will be restarted.", 30s))
            << agent->err();
        ASSERT_TRUE(::tamberg::testing::wait_until([&] { return channel->all_texts().size() >= 20; }, 60s))
            << agent->err();
        agent->kill();
        // Every frame so far is a line of the container later than the start, in the engine's order.
        auto sent = channel->all_texts();
        auto expected = frames_after(engine_log(client, name), start_position);
        ASSERT_LE(sent.size(), expected.size());
        expected.resize(sent.size());
        EXPECT_EQ(sent, expected);
    }

    // Killed mid-stream: the next agent resumes from the stored position (the last line's time
    // minus 60 s, or the start's, whichever is later), so it sends again exactly the lines after it, and everything the container
    // writes meanwhile.
    const auto position = stored_position(device, name);
    ASSERT_FALSE(position.empty());
    const auto before_restart = channel->all_texts().size();
    FakeMessageService link(FakeMessageServiceOptions::with_test_ca(18444));
    auto agent = start_agent();
    ASSERT_TRUE(agent->wait_for_stderr("Backtracking logs for program_id: " + name, 60s)) << agent->err();
    ASSERT_TRUE(::tamberg::testing::wait_until(
        [&] { return channel->all_texts().size() >= before_restart + 40; }, 60s))
        << agent->err();
    // The engine's log as it stands while the container runs. Not after a stop: podman's follow
    // stream can end without the last lines of a container stopped while others stop and start
    // beside it (seen with the real-engine tests running alongside), lines the agent never gets.
    const auto expected = frames_after(engine_log(client, name), position);
    std::vector<std::string> resumed;
    ::tamberg::testing::wait_until(
        [&] {
            auto all = channel->all_texts();
            resumed.assign(all.begin() + static_cast<std::ptrdiff_t>(before_restart), all.end());
            return resumed.size() >= expected.size();
        },
        60s);
    ASSERT_GE(resumed.size(), expected.size()) << agent->err();
    resumed.resize(expected.size());  // what the container wrote since is still on its way
    EXPECT_EQ(resumed, expected);
    // The log ends with the container; the agent goes on.
    (void)block_on(client.stop_container(name));
    EXPECT_TRUE(agent->running());
}

}  // namespace
}  // namespace tamberg::testing
