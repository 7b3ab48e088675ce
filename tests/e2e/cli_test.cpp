// The executable as a user meets it: commands, help, the fatal start without configuration,
// and the log level.
#include <regex>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/free_port.hpp"
#include "support/test_ca.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
using tamberg::testing::AgentProcess;
using tamberg::testing::FakeCloud;
using tamberg::testing::free_port;
using tamberg::testing::Reply;
using tamberg::testing::TestCa;
using tamberg::testing::TempDir;

namespace {

struct Run {
    int status;
    std::string out, err;
};

Run run(const std::vector<std::string>& args, const TempDir& dir, std::map<std::string, std::string> env = {}) {
    AgentProcess p(VARNOKE_AGENT_EXE, args, {dir.path(), std::move(env), {"LOG_FILTER_LEVEL"}});
    auto status = p.wait_for(20s);
    EXPECT_TRUE(status.has_value()) << "the agent did not exit";
    return {status.value_or(-1), p.out(), p.err()};
}

const std::regex log_line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[Varnoke Agent\] (ERROR|WARN|INFO|DEBUG|TRACE): .*)");

}  // namespace

TEST(Cli, VersionPrintsExactlyTheVersion) {
    TempDir dir;
    for (const char* cmd : {"version", "v"}) {
        auto r = run({cmd}, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1.0.22\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, HelpTextsAndNoStart) {
    TempDir dir;  // no configuration: starting would be fatal, so exit 0 proves nothing started
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"foo", "--help"}}) {
        auto r = run(args, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Name:\n\tVarnoke Agent"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Description:\n\tRemote management agent for the Varnoke service"), std::string::npos);
        EXPECT_NE(r.out.find("Author:\n\t"), std::string::npos);
        EXPECT_NE(r.out.find("-h, --help"), std::string::npos);
        EXPECT_NE(r.out.find("Show help"), std::string::npos);
        EXPECT_NE(r.out.find("Commands:"), std::string::npos);
        EXPECT_NE(r.out.find("Starts the agent"), std::string::npos);
        EXPECT_NE(r.out.find("Returns the current version"), std::string::npos);
    }
    auto start_help = run({"start", "-h"}, dir);
    EXPECT_EQ(start_help.status, 0);
    EXPECT_NE(start_help.out.find("start"), std::string::npos);
    EXPECT_NE(start_help.out.find("Starts the agent"), std::string::npos);
    EXPECT_EQ(start_help.out.find("Returns the current version"), std::string::npos);
    auto version_help = run({"v", "--help"}, dir);
    EXPECT_NE(version_help.out.find("Returns the current version"), std::string::npos);
}

TEST(Cli, EveryStartFormWithoutConfigurationEndsWithTheFatalLine) {
    TempDir dir;
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"start"}, {"s"}, {"foo"}}) {
        auto r = run(args, dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Exactly one line, in the log format, and the fatal one.
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        std::string line = r.err.substr(0, r.err.size() - 1);
        EXPECT_TRUE(std::regex_match(line, log_line)) << line;
        EXPECT_NE(line.find("ERROR: Error: VKN-E10007 - The configuration YAML file is malformed or missing."),
                  std::string::npos)
            << line;
    }
}

// The test build (cloud on loopback) with a valid configuration: nothing leaves the machine.
TEST(Cli, LogFilterLevelDecidesWhatIsWritten) {
    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: id\nagent_secret: secret\nhttp_port: " + std::to_string(free_port()) + "\n");
    struct Case { std::optional<std::string> level; bool version_line; };
    const Case cases[] = {{std::nullopt, true}, {"", true}, {"INFO", true}, {"Debug", true},
                          {"off", true},        {"warn", false}, {"error", false}};
    for (const auto& c : cases) {
        std::map<std::string, std::string> env;
        if (c.level) env["LOG_FILTER_LEVEL"] = *c.level;
        AgentProcess p(VARNOKE_AGENT_TEST_EXE, {}, {dir.path(), env, c.level ? std::vector<std::string>{}
                                                                               : std::vector<std::string>{"LOG_FILTER_LEVEL"}});
        // A line that must come may take long on a busy machine; one that must not gets 3 s.
        bool seen = p.wait_for_stderr("Agent version 1.0.22", c.version_line ? 15s : 3s);
        EXPECT_EQ(seen, c.version_line) << (c.level ? *c.level : "(unset)") << "\n" << p.err();
        EXPECT_TRUE(p.running()) << "the agent must keep running\n" << p.err();
    }
}

// The executable's own logger set-up: at trace level the agent's debug lines are written, while
// the HTTP client's own trace lines stay switched off.
TEST(Cli, TraceLevelKeepsTheHttpClientTargetSwitchedOff) {
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    cloud.on("POST", "/agent/authenticate", Reply{500, "{}"});
    TempDir dir;
    dir.write("config/default.yml",
              "agent_id: id\nagent_secret: secret\nhttp_port: " + std::to_string(free_port()) + "\n");
    AgentProcess p(VARNOKE_AGENT_TEST_EXE, {"start"},
                   {dir.path(), {{"SSL_CERT_FILE", TestCa::instance().ca_cert_path()}, {"LOG_FILTER_LEVEL", "trace"}}, {}});
    // The REST client's debug line for the refused authentication.
    ASSERT_TRUE(p.wait_for_stderr("DEBUG: Error: 500, ", 10s)) << p.err();
    EXPECT_TRUE(p.wait_for_stderr("Agent version 1.0.22", 5s)) << p.err();
    EXPECT_FALSE(cloud.requests().empty());
    // The HTTP client would write "POST https://127.0.0.1:18443/agent/authenticate -> 500".
    EXPECT_EQ(p.err().find("POST https://"), std::string::npos) << p.err();
    EXPECT_EQ(p.err().find("TRACE:"), std::string::npos) << p.err();
    EXPECT_TRUE(p.running()) << p.err();
}
