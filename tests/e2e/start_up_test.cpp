// The executable's start-up against the fake cloud: the order in which command and control starts
// its tasks, and a web-server port that is taken, which costs the home screen and nothing else.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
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

const Reply authorized = authentication_reply("persistent/varnoke/agent-e2e");

std::size_t position(const std::string& text, const std::string& line) {
    auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << "missing: " << line << "\n" << text;
    return at;
}

// The online check runs while the channel manager waits for the cloud, and so do the link and the
// rest of command and control: the version line comes once they have started, before the
// manager is done.
TEST(StartUp, CommandAndControlStartsItsTasksInOrder) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate", authorized);
    Reply channels{200, "[]"};
    channels.delay = 3s;  // longer than the first online check takes
    cloud.on("GET", "/agent/authenticated/web-socket-channels", channels);
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));
    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: agent-e2e\nagent_secret: s\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("Agent version 1.0.22", 5s)) << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("Channel manager initialized successfully.", 15s)) << agent.err();
    const auto err = agent.err();
    // The first line of all.
    EXPECT_EQ(err.find("INFO: Parameter 'c2c_reconnect_time' set to 4 seconds\n"), err.find("INFO: "));
    const auto parameter = position(err, "Parameter 'c2c_reconnect_time' set to 4 seconds");
    const auto online = position(err, "Transitioning from autonomous mode to online mode.");
    const auto manager = position(err, "Channel manager initialized successfully.");
    const auto reconnecting = position(err, "Reconnecting");
    const auto version = position(err, "Agent version 1.0.22");
    EXPECT_LT(parameter, online);
    EXPECT_LT(online, manager);        // the online check did not wait for the manager
    EXPECT_LT(reconnecting, manager);  // nor did the link
    EXPECT_LT(version, manager);
}

// A taken port ends the web server's task only: the agent goes online, opens the link and
// handles a command as ever.
TEST(StartUp, AWebServerPortThatIsTakenLeavesEverythingElseRunning) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate", authorized);
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, "[]"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::address_v4::any(), 0});
    taken.listen();
    const auto port = taken.local_endpoint().port();
    TempDir dir;
    dir.write("config/default.yml", "agent_id: agent-e2e\nagent_secret: s\nhttp_port: " + std::to_string(port) + "\n");
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"},
                       {dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "info"}}, {}});
    ASSERT_TRUE(agent.wait_for_stderr("ERROR: error binding to 0.0.0.0:" + std::to_string(port) + ": Address already in use",
                                      15s))
        << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("Websocket connection created successfully", 15s)) << agent.err();
    service.send_envelope("bind-1", R"({"type":"request:self-update-unknown"})");
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return service.text_count(0) == 1; }, 10s)) << agent.err();
    EXPECT_EQ(service.texts(0), std::vector<std::string>{R"({"ack":true,"messageId":"bind-1"})"});
    EXPECT_TRUE(agent.running()) << agent.err();
}

// "/state" as curl gets it; empty when nothing answers.
std::string get_state(std::uint16_t port) {
    ChildProcess curl("/usr/bin/curl", {"-s", "--max-time", "5", "http://127.0.0.1:" + std::to_string(port) + "/state"},
                      {});
    (void)curl.wait_for(10s);
    return curl.out();
}

// A log reader that went away (a pipe whose reading end is closed) costs the log lines and
// nothing else: the agent neither dies of SIGPIPE nor stops, and still answers "/state" after
// going online, with every line since its first one failing to be written.
TEST(StartUp, AClosedStandardErrorLeavesTheAgentRunning) {
    const auto& ca = TestCa::instance();
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate", authorized);
    cloud.on("GET", "/agent/authenticated/web-socket-channels", Reply{200, "[]"});
    cloud.on("GET", "/agent/authenticated/programs", Reply{200, R"({"programs":[]})"});
    FakeMessageService service(FakeMessageServiceOptions::with_test_ca(18444));
    TempDir dir;
    const auto port = free_port();
    dir.write("config/default.yml", "agent_id: agent-e2e\nagent_secret: s\nhttp_port: " + std::to_string(port) + "\n");
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    ::close(pipe_ends[0]);  // the reader is gone before the agent starts
    AgentProcess::Options options{dir.path(), {{"SSL_CERT_FILE", ca.ca_cert_path()}, {"LOG_FILTER_LEVEL", "trace"}}, {}};
    options.stderr_fd = pipe_ends[1];
    AgentProcess agent(VARNOKE_AGENT_TEST_EXE, {"start"}, options);
    ::close(pipe_ends[1]);
    std::string state;
    EXPECT_TRUE(wait_until(
        [&] {
            state = get_state(port);
            return state == R"({"state":"online"})" || !agent.running();
        },
        30s));
    EXPECT_EQ(state, R"({"state":"online"})");
    // The link opened: the agent went on through many more lines.
    EXPECT_TRUE(wait_until([&] { return service.connection_count() > 0 || !agent.running(); }, 15s));
    EXPECT_TRUE(agent.running()) << "exit status " << agent.wait_for(0ms).value_or(-1);
    EXPECT_EQ(get_state(port), R"({"state":"online"})");
}

// The agent raises the open-file limit it was started with to the hard limit, and says so at
// DEBUG.
TEST(StartUp, RaisesTheOpenFileLimitToTheHardLimit) {
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256) GTEST_SKIP() << "hard open-file limit " << own.rlim_max << " leaves nothing to raise";
    TempDir dir;
    dir.write("config/default.yml", "agent_id: agent-e2e\nagent_secret: s\nhttp_port: " + std::to_string(free_port()) + "\n");
    std::optional<AgentProcess> agent;
    {
        // The agent inherits a low soft limit; this process has its own back at once.
        rlimit low = own;
        low.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        agent.emplace(VARNOKE_AGENT_TEST_EXE, std::vector<std::string>{"start"},
                      AgentProcess::Options{dir.path(), {{"LOG_FILTER_LEVEL", "debug"}}, {}});
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    }
    const std::string line = fmt::format("DEBUG: Open-file limit {} (was 256, hard limit {})\n", own.rlim_max, own.rlim_max);
    ASSERT_TRUE(agent->wait_for_stderr(line, 15s)) << agent->err();
    std::ifstream limits("/proc/" + std::to_string(agent->pid()) + "/limits");
    std::string row;
    while (std::getline(limits, row) && !row.starts_with("Max open files")) {
    }
    std::istringstream fields(row.substr(std::string_view("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(own.rlim_max)) << row;
    EXPECT_EQ(hard, std::to_string(own.rlim_max)) << row;
}

}  // namespace
}  // namespace tamberg::testing
