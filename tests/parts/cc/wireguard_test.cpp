// The relay refresh against the fake cloud, with stand-ins for ip, sudo, wg-quick and sysctl.
#include "parts/cc/wireguard.hpp"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "parts/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using ::tamberg::testing::FakeCloud;
using ::tamberg::testing::LogCapture;
using ::tamberg::testing::Reply;
using ::tamberg::testing::StandIns;
using Level = core::log::Level;
using errors::ErrorCode;

// POST route that receives the local routing table; in a full refresh it is the first of the three
// requests, and it is skipped when the table cannot be read.
const std::string local_state_path = "/agent/authenticated/local-state";
const std::string config_route = "/agent/authenticated/cloud-link/config";
// POST sent last. The cases below expect it exactly when "Wireguard interface restarted
// successfully" is logged, and never after a config request failure or a failed bring-up.
const std::string notify_path = "/agent/authenticated/relays/notify-associated-relay-changes-are-completed";
// Printed by the scripted `ip --json route list`. The full refresh expects it sent back as
// localRouteTable, with dst renamed to destination and dev renamed to device.
const std::string routes = R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0"}])";
// Served base64-encoded by the cloud. Tests compare the written file with it byte for byte to tell
// a written file from the "old" one.
const std::string new_config = "[Interface]\nPrivateKey = c2VjcmV0\nAddress = 10.8.0.2/32\n";

// Builds a Reply from a status and a body only; every other Reply field keeps its default.
Reply reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Builds the prefix of an error line, such as "VKN-E10011 - <text of the code>". Each case then
// appends its own tail: ". ..." for most codes, but " Status code of 500." for a refused local
// state.
std::string code_text(const char* code, ErrorCode e) { return fmt::format("{} - {}", code, errors::to_string(e)); }

// The extra "other" field stays in on purpose: the full refresh succeeds with it, which shows that
// unknown keys in the answer are accepted.
std::string config_answer(const std::string& file_base64) {
    return R"({"wireguardConfigFile":")" + file_base64 + R"(","other":1})";
}

// timegm reads the tm as UTC whatever TZ says, so only the hour, minute and second given here vary
// between tests. tm_year counts from 1900 and tm_mon from 0.
std::chrono::system_clock::time_point utc(int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::system_clock::from_time_t(::timegm(&t));
}

// How the stand-ins answer.
struct Platform {
    // A nonzero status makes the refresh treat the interface as absent. It then skips `wg-quick
    // down` and logs that at Info, as in interface_missing.
    int link_status = 0;  // `ip link show`
    int down_status = 0;
    int up_status = 0;
    // Written to stderr by `wg-quick up`; the VKN-E10013 line carries this text verbatim.
    std::string up_stderr;
    int sysctl_status = 0;
    // The script is deleted after being written, so spawning the command fails. The expected line
    // then ends with "No such file or directory (os error 2)".
    bool no_ip = false, no_sudo = false;  // the command is missing
    // The matching branch is replaced by `exec sleep 30`. Because of exec, the sleep runs in the
    // script's own process, so killing that process ends the hang.
    std::string hangs;                    // "link", "down", "up" or "sysctl": that command never ends
};

// Each test gets its own working directory holding the agent config and etc/wireguard, scripted ip
// and sudo on PATH, and a cloud that answers all three routes with 200.
class WireguardRefresh : public ::testing::Test {
protected:
    // TZ is set to UTC so that any local-time reading in the refresh agrees with the times utc()
    // builds.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ::tamberg::testing::TestCa::instance().trust_in_process();
        // The tests expect agent-7 and s3cret in the agent-id and agent-secret headers of every
        // request, so the refresh takes them from this relative path. The chdir below makes it
        // resolve.
        work_.write("config/default.yml", "agent_id: agent-7\nagent_secret: s3cret\n");
        // The config directory must exist for the file write to succeed; UnwritableFileDirectory…
        // points the path at a missing directory to get the failure.
        std::filesystem::create_directories(work_.path() / "etc/wireguard");
        // Kept in an optional so it is built only here, after work_ has its directory, and lives
        // as long as the fixture.
        chdir_.emplace(work_.path());
        // An empty Platform makes every command exit 0 and nothing hang.
        set_platform({});
        stand_ins_.use_as_path();
        // The failure cases register these routes again with their own replies.
        cloud_.on("POST", local_state_path, reply(200, "{}"));
        cloud_.on("GET", config_route, reply(200, config_answer(core::base64_encode(new_config))));
        cloud_.on("POST", notify_path, reply(200, "{}"));
    }

    // Rewrites the ip and sudo scripts. It is called again from tests after SetUp, each time
    // replacing the earlier scripts through add_script.
    void set_platform(const Platform& p) {
        const auto or_hang = [&](const char* command, std::string body) {
            return p.hangs == command ? std::string("exec sleep 30") : body;
        };
        // The ip script prints the routes for --json and exits with link_status for `link`. Any
        // other form exits 64, so a call the tests do not expect shows up as a failure.
        stand_ins_.add_script("ip", fmt::format(R"(case "$1" in
  --json) printf '%s' {} ;;
  link) {} ;;
  *) exit 64 ;;
