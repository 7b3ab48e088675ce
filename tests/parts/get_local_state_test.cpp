/*
 * Tests how get_local_state reads the route table. parse_ip_routes turns the JSON printed by `ip
 * --json route list` into a localRouteTable of destination, gateway and device. to_json writes
 * that table back in input order, with a missing gateway written as null. The parsing tests feed
 * literal text and captured fixture files. LocalStatePathTest points PATH at a private temporary
 * directory holding a shell script named ip, so get_local_state runs that script through
 * run_async, and the tests check its arguments, its exit status, the time bound and a missing
 * program.
 */
#include "parts/api/get_local_state.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace tamberg::parts::api::get_local_state {
namespace {

// Reads a fixture whole from the source tree. A file that cannot be opened gives an empty string,
// which CapturedOutputsOfThisMachine asserts against before parsing.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VARNOKE_SOURCE_DIR) + "/tests/fixtures/ip_route/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(GetLocalStateTest, DefaultAndLinkRoutesInOrder) {
    // Protocol, metric, scope, prefsrc and flags are dropped. Each route keeps only destination,
    // gateway and device, in input order, and the link route with no gateway field writes gateway
    // as null.
    auto s = parse_ip_routes(
        R"([{"dst":"default","gateway":"192.168.1.1","dev":"eth0","protocol":"dhcp","metric":100,"flags":[]},)"
        R"({"dst":"192.168.1.0/24","dev":"eth0","protocol":"kernel","scope":"link","prefsrc":"192.168.1.5","flags":[]}])");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->to_json(),
              R"({"localRouteTable":[{"destination":"default","gateway":"192.168.1.1","device":"eth0"},)"
              R"({"destination":"192.168.1.0/24","gateway":null,"device":"eth0"}]})");
}

TEST(GetLocalStateTest, CapturedOutputsOfThisMachine) {
    // Each captured output must parse and give at least one route; the first route of
    // this_machine.json is then checked field by field.
    for (const char* name : {"this_machine.json", "table_all.json", "ipv6.json"}) {
        auto text = fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        auto s = parse_ip_routes(text);
        ASSERT_TRUE(s) << name << ": " << s.error().message;
        EXPECT_FALSE(s->local_route_table.empty()) << name;
    }
    auto s = parse_ip_routes(fixture("this_machine.json"));
    EXPECT_EQ(s->local_route_table[0].destination, "default");
    EXPECT_EQ(s->local_route_table[0].gateway, std::optional<std::string>("192.0.2.1"));
    EXPECT_EQ(s->local_route_table[0].device, "eth0");
}

TEST(GetLocalStateTest, Failures) {
    // Empty text, non-JSON, an object instead of an array, a route missing dst or dev, a dst or
    // gateway of the wrong type, text after the array and a string with an invalid byte must all
    // fail to parse.
    for (const char* text : {"", "not json", "{}", R"([{"dst":"default"}])", R"([{"dev":"eth0"}])",
                             R"([{"dst":1,"dev":"eth0"}])", R"([{"dst":"d","dev":"eth0","gateway":5}])",
                             "[] trailing", "[\"\xff\"]"})
        EXPECT_FALSE(parse_ip_routes(text)) << text;
    EXPECT_FALSE(parse_ip_routes(fixture("blackhole_crafted.json")));
}

TEST(GetLocalStateTest, EmptyTableAndNullGateway) {
    // A trailing newline after the array is accepted, and an empty array gives an empty
    // localRouteTable rather than a failure.
    auto empty = parse_ip_routes("[]\n");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->to_json(), R"({"localRouteTable":[]})");
    // An explicit JSON null gateway reads as an empty optional, the same as an absent one.
    auto null_gw = parse_ip_routes(R"([{"dst":"d","gateway":null,"dev":"e"}])");
    ASSERT_TRUE(null_gw);
    EXPECT_FALSE(null_gw->local_route_table[0].gateway);
}

// Runs get_local_state with PATH holding only a stand-in `ip`.
class LocalStatePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the pid so that test processes running at the same time do
        // not share one script.
        dir_ = std::filesystem::temp_directory_path() / ("varnoke-ip-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as an empty string, so TearDown restores it as an empty PATH
        // rather than leaving it unset.
        saved_path_ = path ? path : "";
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::filesystem::remove_all(dir_);
    }
    // Writes the body under a /bin/sh line as the file ip and makes it executable. Until this is
    // called the directory is empty, which is what MissingIpIsAFailure relies on.
    void stub(const std::string& script) {
        auto p = dir_ / "ip";
        std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
        ::chmod(p.c_str(), 0755);
    }
    std::filesystem::path dir_;
    std::string saved_path_;
};

TEST_F(LocalStatePathTest, RunsIpWithItsArguments) {
    // The script answers only when its arguments are exactly `--json route list` and exits 9
    // otherwise, so a pass proves get_local_state passes those arguments.
    stub(R"(if [ "$*" = "--json route list" ]; then echo '[{"dst":"default","gateway":"10.0.0.1","dev":"wlan0"}]'; else exit 9; fi)");
    auto s = testing::run_async(get_local_state());
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->to_json(), R"({"localRouteTable":[{"destination":"default","gateway":"10.0.0.1","device":"wlan0"}]})");
}

TEST_F(LocalStatePathTest, FailingIpIsAFailure) {
    // Valid JSON on stdout is not enough: the nonzero exit makes the whole call fail, and the
    // message names the status.
    stub("echo '[]'; echo 'RTNETLINK answers: boom' >&2; exit 2");
    auto s = testing::run_async(get_local_state());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("exit status: 2"), std::string::npos) << s.error().message;
}

// An `ip` that never ends is killed at the bound, which the failure names (long enough for the
// stand-in to write its pid on a loaded machine).
TEST_F(LocalStatePathTest, HangingIpIsKilledAtItsBound) {
    // The shell writes its own pid, then exec replaces it with sleep under the same pid, so the
    // pid file names the process the bound must kill.
    stub("echo $$ > " + (dir_ / "pid").string() + "; exec /bin/sleep 1000");
    const auto started = std::chrono::steady_clock::now();
    auto s = testing::run_async(get_local_state(std::chrono::seconds(2)));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Could not run ip: ip --json route list did not end within 2 s and was killed");
    // This only checks that the call returned near its 2 s bound instead of waiting for sleep to
    // end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::ifstream in(dir_ / "pid");
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    // Signal 0 only probes whether the process exists. ESRCH means it no longer exists at all, not
    // even as an unreaped child.
    EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(LocalStatePathTest, MissingIpIsAFailure) {
    // No script is written, so the lookup through PATH finds no ip and the failure carries the
    // system's not-found error text.
    auto s = testing::run_async(get_local_state());
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("No such file or directory"), std::string::npos) << s.error().message;
}

}  // namespace
}  // namespace tamberg::parts::api::get_local_state
