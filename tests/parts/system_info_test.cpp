#include "parts/system_info.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "parts/api/api.hpp"
#include "support/run_async.hpp"
#include "support/stand_ins.hpp"

namespace tamberg::parts::system_info {
namespace {

// Creates missing parent directories and replaces the file; the temporary stream closes at the end
// of the statement, so the text is on disk before the next call reads it.
void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Regex for gtest's death tests (POSIX extended): the exact text.
std::string exact(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (std::string_view(".[]{}()\\*+?|^$").find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep the directories of parallel runs and of different
        // tests apart; TearDown removes the whole tree.
        dir_ = std::filesystem::temp_directory_path() /
               ("varnoke-sys-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        paths_.ostype = (dir_ / "ostype").string();
        paths_.dbus_machine_id = (dir_ / "dbus" / "machine-id").string();
        paths_.etc_machine_id = (dir_ / "etc" / "machine-id").string();
        paths_.cpuinfo = (dir_ / "cpuinfo").string();
        paths_.cpu_sysfs = (dir_ / "cpu").string();
        paths_.kernel_config_prefix = (dir_ / "boot" / "config-").string();
        // Every test starts with the x86 cpuinfo and only the /etc-style machine id; no dbus id,
        // ostype, kernel config or cpu sysfs tree exists until a test writes one.
        write(paths_.cpuinfo, x86_cpuinfo);
        write(paths_.etc_machine_id, "4c4c4544004e3010804ac4c04f4e3332\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Two packages, two cores each, two threads per core: 4 physical cores.
    static constexpr const char* x86_cpuinfo =
        "processor\t: 0\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nvendor_id\t: GenuineIntel\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 3\nvendor_id\t: GenuineIntel\nphysical id\t: 1\ncore id\t\t: 0\n\n"
        "processor\t: 4\nvendor_id\t: GenuineIntel\nphysical id\t: 1\ncore id\t\t: 1\n\n";
    // Has no physical id, core id or vendor_id lines, so the core count here has to come from the
    // sysfs tree.
    static constexpr const char* arm_cpuinfo =
        "processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n"
        "processor\t: 1\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\nCPU part\t: 0xd08\n\n";

    std::filesystem::path dir_;
    SystemPaths paths_;
};

TEST_F(SystemInfoTest, HmacMatchesRfc4231) {
    EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST_F(SystemInfoTest, CoresAndVendorOnX86) {
    // The five processors carry (physical id, core id) pairs (0,0), (0,0), (0,1), (1,0), (1,1);
    // the repeated pair counts once, giving 4.
    const auto cpu = cpu_identity(paths_);
    EXPECT_EQ(cpu.physical_cores, 4u);
    EXPECT_EQ(cpu.vendor_id, "GenuineIntel");
}

TEST_F(SystemInfoTest, CoresAndVendorOnArmFromSysfs) {
    write(paths_.cpuinfo, arm_cpuinfo);
    // Packages 0,0,1,1 with core ids 0,1,0,1 give four distinct (package, core) pairs, so 4 cores.
    for (int cpu = 0; cpu < 4; ++cpu) {
        auto topology = dir_ / "cpu" / ("cpu" + std::to_string(cpu)) / "topology";
        write(topology / "physical_package_id", cpu < 2 ? "0\n" : "1\n");
        write(topology / "core_id", std::to_string(cpu % 2) + "\n");
    }
    write(dir_ / "cpu" / "cpufreq" / "x", "");  // not a cpu directory
    const auto cpu = cpu_identity(paths_);
    EXPECT_EQ(cpu.physical_cores, 4u);
    EXPECT_EQ(cpu.vendor_id, "ARM");
}

// A board that takes cores offline (a power mode, or by hand) keeps its core count, and so its
// fingerprint: an offline CPU has no topology, so it counts as a core of its own.
TEST_F(SystemInfoTest, CoresGoingOfflineKeepTheCountOnABoardWithoutSmt) {
    write(paths_.cpuinfo, arm_cpuinfo);
    const auto cpu_dir = [&](int cpu) { return dir_ / "cpu" / ("cpu" + std::to_string(cpu)); };
    // Rebuilds the cpu tree from scratch. Present stays 0-3; each online CPU gets its own core id
    // and a one-CPU sibling list, while offline ones get no topology at all. Returns both the core
    // count and the fingerprint.
    const auto board = [&](int online) {
        std::filesystem::remove_all(dir_ / "cpu");
        write(dir_ / "cpu" / "present", "0-3\n");
        write(dir_ / "cpu" / "online", online == 4 ? "0-3\n" : "0-" + std::to_string(online - 1) + "\n");
        for (int cpu = 0; cpu < 4; ++cpu) {
            write(cpu_dir(cpu) / "online", cpu < online ? "1\n" : "0\n");
            if (cpu >= online) continue;
            write(cpu_dir(cpu) / "topology" / "physical_package_id", "0\n");
            write(cpu_dir(cpu) / "topology" / "core_id", std::to_string(cpu) + "\n");
            write(cpu_dir(cpu) / "topology" / "thread_siblings_list", std::to_string(cpu) + "\n");
        }
        return std::make_pair(cpu_identity(paths_).physical_cores, api::get_machine_id(paths_));
    };
    const auto all_online = board(4);
    EXPECT_EQ(all_online.first, 4u);
    // With two online, cpus 0 and 1 give two cores and offline cpus 2 and 3 add one each: 2 + 2 =
    // 4, so the fingerprint is unchanged too.
    EXPECT_EQ(board(2), all_online);
    EXPECT_EQ(board(1), all_online);
    // A list the kernel writes in pieces.
    write(dir_ / "cpu" / "online", "0,2\n");
    write(cpu_dir(2) / "topology" / "core_id", "2\n");
    write(cpu_dir(2) / "topology" / "physical_package_id", "0\n");
    EXPECT_EQ(cpu_identity(paths_).physical_cores, 4u);
}

// Where the machine shows SMT, an offline CPU may be a thread of a core already counted: the
// count is the online cores', as before, whether all are online or threads are switched off.
TEST_F(SystemInfoTest, OfflineThreadsOfAnSmtMachineAddNothing) {
    // cpuinfo (x86_cpuinfo): 5 threads of 4 cores; sysfs: 8 present, thread pairs (n, n+4).
    write(dir_ / "cpu" / "present", "0-7\n");
    // Each call rewrites the online list and clears every topology. Online CPUs get core id cpu %
    // 4 and a sibling list that names the pair (n, n+4) only when both are online; no package id
    // is written.
    const auto machine = [&](const std::string& online, std::set<int> online_cpus) {
        write(dir_ / "cpu" / "online", online);
        for (int cpu = 0; cpu < 8; ++cpu) {
            auto topology = dir_ / "cpu" / ("cpu" + std::to_string(cpu)) / "topology";
            std::filesystem::remove_all(topology);
            if (!online_cpus.contains(cpu)) continue;
            const int sibling = (cpu + 4) % 8;
            write(topology / "core_id", std::to_string(cpu % 4) + "\n");
            write(topology / "thread_siblings_list",
                  online_cpus.contains(sibling) ? fmt::format("{},{}\n", std::min(cpu, sibling), std::max(cpu, sibling))
                                                : std::to_string(cpu) + "\n");
        }
        return cpu_identity(paths_).physical_cores;
    };
    EXPECT_EQ(machine("0-7\n", {0, 1, 2, 3, 4, 5, 6, 7}), 4u);
    // The offline cpu 7 adds nothing, and core ids 0 to 3 still give 4.
    EXPECT_EQ(machine("0-6\n", {0, 1, 2, 3, 4, 5, 6}), 4u);  // one thread taken offline
    write(dir_ / "cpu" / "smt" / "control", "off\n");
    // With smt/control off and only cpus 0 to 3 online, no sibling list shows a pair, and the four
    // offline threads still add nothing.
    EXPECT_EQ(machine("0-3\n", {0, 1, 2, 3}), 4u);  // threads switched off
    // The message is the count 4, the cpuinfo vendor id and the machine-id text with its newline,
    // joined without separators.
    EXPECT_EQ(api::get_machine_id(paths_), hmac_sha256_hex("qhzpwt", "4GenuineIntel4c4c4544004e3010804ac4c04f4e3332\n"));
}

TEST_F(SystemInfoTest, UnknownCoresCountAsTwo) {
    // A cpuinfo with neither topology fields nor a vendor, and no sysfs tree, falls back to two
    // cores and an empty vendor.
    write(paths_.cpuinfo, "processor\t: 0\n");
    const auto unknown = cpu_identity(paths_);
    EXPECT_EQ(unknown.physical_cores, 2u);
    EXPECT_EQ(unknown.vendor_id, "");
    // A register file under cpu0 then supplies the vendor when cpuinfo has none.
    write(dir_ / "cpu" / "cpu0" / "regs" / "identification" / "midr_el1", "0x00000000410fd083\n");
    EXPECT_EQ(cpu_identity(paths_).vendor_id, "ARM");
}

TEST_F(SystemInfoTest, FingerprintIsStableAndFollowsItsInputs) {
    const std::string first = api::get_machine_id(paths_);
    // 64 lowercase hex characters is the length of a SHA-256 digest in hex; repeated calls must
    // return the same value.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(api::get_machine_id(paths_), first);
    EXPECT_EQ(first, hmac_sha256_hex("qhzpwt", "4GenuineIntel4c4c4544004e3010804ac4c04f4e3332\n"));

    write(paths_.etc_machine_id, "4c4c4544004e3010804ac4c04f4e3333\n");
    const std::string changed = api::get_machine_id(paths_);
    EXPECT_NE(changed, first);

    // The dbus machine id wins when both exist.
    write(paths_.dbus_machine_id, "dbus-id\n");
    // Only the id source changes; the count-and-vendor part of the message stays the same.
    EXPECT_EQ(api::get_machine_id(paths_), hmac_sha256_hex("qhzpwt", "4GenuineIntel" + std::string("dbus-id\n")));
}

TEST_F(SystemInfoTest, KernelConfig) {
    write(paths_.kernel_config_prefix + "5.15.0-1", "CONFIG_A=y\n");
    // The release is passed with uname's trailing newline, which must be trimmed before it is
    // appended to the config prefix.
    auto c = get_kernel_config("5.15.0-1\n", paths_);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, "CONFIG_A=y\n");
    auto missing = get_kernel_config("6.0\n", paths_);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Kernel config not found");
    // A file that is not valid UTF-8 gives an error other than not-found, and a directory at the
    // path fails as well.
    write(paths_.kernel_config_prefix + "bad", "\xff\xfe");
    auto bad = get_kernel_config("bad", paths_);
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().message, "Kernel config not found");
    std::filesystem::create_directories(paths_.kernel_config_prefix + "dir");
    EXPECT_FALSE(get_kernel_config("dir", paths_));
}

TEST_F(SystemInfoTest, UnameOutputsKeepTheirNewline) {
    auto u = testing::run_async(get_uname_info());
    ASSERT_TRUE(u) << u.error().message;
    ASSERT_FALSE(u->all.empty());
    EXPECT_EQ(u->all.back(), '\n');
    EXPECT_EQ(u->release.back(), '\n');
    EXPECT_NE(u->all.find(u->release.substr(0, u->release.size() - 1)), std::string::npos);
}

// A uname that never ends is killed at the bound instead of holding the online check.
TEST_F(SystemInfoTest, HangingUnameEndsAtItsBound) {
    testing::StandIns stand_ins;
    stand_ins.add_script("uname", "exec sleep 1000");
    stand_ins.use_as_path();
    auto u = testing::run_async(get_uname_info(std::chrono::milliseconds(500)));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().kind(), core::ErrorKind::Timeout);
    EXPECT_EQ(u.error().message, "uname -a did not end within 500 ms and was killed");
    EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"uname -a"});
}

TEST_F(SystemInfoTest, LossyUtf8ReplacesMaximalSubparts) {
    struct Case {
        std::string in, out;
    };
    // r is the UTF-8 encoding of U+FFFD, and each maximal invalid subpart becomes one r. The
    // truncated E2 82 is one part. ED A0 80, C0 AF and F4 90 80 80 fail at their first or second
    // byte, so every byte is replaced on its own, giving 3, 2 and 4.
    const std::string r = "\xEF\xBF\xBD";
    for (const auto& c : {Case{"plain", "plain"}, Case{"a\xC3\xA9", "a\xC3\xA9"}, Case{"\xFF", r},
                          Case{"\xE2\x82", r}, Case{"\xE2\x82z", r + "z"}, Case{"\xF0\x9F\x98", r},
                          Case{"\xED\xA0\x80", r + r + r}, Case{"\xC0\xAF", r + r}, Case{"\xF4\x90\x80\x80", r + r + r + r},
                          Case{"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}}) {
        EXPECT_EQ(core::text::lossy_utf8(c.in), c.out);
        // A text counts as valid exactly when lossy conversion leaves it unchanged.
        EXPECT_EQ(core::text::is_valid_utf8(c.in), c.in == c.out);
    }
}

class SystemInfoDeathTest : public SystemInfoTest {
protected:
    // Drops the test sink and installs an Info-level logger. It runs inside the death-test
    // statement, so only the child's logging changes and the ERROR line reaches the stderr that
    // EXPECT_EXIT matches.
    static void with_stderr_logger() {
        core::log::set_sink_for_testing(std::nullopt);
        core::log::install(core::log::Settings{core::log::Level::Info, {}});
    }
};

TEST_F(SystemInfoDeathTest, OperatingSystemRules) {
    // In the threadsafe style the child re-runs the test up to the death statement, so the files
    // written before it exist there too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write(paths_.ostype, "Linux\n");
    // Ostype text with a capital first letter is returned lowercased; a lowercase linux exits with
    // code 1 instead.
    EXPECT_EQ(api::get_operating_system_name(paths_), "linux");
    write(paths_.ostype, "Windows\n");
    EXPECT_EQ(api::get_operating_system_name(paths_), "windows");

    write(paths_.ostype, "linux\n");
    EXPECT_EXIT((with_stderr_logger(), api::get_operating_system_name(paths_)), ::testing::ExitedWithCode(1),
                "\\[Varnoke Agent\\] ERROR: " +
                    exact("Error: VKN-E10004 - The operating system is compatible to run the binary but not compatible "
                          "to proceed with Varnoke. You had linux.") +
                    "\n$");
    std::filesystem::remove(paths_.ostype);
    EXPECT_EXIT((with_stderr_logger(), api::get_operating_system_name(paths_)), ::testing::ExitedWithCode(1),
                "ERROR: " + exact("Error: VKN-E10005 - Could not detect the operating system.") + "\n$");
}

TEST_F(SystemInfoDeathTest, MissingMachineIdIsFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::remove(paths_.etc_machine_id);
    // With the /etc-style file removed and no dbus id written, no id source exists, which gives
    // the FileNotFound text.
    EXPECT_EXIT((with_stderr_logger(), api::get_machine_id(paths_)), ::testing::ExitedWithCode(1),
                "ERROR: " +
                    exact("Error: VKN-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. "
                          "FileNotFound: Could not find the files containing the System ID") +
                    "\n$");
}

// A machine id file that exists but cannot be read is named after the kind of the I/O error.
TEST_F(SystemInfoDeathTest, UnreadableMachineIdIsFatalWithTheIoErrorsName) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::filesystem::remove(paths_.etc_machine_id);
    std::filesystem::create_directories(paths_.etc_machine_id);
    EXPECT_EXIT((with_stderr_logger(), api::get_machine_id(paths_)), ::testing::ExitedWithCode(1),
                "ERROR: " +
                    exact("Error: VKN-E10006 - Could not compute the machine fingerprint due to WMI or otherwise. "
                          "IsADirectory: Is a directory (os error 21)") +
                    "\n$");
}

TEST_F(SystemInfoTest, MachineIdFailureNames) {
    std::filesystem::remove(paths_.etc_machine_id);
    // A missing file is named FileNotFound, distinct from the NotFound that an ENOENT os error
    // maps to in the table below.
    auto none = read_system_machine_id(paths_);
    ASSERT_FALSE(none);
    EXPECT_EQ(machine_id_failure_name(none.error()), "FileNotFound");
    std::filesystem::create_directories(paths_.etc_machine_id);
    auto directory = read_system_machine_id(paths_);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().os_error(), EISDIR);
    EXPECT_EQ(machine_id_failure_name(directory.error()), "IsADirectory");

    // EACCES and EPERM share PermissionDenied; EIO and an error without an errno both map to
    // Other.
    const std::pair<core::Error, std::string_view> rows[] = {
        {core::Error::os(ENOENT), "NotFound"},       {core::Error::os(EACCES), "PermissionDenied"},
        {core::Error::os(EPERM), "PermissionDenied"}, {core::Error::os(EIO), "Other"},
        {core::Error("no errno"), "Other"},
    };
    for (const auto& [error, name] : rows) EXPECT_EQ(machine_id_failure_name(error), name) << error.message;
}

}  // namespace
}  // namespace tamberg::parts::system_info