esac)",
                                                ::tamberg::testing::bash_quote(routes),
                                                or_hang("link", fmt::format("exit {}", p.link_status))));
        // The sudo script dispatches on its first two words. For example, `sudo sysctl
        // net.ipv4.ip_forward=1` gives "$1 $2" = "sysctl net.ipv4.ip_forward=1". `wg-quick down`
        // also writes a nanosecond timestamp to down.time.
        stand_ins_.add_script(
            "sudo",
            fmt::format(R"(case "$1 $2" in
  "wg-quick down") {} ;;
  "wg-quick up") {} ;;
  "sysctl net.ipv4.ip_forward=1") {} ;;
  *) exit 64 ;;
esac)",
                        or_hang("down", fmt::format("date +%s%N > {}; exit {}",
                                                    ::tamberg::testing::bash_quote((work_.path() / "down.time").string()),
                                                    p.down_status)),
                        or_hang("up", fmt::format("printf '%s' {} >&2; exit {}", ::tamberg::testing::bash_quote(p.up_stderr),
                                                  p.up_status)),
                        or_hang("sysctl", fmt::format("exit {}", p.sysctl_status))));
        // Removal comes after add_script, so the missing command overrides what was just written.
        if (p.no_ip) std::filesystem::remove(stand_ins_.bin() / "ip");
        if (p.no_sudo) std::filesystem::remove(stand_ins_.bin() / "sudo");
    }

    // The 20 ms default pause keeps tests fast. The pause tests pass wireguard_restart_pause, or 0
    // ms so that the pause adds no wait to the clock.
    WireguardSettings settings(std::chrono::milliseconds pause = 20ms) {
        WireguardSettings s;
        const std::string url = cloud_.base_url();
        // Each call builds a fresh default API aimed at the cloud. The url is captured by value
        // because the lambda outlives this function.
        s.make_api = [url] {
            auto api = api::AgentApi::create_default();
            api.set_base_url(url);
            return api;
        };
        s.config_path = config_path();
        s.restart_pause = pause;
        // Noon is outside the morning quiet window that QuietWindowAtFiveInTheMorning probes, so
        // the refresh runs.
        s.wall_clock = [] { return utc(12, 0, 0); };
        return s;
    }

    std::filesystem::path config_path() const { return work_.path() / "etc/wireguard/varnoke0.conf"; }
    // Paths of the recorded requests with the given method, in arrival order.
    std::vector<std::string> paths(const std::string& method) const {
        std::vector<std::string> out;
        for (auto& r : cloud_.requests())
            if (r.method == method) out.push_back(r.path);
        return out;
    }
    // Keeps only records whose target starts with "tamberg::parts" (rfind at position 0 is a
    // prefix test), paired with their level and message.
    std::vector<std::pair<Level, std::string>> lines() const {
        std::vector<std::pair<Level, std::string>> out;
        for (auto& r : logs_.records())
            if (r.target.rfind("tamberg::parts", 0) == 0) out.emplace_back(r.level, r.message);
        return out;
    }

    ::tamberg::testing::TempDir work_;
    std::optional<::tamberg::testing::ScopedChdir> chdir_;
    StandIns stand_ins_;
    FakeCloud cloud_;
    LogCapture logs_;
};

