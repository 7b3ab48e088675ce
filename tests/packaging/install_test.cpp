// The install that self-update works with: the Debian package and `cmake --install` put the agent
// where the update script replaces it, with a systemd unit that systemd accepts and the device's
// configuration only where it has none. The package is unpacked, not installed: its postinst and
// systemd-analyze run in a private mount namespace with the package's /opt bound over /opt.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parts/cc/self_update.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tamberg {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;

struct Ran {
    int status;
    std::string out, err;
};

Ran run_command(const std::string& exe, const std::vector<std::string>& args, ChildProcess::Options options = {}) {
    ChildProcess child(exe, args, std::move(options));
    const auto status = child.wait_for(std::chrono::minutes(2));
    return {status.value_or(-1), child.out(), child.err()};
}

// The value of the unit's first `key=` line, or nothing.
std::optional<std::string> unit_value(const std::string& unit, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(unit, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return std::nullopt;
    return m[2].str();
}

class InstallTest : public ::testing::Test {
protected:
    testing::TempDir work;
};

// The unit runs what the updater replaces, as root, from the folder that holds the configuration,
// restarts on failure, and takes nothing away that the agent needs.
void expect_a_unit_the_updater_works_with(const std::string& unit, const fs::path& root) {
    std::smatch m;
    const std::string script(parts::cc::auto_update_script_template());
    ASSERT_TRUE(std::regex_search(script, m, std::regex("\nAGENT_PATH=\"([^\"]+)\"")));
    const std::string agent_path = m[1];
    EXPECT_EQ(agent_path, "/opt/varnoke/agent/agent");
    EXPECT_EQ(unit_value(unit, "ExecStart"), agent_path + " start");
    EXPECT_EQ(unit_value(unit, "User"), "root");
    EXPECT_EQ(unit_value(unit, "Restart"), "on-failure");
    const auto working = unit_value(unit, "WorkingDirectory");
    ASSERT_TRUE(working);
    EXPECT_TRUE(fs::is_regular_file(root / fs::path(*working).relative_path() / "config/default.yml"));
    for (const char* taken : {"PrivateTmp", "NoNewPrivileges", "ProtectSystem", "ReadOnlyPaths", "InaccessiblePaths",
                              "CapabilityBoundingSet", "DynamicUser"})
        EXPECT_FALSE(unit_value(unit, taken)) << taken;
    const auto agent = fs::status(root / fs::path(agent_path).relative_path());
    EXPECT_TRUE(fs::is_regular_file(agent));
    EXPECT_NE(agent.permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(InstallTest, TheDebianPackageInstallsTheServiceTheUpdaterReplaces) {
    const std::string build = VARNOKE_BINARY_DIR;
    const Ran packed = run_command("/usr/bin/cpack", {"--config", build + "/CPackConfig.cmake", "-G", "DEB", "-B",
                                                      (work.path() / "pkg").string()});
    ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
    std::vector<fs::path> debs;
    for (const auto& e : fs::directory_iterator(work.path() / "pkg"))
        if (e.path().extension() == ".deb") debs.push_back(e.path());
    ASSERT_EQ(debs.size(), 1u) << packed.out;
    const fs::path root = work.path() / "root", control = work.path() / "control";
    ASSERT_EQ(run_command("/usr/bin/dpkg-deb", {"-x", debs[0].string(), root.string()}).status, 0);
    ASSERT_EQ(run_command("/usr/bin/dpkg-deb", {"-e", debs[0].string(), control.string()}).status, 0);
    // The package carries the example, never the device's own configuration.
    EXPECT_TRUE(fs::is_regular_file(root / "opt/varnoke/agent/config/default.example.yml"));
    EXPECT_FALSE(fs::exists(root / "opt/varnoke/agent/config/default.yml"));

    const std::string unit_path = (root / "lib/systemd/system/varnoke.service").string();
    if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "needs systemd-analyze (scripts/setup.sh --with-tests)";
    // postinst twice: the second run finds the device's configuration (edited) and keeps it.
    const std::string script = R"(set -e
mount --bind "$1/opt" /opt
"$2/postinst" configure
stat -c %a /opt/varnoke/agent/config/default.yml > "$3/mode"
echo "agent_id: edited" > /opt/varnoke/agent/config/default.yml
"$2/postinst" configure
set +e
systemd-analyze verify "$4" > "$3/verify.out" 2>&1
echo $? > "$3/verify.status"
)";
    const Ran installed = run_command("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/bash", "-c", script,
                                                           "bash", root.string(), control.string(), work.path().string(),
                                                           unit_path});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_EQ(work.read("mode"), "600\n");
    EXPECT_EQ(work.read("root/opt/varnoke/agent/config/default.yml"), "agent_id: edited\n");
    EXPECT_EQ(work.read("verify.status"), "0\n") << work.read("verify.out");
    EXPECT_EQ(work.read("verify.out"), "");  // not even a warning
    expect_a_unit_the_updater_works_with(work.read("root/lib/systemd/system/varnoke.service"), root);
}

TEST_F(InstallTest, CmakeInstallPutsTheSameFilesAndKeepsTheDevicesConfiguration) {
    ChildProcess::Options options;
    options.env_set = {{"DESTDIR", work.path().string()}};
    const std::vector<std::string> args{"--install", VARNOKE_BINARY_DIR};
    const Ran first = run_command("/usr/bin/cmake", args, options);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    const fs::path config = work.path() / "opt/varnoke/agent/config/default.yml";
    EXPECT_EQ(work.read("opt/varnoke/agent/config/default.yml"), work.read("opt/varnoke/agent/config/default.example.yml"));
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(config) << "agent_id: edited\n";
    const Ran second = run_command("/usr/bin/cmake", args, options);
    ASSERT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_EQ(work.read("opt/varnoke/agent/config/default.yml"), "agent_id: edited\n");
    expect_a_unit_the_updater_works_with(work.read("lib/systemd/system/varnoke.service"), work.path());
}

}  // namespace
}  // namespace tamberg
