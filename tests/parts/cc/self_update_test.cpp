// The agent's side of a self-update, with stand-ins for chmod, systemd-run and systemctl.
#include "parts/cc/self_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::cc {
namespace {

using ::tamberg::testing::LogCapture;
using ::tamberg::testing::StandIns;
using Level = core::log::Level;

// Logged first on every request, before any step runs.
const std::string received = "Received self-update request. Writing update script and spawning systemd unit.";

class SelfUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        stand_ins_.add("chmod");
        stand_ins_.add("systemd-run", {0, "Running as unit: x.service\n", ""});
        stand_ins_.add("systemctl", {3, "inactive\n", ""});
        stand_ins_.use_as_path();
    }

    // The state pointer is the fixture's, so every run in one test sees the unit an earlier run
    // started.
    SelfUpdateSettings settings() const {
        SelfUpdateSettings s;
        s.script_path = script_path();
        s.state = state_;
        return s;
    }
    void run() { ::tamberg::testing::run_async(handle_self_update_message(settings())); }
    std::filesystem::path script_path() const { return dir_.path() / "varnoke_auto_update.sh"; }
    std::vector<std::pair<Level, std::string>> lines() const {
        std::vector<std::pair<Level, std::string>> out;
        for (auto& r : logs_.records()) out.emplace_back(r.level, r.message);
        return out;
    }

    ::tamberg::testing::TempDir dir_;
    StandIns stand_ins_;
    std::shared_ptr<SelfUpdateState> state_ = std::make_shared<SelfUpdateState>();
    LogCapture logs_;
};

TEST_F(SelfUpdate, WritesTheScriptAndStartsTheUnit) {
    using namespace std::chrono;
    // The before and after times in ms bound the timestamp embedded in the unit name.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    run();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();

    const std::string script = dir_.read("varnoke_auto_update.sh");
    EXPECT_EQ(script, render_auto_update_script("https://" + std::string(build::update_host)));
    EXPECT_EQ(script.find("{{UPGRADE_CHECK_HOST}}"), std::string::npos);
    EXPECT_NE(script.find("UPGRADE_CHECK_HOST=\"https://127.0.0.1:18445\""), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::lstat(script_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A regular file with exactly mode 0700, no other permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto calls = stand_ins_.calls();
    // Only chmod and systemd-run are called. The first request asks systemctl nothing, since the
    // state holds no earlier unit.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "chmod +x " + script_path().string());
    std::smatch m;
    // The unit name carries the process id and a millisecond timestamp, and the description ends
    // with the script path.
    const std::regex systemd_run("systemd-run --unit=(varnoke-auto-update-([0-9]+)-([0-9]+)) --collect "
                                 "--description=Varnoke agent auto update (.*)");
    ASSERT_TRUE(std::regex_match(calls[1], m, systemd_run)) << calls[1];
    EXPECT_EQ(std::stol(m[2]), ::getpid());
    EXPECT_GE(std::stoll(m[3]), before);
    EXPECT_LE(std::stoll(m[3]), after);
    EXPECT_EQ(m[4], script_path().string());
    EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{
                           {Level::Info, received},
                           {Level::Info, "Auto-update systemd unit '" + m[1].str() + "' started successfully."}}));
    // The log lines go to the program_control target.
    EXPECT_EQ(logs_.records().at(0).target, "tamberg::parts::cc::program_control");
}