TEST_F(WireguardRefresh, FullRefreshWritesTheFileRestartsTheInterfaceAndNotifies) {
    // The existing file starts as "old" with mode 0644, to show that the refresh replaces both the
    // content and the mode.
    work_.write("etc/wireguard/varnoke0.conf", "old");
    ::chmod(config_path().c_str(), 0644);
    ::tamberg::testing::run_async(get_latest_wireguard_config(settings()));

    EXPECT_EQ(work_.read("etc/wireguard/varnoke0.conf"), new_config);
    struct stat st{};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    // Only the permission bits are compared; the written file must be 0600, not the 0644 it had.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Nothing but the file is left in its directory.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_path().parent_path()),
                            std::filesystem::directory_iterator()),
              1);

    // Routes are read before the interface check, and the check comes before down. The log lines
    // below show the file being written between down and up.
    EXPECT_EQ(stand_ins_.calls(),
              (std::vector<std::string>{"ip --json route list", "ip link show varnoke0", "sudo wg-quick down varnoke0",
                                        "sudo wg-quick up varnoke0", "sudo sysctl net.ipv4.ip_forward=1"}));
    auto requests = cloud_.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, local_state_path);
    // Only the three route fields are sent, under their renamed keys.
    EXPECT_EQ(requests[0].body,
              R"({"localRouteTable":[{"destination":"default","gateway":"192.0.2.1","device":"eth0"}]})");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, config_route);
    // The GET carries no body, yet the loop below still expects content-type: application/json on
    // it like on the POSTs.
    EXPECT_EQ(requests[1].body, "");
    EXPECT_EQ(requests[2].path, notify_path);
    for (auto& r : requests) {
        EXPECT_EQ(r.header("agent-id"), "agent-7") << r.path;
        EXPECT_EQ(r.header("agent-secret"), "s3cret") << r.path;
        EXPECT_EQ(r.header("content-type"), "application/json") << r.path;
        EXPECT_EQ(r.header("accept"), "application/json") << r.path;
    }
    // Every line of a clean run is Info, in this exact order; no extra line from a tamberg::parts
    // target is allowed.
    EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{
                           {Level::Info, "Initiating request to get latest Wireguard config."},
                           {Level::Info, "Informed cloud of local system state."},
                           {Level::Info, "Bringing down interface varnoke0"},
                           {Level::Info, "Wireguard interface configuration file updated successfully"},
                           {Level::Info, "Bringing up interface varnoke0"},
                           {Level::Info, "Ensuring packet forwarding is enabled"},
                           {Level::Info, "Kernel packet forwarding enabled"},
                           {Level::Info, "Wireguard interface restarted successfully"},
                           {Level::Info, "Informed cloud that the latest relay configuration requests have been met."},
                       }));
    // Targets are taken from all records unfiltered. The second line comes from the wireguard
    // sub-target while the first and third come from the parent.
    std::vector<std::string> targets;
    for (auto& r : logs_.records()) targets.push_back(r.target);
    EXPECT_EQ(targets.at(0), "tamberg::parts::cc");
    EXPECT_EQ(targets.at(1), "tamberg::parts::cc::wireguard");
    EXPECT_EQ(targets.at(2), "tamberg::parts::cc");
}

// Failures of one step each: what is logged, what runs and whether the relay notice goes out.
struct FailureCase {
    // Every field below has a default that describes a clean run, so each case changes only the
    // step it breaks.
    std::string name;
    Reply local_state = reply(200, "{}");
    Reply config = reply(200, config_answer(core::base64_encode(new_config)));
    Platform platform;
    // Matched as a subsequence: other lines may come between them.
    std::vector<std::pair<Level, std::string>> expected_lines;  // must appear, in this order
    // Only calls starting with "sudo"; a command that cannot be spawned is never recorded.
    std::vector<std::string> wg_calls;                          // the sudo calls
    bool notified = false;
    bool file_written = true;
};
// gtest prints the parameter with this overload, so failures show the case name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::vector<FailureCase> failure_cases() {
    // The three sudo calls of a run that takes the interface down.
    const std::vector<std::string> all = {"sudo wg-quick down varnoke0", "sudo wg-quick up varnoke0",
                                          "sudo sysctl net.ipv4.ip_forward=1"};
    // The sudo calls when the interface check reports no interface, so down is skipped.
    const std::vector<std::string> no_down = {"sudo wg-quick up varnoke0", "sudo sysctl net.ipv4.ip_forward=1"};
    std::vector<FailureCase> cases;
    {
        FailureCase c;
        // A refused local state is logged and the refresh goes on to a full restart and the
        // notice.
        c.name = "local_state_refused";
        c.local_state = reply(500, "no");
        c.expected_lines = {{Level::Error, code_text("VKN-E10011", ErrorCode::LocalStateNotifyFailed) + " Status code of 500."},
                            {Level::Info, "Wireguard interface restarted successfully"}};
        c.wg_calls = all;
        c.notified = true;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // A failed config request stops the refresh before any sudo call; the file keeps "old" and
        // no notice goes out.
        c.name = "config_not_found";
        c.config = reply(404, "gone");
        c.expected_lines = {{Level::Error, code_text("VKN-E10015", ErrorCode::WireguardConfigRequestFailed) +
                                               ". Status code of 404."}};
        c.file_written = false;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // Repeated keys are rejected with a "duplicate field" error rather than one value winning.
        c.name = "config_answer_with_a_repeated_key";
        c.config = reply(200, R"({"wireguardConfigFile":"YQ==","wireguardConfigFile":"Yg=="})");
        c.expected_lines = {{Level::Error, code_text("VKN-E10015", ErrorCode::WireguardConfigRequestFailed) +
                                               ". Error: duplicate field `wireguardConfigFile`"}};
        c.file_written = false;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // Decoding fails only after the interface is already down. The interface is still brought
        // up and forwarding enabled, but the restart counts as failed and no notice goes out.
        c.name = "config_not_base64";
        c.config = reply(200, config_answer("not base64!"));
        c.expected_lines = {{Level::Info, "Bringing down interface varnoke0"},
                            {Level::Error, "Could not update local Wireguard interface configuration file"},
                            {Level::Info, "Bringing up interface varnoke0"},
                            {Level::Info, "Kernel packet forwarding enabled"},
                            {Level::Error, "Could not restart the local Wireguard interface"}};
        c.wg_calls = all;
        c.file_written = false;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // `ip link show` exits 1, which is logged at Info and not as an error. The file is still
        // written and the notice sent.
        c.name = "interface_missing";
        c.platform.link_status = 1;
        c.expected_lines = {{Level::Info, "Could not find interface varnoke0 to bring down."},
                            {Level::Info, "Wireguard interface configuration file updated successfully"},
                            {Level::Info, "Wireguard interface restarted successfully"}};
        c.wg_calls = no_down;
        c.notified = true;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // The down failure is logged with ". " and the empty output of the command. It does not
        // stop the restart from counting as a success.
        c.name = "take_down_fails";
        c.platform.down_status = 1;
        c.expected_lines = {{Level::Error, code_text("VKN-E10012", ErrorCode::WireguardDownFailed) + ". "},
                            {Level::Info, "Wireguard interface restarted successfully"}};
        c.wg_calls = all;
        c.notified = true;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // Only a failed bring-up marks the restart as failed; the file is still written, so
        // file_written keeps its default.
        c.name = "bring_up_fails";
        c.platform.up_status = 1;
        c.platform.up_stderr = "wg-quick: `varnoke0' already exists\n";
        c.expected_lines = {{Level::Error, code_text("VKN-E10013", ErrorCode::WireguardUpFailed) +
                                               ". wg-quick: `varnoke0' already exists\n"},
                            {Level::Error, "Could not restart the local Wireguard interface"}};
        c.wg_calls = all;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // A forwarding failure is logged as an error, but the restart still counts as a success.
        c.name = "forwarding_fails";
        c.platform.sysctl_status = 255;
        c.expected_lines = {{Level::Error, "Could not enable kernel packet forwarding (second layer)"},
                            {Level::Info, "Wireguard interface restarted successfully"}};
        c.wg_calls = all;
        c.notified = true;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // With no ip, the routing table cannot be read either. The failed check is logged with
        // VKN-E10014 and then handled like a missing interface.
        c.name = "ip_missing";
        c.platform.no_ip = true;
        c.expected_lines = {{Level::Error, code_text("VKN-E10014", ErrorCode::InterfaceCheckFailed) +
                                               ". Checked for interface varnoke0"},
                            {Level::Info, "Could not find interface varnoke0 to bring down."},
                            {Level::Info, "Wireguard interface restarted successfully"}};
        c.wg_calls = no_down;
        c.notified = true;
        cases.push_back(c);
    }
    {
        FailureCase c;
        // All three sudo spawns fail with the same OS error, so no sudo call is recorded and
        // wg_calls stays empty.
        c.name = "sudo_missing";
        c.platform.no_sudo = true;
        const std::string enoent = "No such file or directory (os error 2)";
        c.expected_lines = {{Level::Error, code_text("VKN-E10012", ErrorCode::WireguardDownFailed) + ". " + enoent},
                            {Level::Info, "Wireguard interface configuration file updated successfully"},
                            {Level::Error, code_text("VKN-E10013", ErrorCode::WireguardUpFailed) + ". " + enoent},
                            {Level::Error, "Could not enable kernel packet forwarding (second layer)"},
                            {Level::Error, "Could not restart the local Wireguard interface"}};
        cases.push_back(c);
    }
    return cases;
}