// With a symlink planted at the script path, its target keeps its text and the path becomes a
// regular file.
TEST_F(SelfUpdate, APlantedLinkOrFileIsReplacedNotFollowed) {
    const auto victim = dir_.write("victim", "keep me");
    std::filesystem::create_symlink(victim, script_path());
    run();
    EXPECT_EQ(dir_.read("victim"), "keep me");
    struct stat st{};
    ASSERT_EQ(::lstat(script_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A planted file is replaced by a new one, not rewritten in place: the planter's other name
    // for it (and any descriptor kept open on it) still sees only their own text.
    dir_.write("varnoke_auto_update.sh", "echo planted");
    ::chmod(script_path().c_str(), 0666);
    // A link count of 1 after the run shows the script is a new file. The hard link still holds
    // the planted text, and the new script starts with the shebang.
    std::filesystem::create_hard_link(script_path(), dir_.path() / "planted-copy");
    run();
    ASSERT_EQ(::lstat(script_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(dir_.read("planted-copy"), "echo planted");
    EXPECT_EQ(dir_.read("varnoke_auto_update.sh").rfind("#!/bin/bash\n", 0), 0u);
}

// The failing step logs its line and nothing after it runs.
struct FailureCase {
    std::string name;
    std::string missing;  // a stand-in taken away
    std::string failing;  // a stand-in that exits 1
    std::string failing_stdout, failing_stderr;
    // The script path is placed under a regular file, so writing fails with "Not a directory".
    bool unwritable = false;
    std::string expected;  // the one error line; "{path}" stands for the script path
    std::size_t calls;
    std::string hanging = "";  // a stand-in that never ends
};
// Lets gtest show the case's name when a case fails.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class SelfUpdateFailures : public SelfUpdate, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SelfUpdateFailures, LogOneLineAndStop) {
    const auto& c = GetParam();
    if (!c.missing.empty()) std::filesystem::remove(stand_ins_.bin() / c.missing);
    if (!c.failing.empty()) stand_ins_.add(c.failing, {1, c.failing_stdout, c.failing_stderr});
    auto s = settings();
    if (!c.hanging.empty()) {
        stand_ins_.add_script(c.hanging, "exec sleep 1000");
        // Long enough for the stand-in to record its call on a loaded machine.
        s.command_timeout = std::chrono::seconds(3);
    }
    if (c.unwritable) {
        dir_.write("not-a-dir", "");
        s.script_path = dir_.path() / "not-a-dir/varnoke_auto_update.sh";
    }
    ::tamberg::testing::run_async(handle_self_update_message(s));
    std::string expected = c.expected;
    // Replaces the six-character "{path}" with the script path actually used.
    if (auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, s.script_path.string());
    auto got = lines();
    // The unit's name holds the time.
    for (auto& [level, line] : got) line = std::regex_replace(line, std::regex("--unit=\\S+"), "--unit=UNIT");
    // Exactly the received line and one error: no step after the failing one logs. In
    // systemd_run_fails, stdout "  \n" shows as '' and the leading tab of stderr is trimmed.
    EXPECT_EQ(got, (std::vector<std::pair<Level, std::string>>{{Level::Info, received}, {Level::Error, expected}}));
    // For example, chmod_fails makes 1 call, while systemd_run_fails makes 2 (chmod, then
    // systemd-run).
    EXPECT_EQ(stand_ins_.calls().size(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdateFailures,
    ::testing::Values(
        FailureCase{"script_path_not_writable", "", "", "", "", true,
                    "Could not write auto-update script to {path}: Not a directory (os error 20)", 0},
        FailureCase{"chmod_missing", "chmod", "", "", "", false,
                    "Failed to run chmod for auto-update script: No such file or directory (os error 2)", 0},
        FailureCase{"chmod_fails", "", "chmod", "", "chmod: changing permissions: Operation not permitted\n", false,
                    "Failed to make auto-update script executable. status=exit status: 1 stdout='' "
                    "stderr='chmod: changing permissions: Operation not permitted'",
                    1},
        FailureCase{"systemd_run_missing", "systemd-run", "", "", "", false,
                    "Failed to run systemd-run for auto-update: No such file or directory (os error 2)", 1},
        FailureCase{"systemd_run_fails", "", "systemd-run", "  \n",
                    "\tFailed to start transient service unit: Access denied\n", false,
                    "Failed to start auto-update systemd unit. status=exit status: 1 stdout='' "
                    "stderr='Failed to start transient service unit: Access denied'",
                    2},
        // A wedged command is killed at its bound and is one that could not be run.
        FailureCase{"chmod_hangs", "", "", "", "", false,
                    "Failed to run chmod for auto-update script: chmod +x {path} did not end within 3 s and was killed", 1,
                    "chmod"},
        FailureCase{"systemd_run_hangs", "", "", "", "", false,
                    "Failed to run systemd-run for auto-update: systemd-run --unit=UNIT --collect "
                    "--description=Varnoke agent auto update {path} did not end within 3 s and was killed",
                    2, "systemd-run"}),
    [](const auto& info) { return info.param.name; });

// Takes the unit name from the first request's systemd-run call; the shared state remembers it.
TEST_F(SelfUpdate, ASecondRequestWaitsUntilTheFirstUnitHasEnded) {
    run();
    ASSERT_EQ(stand_ins_.calls_starting("systemd-run").size(), 1u);
    std::smatch m;
    const auto first_call = stand_ins_.calls_starting("systemd-run")[0];
    ASSERT_TRUE(std::regex_search(first_call, m, std::regex("--unit=(\\S+)")));
    const std::string unit = m[1];

    // "active" exits 0, while "activating" and "deactivating" exit 3. All three count as still
    // running, so the printed state, not only the exit status, decides.
    for (const char* state : {"active", "activating", "deactivating"}) {
        stand_ins_.add("systemctl", {std::string(state) == "active" ? 0 : 3, std::string(state) + "\n", ""});
        // The script is deleted beforehand. It must not reappear, because the check comes before
        // the write.
        std::filesystem::remove(script_path());
        logs_.clear();
        run();
        EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{
                               {Level::Info, received},
                               {Level::Warn, "Ignoring self-update request: auto-update unit '" + unit +
                                                 "' from an earlier request is still running."}}))
            << state;
        EXPECT_FALSE(std::filesystem::exists(script_path())) << state;
    }
    EXPECT_EQ(stand_ins_.calls_starting("systemd-run").size(), 1u);
    // Each of the three requests asks systemctl once, about the first unit.
    EXPECT_EQ(stand_ins_.calls_starting("systemctl"), std::vector<std::string>(3, "systemctl is-active " + unit));

    // Once systemd reports the unit gone, the next request starts a new one.
    stand_ins_.add("systemctl", {3, "inactive\n", ""});
    run();
    EXPECT_EQ(stand_ins_.calls_starting("systemd-run").size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(script_path()));

    // A systemd that does not answer holds the link only up to the bound; the request goes on.
    const auto second_call = stand_ins_.calls_starting("systemd-run")[1];
    ASSERT_TRUE(std::regex_search(second_call, m, std::regex("--unit=(\\S+)")));
    const std::string second_unit = m[1];
    // A hung systemctl is killed after 1 s. Its warning is the second of three lines and the
    // request goes on to start a third unit.
    stand_ins_.add_script("systemctl", "exec sleep 1000");
    logs_.clear();
    auto s = settings();
    s.command_timeout = std::chrono::seconds(1);
    ::tamberg::testing::run_async(handle_self_update_message(s));
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[1], (std::pair<Level, std::string>{Level::Warn, "Could not ask systemd about auto-update unit '" + second_unit +
                                                                    "': systemctl is-active " + second_unit +
                                                                    " did not end within 1 s and was killed"}));
    EXPECT_EQ(stand_ins_.calls_starting("systemd-run").size(), 3u);
}

// The template starts with the shebang and holds the placeholder once. Rendering replaces it
// exactly once, so the size is the template's size minus the placeholder's plus the host's.
TEST(SelfUpdateScript, TemplateHoldsThePlaceholderOnceAndRenderingReplacesIt) {
    const std::string_view t = auto_update_script_template();
    ASSERT_EQ(t.rfind("#!/bin/bash\n", 0), 0u);
    const auto first = t.find(upgrade_check_placeholder);
    ASSERT_NE(first, std::string_view::npos);
    EXPECT_EQ(t.find(upgrade_check_placeholder, first + 1), std::string_view::npos);
    const std::string host = "https://updates.example.test:8443";
    const std::string rendered = render_auto_update_script(host);
    EXPECT_EQ(rendered.find("{{"), std::string::npos);
    EXPECT_EQ(rendered.size(), t.size() - upgrade_check_placeholder.size() + host.size());
    EXPECT_NE(rendered.find("UPGRADE_CHECK_HOST=\"https://updates.example.test:8443\""), std::string::npos);
    EXPECT_EQ(upgrade_check_host(), "https://" + std::string(build::update_host));
}

// A killed command shows the signal number with its name. Stdout is trimmed of surrounding
// whitespace and the invalid byte becomes U+FFFD.
TEST(SelfUpdateScript, CommandFailureLineShowsSignalsAndLossyText) {
    LogCapture logs;
    core::ProcessOutput out;
    out.status.signal = 9;
    out.stdout_text = "\n ok \xff\n";
    out.stderr_text = "";
    log_command_failure("Context", out);
    EXPECT_EQ(logs.messages(),
              std::vector<std::string>{"Context. status=signal: 9 (SIGKILL) stdout='ok \xEF\xBF\xBD' stderr=''"});
}

}  // namespace
}  // namespace tamberg::parts::cc