// Reuses the WireguardRefresh fixture and takes one FailureCase per instantiation.
class WireguardFailures : public WireguardRefresh, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WireguardFailures, LogsTheFailureAndGoesOnOrStopsAsItShould) {
    const auto& c = GetParam();
    // Replaces the scripts written in SetUp with the ones this case needs.
    set_platform(c.platform);
    // Registering the routes again overrides the 200 answers from SetUp.
    cloud_.on("POST", local_state_path, c.local_state);
    cloud_.on("GET", config_route, c.config);
    work_.write("etc/wireguard/varnoke0.conf", "old");
    ::tamberg::testing::run_async(get_latest_wireguard_config(settings()));

    auto got = lines();
    auto at = got.begin();
    // Each expected line is searched from the last match onward, so the lines must appear in the
    // listed order.
    for (const auto& want : c.expected_lines) {
        at = std::find(at, got.end(), want);
        ASSERT_NE(at, got.end()) << "missing or out of order: " << want.second;
    }
    EXPECT_EQ(stand_ins_.calls_starting("sudo"), c.wg_calls);
    // The config is requested exactly once in every case, even when the local state step fails.
    EXPECT_EQ(paths("GET"), std::vector<std::string>{config_route});
    const auto posts = paths("POST");
    EXPECT_EQ(std::count(posts.begin(), posts.end(), notify_path), c.notified ? 1 : 0);
    EXPECT_EQ(work_.read("etc/wireguard/varnoke0.conf"), c.file_written ? new_config : "old");
}

// Uses each case's name as the test name.
INSTANTIATE_TEST_SUITE_P(Cases, WireguardFailures, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(WireguardRefresh, UnwritableFileDirectoryKeepsTheOldFileAndRestartsTheInterface) {
    auto s = settings();
    // The directory is missing, so the write fails. The tests expect the three sudo calls anyway
    // and no notice.
    s.config_path = work_.path() / "missing-dir/varnoke0.conf";
    ::tamberg::testing::run_async(get_latest_wireguard_config(s));
    EXPECT_TRUE(logs_.contains(Level::Error, "Could not update local Wireguard interface configuration file"));
    EXPECT_EQ(stand_ins_.calls_starting("sudo").size(), 3u);
    // Only the local state POST is sent; no notice follows a failed write.
    EXPECT_EQ(paths("POST"), std::vector<std::string>{local_state_path});
}

TEST_F(WireguardRefresh, UnreadableRoutingTableSendsNoLocalStateAndGoesOn) {
    // Route listing fails with exit 2 and a message on stderr, while every other ip call exits 0.
    stand_ins_.add_script("ip", R"(case "$1" in --json) echo 'RTNETLINK answers: no' >&2; exit 2 ;; *) exit 0 ;; esac)");
    ::tamberg::testing::run_async(get_latest_wireguard_config(settings()));
    // The local state POST is skipped entirely, yet the config is fetched and the notice still
    // goes out.
    EXPECT_EQ(paths("POST"), std::vector<std::string>{notify_path});
    EXPECT_EQ(paths("GET"), std::vector<std::string>{config_route});
    auto got = lines();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].first, Level::Error);
    EXPECT_EQ(got[1].second.rfind(code_text("VKN-E10011", ErrorCode::LocalStateNotifyFailed) + ". Error: ", 0), 0u)
        << got[1].second;
}

// The GET is never answered; request_timeout (300 ms) must end it well inside run_async's 20 s
// bound.
TEST_F(WireguardRefresh, HungConfigurationRequestEndsAtItsBound) {
    Reply hang;
    hang.never_answer = true;
    cloud_.on("GET", config_route, hang);
    auto s = settings();
    s.request_timeout = 300ms;
    ::tamberg::testing::run_async(get_latest_wireguard_config(s), 20s);
    auto got = lines();
    ASSERT_FALSE(got.empty());
    // The timeout is the last thing logged and no sudo call follows it.
    EXPECT_EQ(got.back().first, Level::Error);
    EXPECT_EQ(got.back().second.rfind(code_text("VKN-E10015", ErrorCode::WireguardConfigRequestFailed) + ". Error: ", 0),
              0u)
        << got.back().second;
    EXPECT_TRUE(stand_ins_.calls_starting("sudo").empty());
}

TEST_F(WireguardRefresh, QuietWindowAtFiveInTheMorning) {
    struct Case {
        int h, m, s;
        bool runs;
    };
    // 05:00:00 through 05:02:59 are skipped; one second on either side runs. 17:01:00 shows that
    // the skip depends on the hour of day and not only on the minute.
    for (auto c : {Case{4, 59, 59, true}, Case{5, 0, 0, false}, Case{5, 1, 30, false}, Case{5, 2, 59, false},
                   Case{5, 3, 0, true}, Case{17, 1, 0, true}}) {
        // Requests, logs and the call log are reset so that each time is judged alone.
        cloud_.clear_requests();
        logs_.clear();
        std::filesystem::remove(stand_ins_.call_log());
        auto s = settings();
        s.wall_clock = [c] { return utc(c.h, c.m, c.s); };
        ::tamberg::testing::run_async(get_latest_wireguard_config(s));
        const std::string at = fmt::format("{:02}:{:02}:{:02}", c.h, c.m, c.s);
        EXPECT_EQ(cloud_.requests().size(), c.runs ? 3u : 0u) << at;
        // A skipped refresh logs nothing at all, not even to other targets, since records() is not
        // filtered here.
        EXPECT_EQ(logs_.records().empty(), !c.runs) << at;
        EXPECT_EQ(stand_ins_.calls().empty(), !c.runs) << at;
    }
}

TEST_F(WireguardRefresh, PausesFiveSecondsBetweenTakingDownAndWritingTheFile) {
    ::tamberg::testing::ScopedManualClock clock;
    work_.write("etc/wireguard/varnoke0.conf", "old");
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<bool>>(false);
        core::asio::co_spawn(ex, get_latest_wireguard_config(settings(wireguard_restart_pause)),
                             [done](std::exception_ptr) { *done = true; });
        // Taken down, then waiting on the clock.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] {
            // Down has run and the only wait on the clock is the pause, due exactly one pause from
            // now.
            return stand_ins_.calls_starting("sudo wg-quick down").size() == 1 && clock->pending() == 1 &&
                   clock->next_deadline() == clock->now() + wireguard_restart_pause;
        }));
        // One millisecond short of the pause. The real 200 ms wait that follows gives the refresh
        // a chance to act if it wrongly woke.
        clock->advance(4999ms);
        boost::asio::steady_timer settle(ex, 200ms);
        co_await settle.async_wait(boost::asio::use_awaitable);
        EXPECT_EQ(work_.read("etc/wireguard/varnoke0.conf"), "old");
        EXPECT_TRUE(stand_ins_.calls_starting("sudo wg-quick up").empty());
        // The final millisecond reaches the deadline. The file is then written and up runs, which
        // proves that the write follows the pause.
        clock->advance(1ms);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return done->load(); }));
    }());
    EXPECT_EQ(wireguard_restart_pause, 5s);
    EXPECT_EQ(work_.read("etc/wireguard/varnoke0.conf"), new_config);
    EXPECT_EQ(stand_ins_.calls_starting("sudo wg-quick up").size(), 1u);
}

// A command that never ends, on the manual clock: it is killed at its bound and reported as one
// that could not be run, with a line that names the bound; the refresh goes on as it would then.
struct HangCase {
    std::string name;
    std::string hangs;
    std::string call;
    std::vector<std::pair<Level, std::string>> expected_lines;  // must appear, in this order
    // Whether the notice must still be sent after the kill.
    bool notified = false;
};
void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

std::vector<HangCase> hang_cases() {
    // The kill line names the 60 s bound, which the test checks against wireguard_command_timeout.
    const auto killed = [](const std::string& command) { return command + " did not end within 60 s and was killed"; };
    // A killed interface check is handled like a missing interface. A killed down or forwarding
    // step still ends in success, while a killed bring-up fails the restart and suppresses the
    // notice.
    return {
        {"interface_check", "link", "ip link show varnoke0",
         {{Level::Error, code_text("VKN-E10014", ErrorCode::InterfaceCheckFailed) + ". Checked for interface varnoke0"},
          {Level::Error, killed("ip link show varnoke0")},
          {Level::Info, "Could not find interface varnoke0 to bring down."},
          {Level::Info, "Wireguard interface restarted successfully"}},
         true},
        {"take_down", "down", "sudo wg-quick down varnoke0",
         {{Level::Error, code_text("VKN-E10012", ErrorCode::WireguardDownFailed) + ". " + killed("sudo wg-quick down varnoke0")},
          {Level::Info, "Wireguard interface restarted successfully"}},
         true},
        {"bring_up", "up", "sudo wg-quick up varnoke0",
         {{Level::Error, code_text("VKN-E10013", ErrorCode::WireguardUpFailed) + ". " + killed("sudo wg-quick up varnoke0")},
          {Level::Error, "Could not restart the local Wireguard interface"}},
         false},
        {"forwarding", "sysctl", "sudo sysctl net.ipv4.ip_forward=1",
         {{Level::Error, "Could not enable kernel packet forwarding (second layer)"},
          {Level::Error, killed("sudo sysctl net.ipv4.ip_forward=1")},
          {Level::Info, "Wireguard interface restarted successfully"}},
         true},
    };
}

class WireguardHangs : public WireguardRefresh, public ::testing::WithParamInterface<HangCase> {};

TEST_P(WireguardHangs, TheCommandIsKilledAtItsBoundAndReportedAsNotRun) {
    const auto& c = GetParam();
    ::tamberg::testing::ScopedManualClock clock;
    Platform p;
    p.hangs = c.hangs;
    set_platform(p);
    // The child would sleep 30 s: the refresh ends well before only if it was killed.
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<bool>>(false);
        // A 0 ms pause leaves the hung command's bound as the only wait on the clock.
        core::asio::co_spawn(ex, get_latest_wireguard_config(settings(0ms)), [done](std::exception_ptr) { *done = true; });
        // Running: called, and its bound is the only wait on the clock.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] {
            const auto calls = stand_ins_.calls();
            return std::find(calls.begin(), calls.end(), c.call) != calls.end() && clock->pending() == 1 &&
                   clock->next_deadline() == clock->now() + wireguard_command_timeout;
        }, 20s));
        // One millisecond before the bound the refresh must still be running.
        clock->advance(wireguard_command_timeout - 1ms);
        EXPECT_FALSE(done->load());
        // The last millisecond reaches the bound. The refresh must then finish within 20 s of real
        // time, while the child would sleep 30 s, so it ends only if the child was killed.
        clock->advance(1ms);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return done->load(); }, 20s));
    }(), 25s);

    auto got = lines();
    auto at = got.begin();
    for (const auto& want : c.expected_lines) {
        at = std::find(at, got.end(), want);
        ASSERT_NE(at, got.end()) << "missing or out of order: " << want.second;
    }
    const auto posts = paths("POST");
    EXPECT_EQ(std::count(posts.begin(), posts.end(), notify_path), c.notified ? 1 : 0);
    // Pins the bound that the kill lines name.
    EXPECT_EQ(wireguard_command_timeout, 60s);
}

INSTANTIATE_TEST_SUITE_P(Cases, WireguardHangs, ::testing::ValuesIn(hang_cases()),
                         [](const auto& info) { return info.param.name; });

TEST_F(WireguardRefresh, ARefreshThatWaitedForAnotherLooksAtTheQuietWindowAgain) {
    ::tamberg::testing::ScopedManualClock clock;
    // While false the wall clock reads 04:59:59 (runs); once true it reads 05:01:00 (quiet).
    std::atomic<bool> quiet{false};
    // Counts wall_clock reads, which shows when the second refresh has checked the window.
    std::atomic<int> looks{0};
    auto s = settings(wireguard_restart_pause);
    s.wall_clock = [&] {
        ++looks;
        return quiet ? utc(5, 1, 0) : utc(4, 59, 59);
    };
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        auto done = std::make_shared<std::atomic<int>>(0);
        core::asio::co_spawn(ex, get_latest_wireguard_config(s), [done](std::exception_ptr) { ++*done; });
        // The first holds the lock, in its pause.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] {
            return stand_ins_.calls_starting("sudo wg-quick down").size() == 1 && clock->pending() == 1 &&
                   clock->next_deadline() == clock->now() + wireguard_restart_pause;
        }));
        const int before = looks.load();
        core::asio::co_spawn(ex, get_latest_wireguard_config(s), [done](std::exception_ptr) { ++*done; });
        // The second has looked at the window and goes for the lock; then the window opens.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return looks.load() == before + 1; }));
        quiet = true;
        // Ends the first refresh's pause. The second then takes the lock, reads 05:01:00 and must
        // stop without running.
        clock->advance(wireguard_restart_pause);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return done->load() == 2; }, 20s));
    }());
    // Only one refresh logs "Initiating…", so the second stops before that line.
    EXPECT_EQ(logs_.count("Initiating request to get latest Wireguard config."), 1u);
    EXPECT_EQ(stand_ins_.calls_starting("sudo wg-quick"),
              (std::vector<std::string>{"sudo wg-quick down varnoke0", "sudo wg-quick up varnoke0"}));
    EXPECT_EQ(paths("POST"), (std::vector<std::string>{local_state_path, notify_path}));
}

TEST_F(WireguardRefresh, OverlappingRefreshesRunOneAfterTheOther) {
    // A 150 ms real pause makes the two refreshes overlap unless one waits for the other.
    auto s = settings(150ms);
    ::tamberg::testing::run_async([s]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        // Capacity 2 lets both completion handlers' try_send succeed without a receiver waiting.
        auto done = core::Channel<int>::create(2);
        for (int i = 0; i < 2; ++i)
            core::asio::co_spawn(ex, get_latest_wireguard_config(s), [done](std::exception_ptr) { done->try_send(1); });
        co_await done->receive();
        co_await done->receive();
    }());
    // Each down is followed by its own up before the next down, so the runs did not interleave.
    EXPECT_EQ(stand_ins_.calls_starting("sudo wg-quick"),
              (std::vector<std::string>{"sudo wg-quick down varnoke0", "sudo wg-quick up varnoke0",
                                        "sudo wg-quick down varnoke0", "sudo wg-quick up varnoke0"}));
    EXPECT_EQ(paths("POST"), (std::vector<std::string>{local_state_path, notify_path, local_state_path, notify_path}));
}

TEST_F(WireguardRefresh, CommandHandlerReturnsAtOnceAndTheRefreshRuns) {
    // The restart pause is on a manual clock: the refresh cannot end before the test moves it.
    ::tamberg::testing::ScopedManualClock clock;
    auto s = settings(300ms);
    const std::string informed = "Informed cloud that the latest relay configuration requests have been met.";
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        // Called without co_await. It logs "Responding…" and returns while the refresh is still
        // ahead.
        handle_request_to_get_latest_wireguard_config(ex, s);
        EXPECT_TRUE(logs_.contains(Level::Info, "Responding to request to get latest Wireguard config."));
        EXPECT_FALSE(logs_.contains(informed));
        // The refresh runs on by itself up to its pause, the earliest wait on the clock.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] {
            auto next = clock->next_deadline();
            return next && *next == clock->now() + 300ms;
        }));
        EXPECT_FALSE(logs_.contains(informed));
        // Ends the pause, after which the refresh finishes and logs the notice line.
        clock->advance(300ms);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return logs_.contains(informed); }));
    }(), 20s);
}

}  // namespace
}  // namespace tamberg::parts::cc
