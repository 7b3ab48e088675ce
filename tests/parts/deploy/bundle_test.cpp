#include "parts/deploy/bundle.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <csignal>
#include <thread>

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "net/http/http_client.hpp"
#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/private_tmpfs.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"
#include "support/zip_builder.hpp"

namespace tamberg::parts::deploy {
namespace {

namespace fs = std::filesystem;
using core::log::Level;
using testing::ZipEntry;
using Method = ZipEntry::Method;

// Every regular file below `dir` with its content, by relative path.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto rel = e.path().lexically_relative(dir).string();
        if (e.is_directory()) files[rel + "/"] = "";
        else {
            std::ifstream in(e.path(), std::ios::binary);
            files[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return files;
}

class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root.path() / "programs" / "app");
        root.write("programs/app/old.py", "old program\n");
        root.write("programs/other/keep.txt", "another program\n");
    }
    fs::path program_dir() const { return root.path() / "programs" / "app"; }
    ZipManager manager() const { return ZipManager::with_root_for_testing(root.path().string()); }
    // Nothing of a bundle step may be left beside the programs or among the positions.
    void expect_no_staging_left() const {
        for (const auto& e : fs::directory_iterator(root.path())) EXPECT_EQ(e.path().filename(), "programs") << e.path();
        const auto positions = root.path() / "programs" / "log_positions";
        if (fs::exists(positions))
            for (const auto& e : fs::directory_iterator(positions)) EXPECT_TRUE(e.path().string().ends_with(".json")) << e.path();
    }

    testing::TempDir root;
};

TEST(BundleNames, EnclosedNameRule) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"app/main.py", true}, {"./a.txt", true},       {"a/../b.txt", true}, {"a/b/../../c", true},
        {"../evil.py", false}, {"/etc/passwd", false},  {"a/../../b", false}, {"..", false},
        {"a\\..\\b", true},    {std::string("a\0b", 3), false},
    };
    for (const auto& [name, ok] : cases) {
        auto r = enclosed_name(name);
        EXPECT_EQ(r.has_value(), ok) << name;
        if (r) EXPECT_EQ(*r, name);  // used unchanged
    }
}

TEST(BundleNames, ProgramIdIsOnePlainComponent) {
    for (std::string bad : std::vector<std::string>{"", ".", "..", "a/b", "/app", "app/", std::string("a\0b", 3)}) EXPECT_FALSE(is_plain_path_component(bad)) << bad;
    for (std::string good : {"app", "...", "a.b", "log_positions"}) EXPECT_TRUE(is_plain_path_component(good)) << good;
}

TEST(BundleNames, TrailingSlashAndBasePath) {
    EXPECT_EQ(ZipManager::ensure_trailing_slash("reg.local:5000"), "reg.local:5000/");
    EXPECT_EQ(ZipManager::ensure_trailing_slash("reg/"), "reg/");
    EXPECT_EQ(ZipManager::ensure_trailing_slash("reg\\"), "reg\\");
    EXPECT_EQ(ZipManager::ensure_trailing_slash(""), "");
    EXPECT_EQ(ZipManager().get_program_base_path(), "/opt/varnoke/programs/");
}

TEST(BundleNames, UrlIsLoggedWithoutUserInformationQueryOrFragment) {
    using net::http::url_for_log;
    EXPECT_EQ(url_for_log("https://cdn.test/b/app.zip?X-Amz-Signature=abc&X-Amz-Credential=k#part"), "https://cdn.test/b/app.zip");
    EXPECT_EQ(url_for_log("https://cdn.test/b/app.zip#x?y"), "https://cdn.test/b/app.zip");
    EXPECT_EQ(url_for_log("https://cdn.test/app.zip"), "https://cdn.test/app.zip");
    EXPECT_EQ(url_for_log("https://user:pa55@cdn.test:8443/app.zip?s=1"), "https://cdn.test:8443/app.zip");
    EXPECT_EQ(url_for_log("https://cdn.test/a@b/app.zip"), "https://cdn.test/a@b/app.zip");
}

TEST_F(BundleTest, UnpacksEveryMethodAndReplacesTheOldFiles) {
    const auto entries = testing::every_kind_entries(5000, 3000);

    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip(entries), "app")) << logs.text();

    const std::map<std::string, std::string> expected = {
        {"app/", ""},
        {"app/main.py", "print('stored')\n"},
        {"app/deflated.py", std::string(5000, 'd')},
        {"lib/", ""},
        {"lib/deep/", ""},
        {"lib/deep/bz.py", std::string(3000, 'b')},
        {"zstd.txt", testing::zstd_40_content()},
        {"a/", ""},
        {"inner.txt", "inner dot-dot stays inside"},
        {"current", "app/main.py"},
        {"na\xc3\xafve.txt", "utf-8 name"},
        {"r\xc3\xa9sum\xc3\xa9.txt", "code page 437 name"},
    };
    EXPECT_EQ(tree(program_dir()), expected);
    EXPECT_FALSE(fs::exists(root.path() / "programs" / "evil.py"));
    EXPECT_FALSE(fs::is_symlink(program_dir() / "current"));
    EXPECT_EQ(tree(root.path() / "programs" / "other").at("keep.txt"), "another program\n");
    expect_no_staging_left();

    // Default modes, whatever the archive records.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat((program_dir() / "app/main.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    ASSERT_EQ(::stat(program_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);

    const std::string dir = program_dir().string();
    const std::vector<std::string> expected_lines = {
        "Preparing bundle directory at '" + dir + "'",
        "Starting file extraction to '" + dir + "' for program app",
        "Creating directory: '" + dir + "/app/' for program app",
        "Extracting file: '" + dir + "/app/main.py' for program app",
    };
    auto messages = logs.messages();
    ASSERT_GE(messages.size(), expected_lines.size());
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 4), expected_lines);
    EXPECT_TRUE(logs.contains(Level::Info, "Skipping potentially unsafe or invalid path in zip: '../evil.py' for program app"));
    EXPECT_TRUE(logs.contains(Level::Info, "Skipping potentially unsafe or invalid path in zip: '/abs.py' for program app"));
    EXPECT_EQ(messages.back(), "File extraction complete for program app");
    EXPECT_EQ(logs.records().back().target, "tamberg::parts::deploy::bundle");
}

TEST_F(BundleTest, EmptyArchiveLeavesAnEmptyDirectory) {
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip({}), "app")) << logs.text();
    EXPECT_TRUE(fs::is_directory(program_dir()));
    EXPECT_TRUE(tree(program_dir()).empty());
}

TEST_F(BundleTest, ANewProgramGetsItsDirectory) {
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip({{"init.py", "x"}}), "fresh"));
    EXPECT_EQ(tree(root.path() / "programs" / "fresh"), (std::map<std::string, std::string>{{"init.py", "x"}}));
}

TEST_F(BundleTest, ALinkAtTheProgramPathIsReplacedNotFollowed) {
    fs::create_directories(root.path() / "elsewhere");
    root.write("elsewhere/precious.txt", "not the program's");
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / "programs" / "linked");
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip({{"init.py", "x"}}), "linked"));
    EXPECT_FALSE(fs::is_symlink(root.path() / "programs" / "linked"));
    EXPECT_EQ(tree(root.path() / "programs" / "linked"), (std::map<std::string, std::string>{{"init.py", "x"}}));
    EXPECT_EQ(tree(root.path() / "elsewhere"), (std::map<std::string, std::string>{{"precious.txt", "not the program's"}}));
}

TEST_F(BundleTest, EveryBrokenArchiveLeavesTheOldFilesAsTheyWere) {
    const std::string good = testing::build_zip({{"a.py", "fine"}, {"b.py", std::string(2000, 'b'), Method::Deflate}});
    ZipEntry bad_crc("b.py", std::string(2000, 'b'), Method::Deflate);
    bad_crc.crc = 0x12345678;
    ZipEntry encrypted("secret.py", "x");
    encrypted.encrypted = true;
    ZipEntry corrupt_deflate("c.py", std::string(100, 'c'), Method::Deflate);
    corrupt_deflate.compressed = std::string("\xff\xff\xff\xff\xff\xff", 6);
    const std::string dir = program_dir().string();
    struct Case {
        std::string what;
        std::string bytes;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"crc mismatch", testing::build_zip({{"a.py", "fine"}, bad_crc}),
         "Failed to copy content to file '" + dir + "/b.py': "},
        {"encrypted entry", testing::build_zip({{"a.py", "fine"}, encrypted}),
         "Failed to get file at index 1 from zip for program app: "},
        {"corrupt deflate data", testing::build_zip({corrupt_deflate}), "Failed to copy content to file '" + dir + "/c.py': "},
        {"truncated archive", good.substr(0, good.size() / 2), "Failed to open ZIP archive for program app: "},
        {"not an archive", "<html>Access denied</html>", "Failed to open ZIP archive for program app: "},
        {"nothing at all", "", "Failed to open ZIP archive for program app: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(manager().extract_bundle(c.bytes, "app"));
        EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
        expect_no_staging_left();
        std::vector<std::string> errors;
        for (const auto& r : logs.records())
            if (r.level == Level::Error) errors.push_back(r.message);
        ASSERT_EQ(errors.size(), 1u) << logs.text();
        EXPECT_EQ(errors[0].rfind(c.error_prefix, 0), 0u) << errors[0];
        EXPECT_GT(errors[0].size(), c.error_prefix.size()) << "the archive's own reason is missing";
    }
}

TEST_F(BundleTest, LeftoversOfAnInterruptedStepAreRemovedAndPositionsKept) {
    fs::create_directories(root.path() / "programs" / "log_positions" / "bundle-staging-AbC123" / "program");
    root.write("programs/log_positions/bundle-staging-AbC123/program/half.py", "half written");
    root.write("programs/log_positions/app.json", "{}");
    root.write("programs/log_positions/bundle-staging-x.json", "{}");  // a program of that name
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip({{"a.py", "x"}}), "app"));
    expect_no_staging_left();
    EXPECT_EQ(root.read("programs/log_positions/app.json"), "{}");
    EXPECT_EQ(root.read("programs/log_positions/bundle-staging-x.json"), "{}");
}

TEST_F(BundleTest, MissingBasePathFailsBeforeAnythingIsWritten) {
    testing::TempDir bare;
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(ZipManager::with_root_for_testing(bare.path().string()).extract_bundle(testing::build_zip({{"a", "b"}}), "app"));
    EXPECT_TRUE(logs.contains(Level::Error, "Failed to recreate directory '" + bare.path().string() +
                                                "/programs/app': No such file or directory (os error 2)"))
        << logs.text();
    EXPECT_TRUE(fs::is_empty(bare.path()));
}

// The errors of one step, in order.
std::vector<std::string> error_lines(const testing::LogCapture& logs) {
    std::vector<std::string> errors;
    for (const auto& r : logs.records())
        if (r.level == Level::Error) errors.push_back(r.message);
    return errors;
}

// Highly compressible entries unpack far beyond what they weigh; the running count stops them at
// the bound, and a bound on free space stops them before the disk fills.
TEST_F(BundleTest, ABombStopsAtTheUnpackedBoundOrTheFreeSpaceReserve) {
    const std::string bomb = testing::build_zip({{"small.txt", "fine"},
                                                 {"zeros-1", std::string(600 * 1024, '\0'), Method::Deflate},
                                                 {"zeros-2", std::string(600 * 1024, '\0'), Method::Bzip2}});
    ASSERT_LT(bomb.size(), 8u * 1024);
    const std::string dir = program_dir().string();
    struct statfs fs_stat {};
    ASSERT_EQ(::statfs(root.path().c_str(), &fs_stat), 0);
    const std::uint64_t free_now = static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_bsize;
    struct Case {
        std::string what;
        BundleLimits limits;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"unpacked bound", {1u << 20, 1u << 20, 0, 100, 0},
         "Failed to copy content to file '" + dir + "/zeros-2': the bundle unpacks to more than the bound of 1048576 bytes"},
        {"free space reserve", {1u << 20, 1u << 30, free_now + (1ull << 30), 100, 0},
         "Failed to copy content to file '" + dir +
             "/small.txt': writing it would leave less than the reserve of " + std::to_string(free_now + (1ull << 30)) +
             " bytes free on the file system"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(manager().with_limits_for_testing(c.limits).extract_bundle(bomb, "app"));
        EXPECT_EQ(error_lines(logs), std::vector<std::string>{c.error});
        EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
        expect_no_staging_left();
    }
    // Within the bounds the same archive unpacks.
    ASSERT_TRUE(manager().with_limits_for_testing({1u << 20, 4u << 20, 0, 100, 0}).extract_bundle(bomb, "app"));
    EXPECT_EQ(tree(program_dir()).at("zeros-2"), std::string(600 * 1024, '\0'));
}

// Entries named "dK/a/a/.../f" make every missing parent: each directory made counts as an entry
// against the unpacked bound, and on a file system with few inodes the free inodes keep their
// reserve (the bundle's staging then goes, and every inode with it).
std::string flood_name(int k, int depth) {
    std::string name = "d" + std::to_string(k) + "/";
    for (int level = 0; level < depth; ++level) name += "a/";
    return name + "f";
}
std::vector<ZipEntry> directory_flood(int entries, int depth) {
    std::vector<ZipEntry> flood;
    for (int k = 0; k < entries; ++k) flood.emplace_back(flood_name(k, depth), "");
    return flood;
}

bool ends_with(const std::string& text, const std::string& tail) { return text.ends_with(tail); }

TEST_F(BundleTest, ADirectoryFloodCountsEveryDirectoryMade) {
    const std::string bundle = testing::build_zip(directory_flood(2, 200));
    testing::LogCapture logs(Level::Trace);
    // 402 directories and 2 files: far beyond 100 blocks, though only two entries.
    EXPECT_FALSE(manager().with_limits_for_testing({1u << 20, 100 * 4096, 0, 100, 0}).extract_bundle(bundle, "app"));
    const auto errors = error_lines(logs);
    ASSERT_EQ(errors.size(), 1u) << logs.text();
    EXPECT_EQ(errors[0].rfind("Failed to create parent directory '" + program_dir().string() + "/d0/a/", 0), 0u) << errors[0];
    EXPECT_TRUE(ends_with(errors[0], "': the bundle unpacks to more than the bound of 409600 bytes")) << errors[0];
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
    expect_no_staging_left();
    ASSERT_TRUE(manager().with_limits_for_testing({1u << 20, 500 * 4096, 0, 100, 0}).extract_bundle(bundle, "app"));
    EXPECT_EQ(tree(program_dir()).count(flood_name(1, 200)), 1u);
}

TEST_F(BundleTest, ADirectoryFloodLeavesTheInodeReserveFree) {
    testing::PrivateTmpfs small("size=64m,nr_inodes=3000");
    ASSERT_TRUE(small.mounted()) << small.failure();
    const fs::path programs = small.path() / "programs";
    fs::create_directories(programs / "app");
    fs::create_directories(programs / "log_positions");
    { std::ofstream(programs / "app" / "old.py") << "old program\n"; }
    struct statvfs before {};
    ASSERT_EQ(::statvfs(programs.c_str(), &before), 0);
    ASSERT_EQ(before.f_files, 3000u);
    // 30 entries of 201 directories each: twice the file system's inodes.
    const std::string bundle = testing::build_zip(directory_flood(30, 200));
    const auto on_small = ZipManager::with_root_for_testing(small.path().string());
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(on_small.with_limits_for_testing({1u << 20, 1u << 30, 0, 100, 500}).extract_bundle(bundle, "app"));
    const auto errors = error_lines(logs);
    ASSERT_EQ(errors.size(), 1u) << logs.text();
    // The reserve stopped it, never the file system running out.
    EXPECT_EQ(errors[0].rfind("Failed to create parent directory '" + (programs / "app").string() + "/d", 0), 0u) << errors[0];
    EXPECT_TRUE(ends_with(errors[0], "': making it would leave fewer than the reserve of 500 inodes free on the file system"))
        << errors[0];
    EXPECT_EQ(tree(programs / "app"), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
    struct statvfs after {};
    ASSERT_EQ(::statvfs(programs.c_str(), &after), 0);
    EXPECT_EQ(after.f_ffree, before.f_ffree);
    // Within the inodes, the same kind of flood unpacks.
    ASSERT_TRUE(on_small.with_limits_for_testing({1u << 20, 1u << 30, 0, 100, 500}).extract_bundle(
        testing::build_zip(directory_flood(5, 200)), "app"))
        << logs.text();
}

// The records of the central directory are counted before libarchive reads any: as many as it
// will walk to the end record, whatever that record claims; a directory that cannot be walked
// cannot be counted, and is refused.
TEST_F(BundleTest, AnEntryFloodIsRefusedBeforeTheDirectoryIsRead) {
    std::vector<ZipEntry> many;
    for (int k = 0; k < 101; ++k) many.emplace_back("f" + std::to_string(k), "");
    const std::string flood = testing::build_zip(many);
    std::string claims_one = testing::build_zip({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}});
    const std::size_t eocd = claims_one.size() - 22;
    claims_one[eocd + 8] = claims_one[eocd + 10] = 1;
    std::string broken_record = testing::build_zip({{"a", "1"}, {"b", "2"}});
    broken_record[broken_record.rfind("PK\x01\x02")] = 'X';
    std::string offset_beyond = testing::build_zip({{"a", "1"}});
    offset_beyond[offset_beyond.size() - 22 + 19] = '\x7f';
    const std::string open_failed = "Failed to open ZIP archive for program app: ";
    struct Case {
        std::string what;
        std::string bytes;
        std::uint64_t bound;
        std::string error;  // none: unpacked
    };
    const std::vector<Case> cases = {
        {"one entry over", flood, 100, open_failed + "the bundle holds more than the bound of 100 entries"},
        {"at the bound", flood, 101, ""},
        {"an end record that claims 1 entry", claims_one, 4, open_failed + "the bundle holds more than the bound of 4 entries"},
        {"all five records read", claims_one, 5, ""},
        {"a record that is none", broken_record, 100, open_failed + "the archive's central directory cannot be read"},
        {"a directory past the end", offset_beyond, 100, open_failed + "the archive's central directory cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = tree(program_dir());
        testing::LogCapture logs(Level::Trace);
        const bool ok = manager().with_limits_for_testing({1u << 20, 1u << 30, 0, c.bound, 0}).extract_bundle(c.bytes, "app");
        EXPECT_EQ(ok, c.error.empty()) << logs.text();
        EXPECT_EQ(error_lines(logs), c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        if (!c.error.empty()) EXPECT_EQ(tree(program_dir()), before);
        else EXPECT_EQ(tree(program_dir()).size(), c.bytes == flood ? 101u : 5u);  // every record, not the one claimed
        expect_no_staging_left();
    }
}

// A write the file system refuses (here a file-size limit, with its signal ignored as a service
// manager may leave it) is the entry's copy failure, and nothing of the bundle stays.
TEST_F(BundleTest, AWriteFailureEndsTheStepAndLeavesTheOldFiles) {
    const std::string bundle = testing::build_zip({{"big.bin", std::string(256 * 1024, 'x'), Method::Deflate}});
    testing::LogCapture logs(Level::Trace);
    bool ok = true;
    // In a thread of its own: the limit and the signal's disposition are put back before anything else writes.
    std::thread([&] {
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit before {};
        ::getrlimit(RLIMIT_FSIZE, &before);
        struct rlimit small = before;
        small.rlim_cur = 64 * 1024;
        ::setrlimit(RLIMIT_FSIZE, &small);
        ok = manager().extract_bundle(bundle, "app");
        ::setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, previous);
    }).join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error_lines(logs), std::vector<std::string>{"Failed to copy content to file '" + program_dir().string() +
                                                          "/big.bin': File too large (os error 27)"});
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
    expect_no_staging_left();
}

// A link entry is a file holding its link text, whatever its method; a name with a NUL byte is
// unsafe as a whole (libarchive alone would cut it at the NUL and keep it).
TEST_F(BundleTest, Bzip2LinkEntriesAreFilesAndNamesWithANulAreSkipped) {
    ZipEntry link("current", "app/main.py", Method::Bzip2);
    link.symlink = true;
    ZipEntry deflated_link("lib-link", "lib/x.py", Method::Deflate);
    deflated_link.symlink = true;
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(manager().extract_bundle(
        testing::build_zip({link, deflated_link, {std::string("ok.py\0../../evil", 16), "nul"}, {"main.py", "m"}}), "app"))
        << logs.text();
    EXPECT_EQ(tree(program_dir()),
              (std::map<std::string, std::string>{{"current", "app/main.py"}, {"lib-link", "lib/x.py"}, {"main.py", "m"}}));
    EXPECT_TRUE(logs.contains(Level::Info, "Skipping potentially unsafe or invalid path in zip: 'ok.py\\0../../evil' for program app"))
        << logs.text();
}

// The positions directory, where bundles are staged, stands for another file system than the
// programs': neither a rename nor an exchange crosses from it.
bool crosses(const char* from, const char* to) {
    return std::string_view(from).find("/log_positions/") != std::string_view::npos ||
           std::string_view(to).find("/log_positions/") != std::string_view::npos;
}
int rename_across_devices(const char* from, const char* to) {
    if (!crosses(from, to)) return ::rename(from, to);
    errno = EXDEV;
    return -1;
}
int exchange_across_devices(const char* a, const char* b) {
    if (!crosses(a, b)) return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE);
    errno = EXDEV;
    return -1;
}

TEST_F(BundleTest, AFreshTreeOnAnotherFileSystemIsCopiedIntoPlace) {
    const auto entries = std::vector<ZipEntry>{{"lib/", ""}, {"lib/a.py", "a"}, {"init.py", std::string(70000, 'i'), Method::Deflate}};
    for (const std::string id : {"app", "fresh"}) {
        SCOPED_TRACE(id);
        testing::LogCapture logs(Level::Trace);
        ASSERT_TRUE(manager().with_placement_for_testing({&rename_across_devices, &exchange_across_devices}).extract_bundle(testing::build_zip(entries), id))
            << logs.text();
        EXPECT_EQ(tree(root.path() / "programs" / id),
                  (std::map<std::string, std::string>{{"lib/", ""}, {"lib/a.py", "a"}, {"init.py", std::string(70000, 'i')}}));
        expect_no_staging_left();
    }
}

// A programs directory that links to a data partition (a file system of its own): the bundle is
// staged there, beside the program, and lands behind the link, which stays.
TEST_F(BundleTest, ProgramsLinkedToAnotherFileSystem) {
    // Beyond the default free-space reserve; a tmpfs takes only what is written.
    testing::PrivateTmpfs data("size=1g");
    ASSERT_TRUE(data.mounted()) << data.failure();
    fs::copy(root.path() / "programs", data.path() / "programs", fs::copy_options::recursive);
    fs::remove_all(root.path() / "programs");
    fs::create_directory_symlink(data.path() / "programs", root.path() / "programs");
    struct stat here {}, there {};
    ASSERT_EQ(::stat(root.path().c_str(), &here), 0);
    ASSERT_EQ(::stat((root.path() / "programs/").c_str(), &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev);
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(manager().extract_bundle(testing::build_zip({{"init.py", "x"}}), "app")) << logs.text();
    EXPECT_TRUE(fs::is_symlink(root.path() / "programs"));
    EXPECT_EQ(tree(data.path() / "programs" / "app"), (std::map<std::string, std::string>{{"init.py", "x"}}));
    expect_no_staging_left();
}

// Nothing of a bundle step beside the programs: no copy on its way in, no old directory set aside.
void expect_nothing_beside(const fs::path& programs) {
    for (const auto& e : fs::directory_iterator(programs))
        EXPECT_EQ(e.path().filename().string().rfind(".bundle-", 0), std::string::npos) << e.path();
}

// Staged on another file system than the program's (the positions directory links to one of its
// own): the fresh tree is copied beside the program first, and a copy that fails part way (the
// small file system fills) leaves every old file and nothing of the copy.
TEST_F(BundleTest, ACopyAcrossFileSystemsThatFailsPartWayLeavesTheOldFiles) {
    testing::PrivateTmpfs small("size=1m");
    ASSERT_TRUE(small.mounted()) << small.failure();
    const fs::path programs = small.path() / "programs";
    fs::create_directories(programs / "app");
    { std::ofstream(programs / "app" / "old.py") << "old program\n"; }
    fs::create_directory(root.path() / "positions");
    fs::create_directory_symlink(root.path() / "positions", programs / "log_positions");
    const auto on_small = ZipManager::with_root_for_testing(small.path().string()).with_limits_for_testing({8u << 20, 1u << 30, 0, 100, 0});
    const std::string dir = (programs / "app").string();
    {
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(on_small.extract_bundle(testing::build_zip({{"a.py", "a"}, {"big.bin", std::string(2u << 20, 'b'), Method::Deflate}}), "app"));
        // The full file system or the free-space check of the copy, whichever comes first.
        const auto errors = error_lines(logs);
        ASSERT_EQ(errors.size(), 1u) << logs.text();
        EXPECT_EQ(errors[0].rfind("Failed to recreate directory '" + dir + "': ", 0), 0u) << errors[0];
        EXPECT_EQ(tree(programs / "app"), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
        expect_nothing_beside(programs);
        EXPECT_TRUE(fs::is_empty(root.path() / "positions"));
    }
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(on_small.extract_bundle(testing::build_zip({{"lib/", ""}, {"lib/a.py", "a"}, {"init.py", "i"}}), "app")) << logs.text();
    EXPECT_EQ(tree(programs / "app"), (std::map<std::string, std::string>{{"lib/", ""}, {"lib/a.py", "a"}, {"init.py", "i"}}));
    expect_nothing_beside(programs);
}

// A stop (a death of the agent) after any step of putting the fresh tree in place: the program
// has its whole old or its whole new directory, but for the moment between two renames, and the
// next step of the program resolves what was left, never losing the old directory.
struct StopHere {};
std::string stop_at;
void stop_after(std::string_view step) {
    if (step == stop_at) throw StopHere{};
}
int no_exchange(const char*, const char*) {
    errno = EINVAL;
    return -1;
}

TEST_F(BundleTest, AStopBetweenTheStepsOfPlacingLeavesAWholeProgram) {
    const std::map<std::string, std::string> old_tree{{"old.py", "old program\n"}};
    const std::map<std::string, std::string> new_tree{{"lib/", ""}, {"lib/a.py", "a"}, {"init.py", "i"}};
    const std::string bundle = testing::build_zip({{"lib/a.py", "a"}, {"init.py", "i"}});
    struct Case {
        std::string fallback;
        PlacementForTesting placement;
        std::string step;
        bool placed;  // the new directory was in place at the stop
        bool bind_mount_made = false;  // the engine restarted the container meanwhile, making its directory
    };
    const PlacementForTesting across{&rename_across_devices, &exchange_across_devices, &stop_after};
    const PlacementForTesting renames{nullptr, &no_exchange, &stop_after};
    const PlacementForTesting across_by_renames{&rename_across_devices, &no_exchange, &stop_after};
    const std::vector<Case> cases = {
        {"copy", across, "copying", false},           {"copy", across, "copied", false},
        {"copy", across, "exchanged", true},          {"two renames", renames, "old set aside", false},
        {"two renames", renames, "new in place", true}, {"copy, two renames", across_by_renames, "copied", false},
        {"copy, two renames", across_by_renames, "old set aside", false},
        {"copy, two renames", across_by_renames, "new in place", true},
        {"two renames", renames, "old set aside", false, true},
    };
    const fs::path programs = root.path() / "programs";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fallback + ", stopped after " + c.step);
        fs::remove_all(program_dir());
        root.write("programs/app/old.py", "old program\n");
        stop_at = c.step;
        testing::LogCapture logs(Level::Trace);
        EXPECT_THROW(manager().with_placement_for_testing(c.placement).extract_bundle(bundle, "app"), StopHere) << logs.text();
        if (c.step != "old set aside") EXPECT_EQ(tree(program_dir()), c.placed ? new_tree : old_tree);
        if (c.bind_mount_made) fs::create_directory(program_dir());
        // The next step of the program, here with a bundle that does not even open.
        EXPECT_FALSE(manager().extract_bundle("not a zip", "app"));
        EXPECT_EQ(tree(program_dir()), c.placed ? new_tree : old_tree);
        expect_nothing_beside(programs);
        expect_no_staging_left();
    }
    stop_at.clear();
}

// Without the exchange, a new directory that cannot take the old one's place puts the old one
// back; where even that fails, the old one stays set aside and the next step puts it back.
int refuse_from_staging(const char* from, const char* to) {
    if (std::string_view(from).find("/log_positions/") != std::string_view::npos) {
        errno = EACCES;
        return -1;
    }
    return ::rename(from, to);
}
int refuse_from_staging_and_back(const char* from, const char* to) {
    if (std::string_view(from).find(".old-") != std::string_view::npos) {
        errno = EIO;
        return -1;
    }
    return refuse_from_staging(from, to);
}

TEST_F(BundleTest, AFailedRenameWithoutTheExchangePutsTheOldDirectoryBack) {
    const std::string bundle = testing::build_zip({{"init.py", "i"}});
    const std::map<std::string, std::string> old_tree{{"old.py", "old program\n"}};
    const std::string dir = program_dir().string();
    {
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(manager().with_placement_for_testing({&refuse_from_staging, &no_exchange}).extract_bundle(bundle, "app"));
        EXPECT_EQ(error_lines(logs), std::vector<std::string>{"Failed to recreate directory '" + dir + "': Permission denied (os error 13)"});
        EXPECT_EQ(tree(program_dir()), old_tree);
    }
    testing::LogCapture logs(Level::Trace);
    EXPECT_FALSE(manager().with_placement_for_testing({&refuse_from_staging_and_back, &no_exchange}).extract_bundle(bundle, "app"));
    const auto errors = error_lines(logs);
    ASSERT_EQ(errors.size(), 1u) << logs.text();
    EXPECT_EQ(errors[0].rfind("Failed to recreate directory '" + dir + "': Permission denied (os error 13); the old directory stays at '", 0), 0u)
        << errors[0];
    EXPECT_FALSE(fs::exists(program_dir()));
    expect_no_staging_left();
    EXPECT_FALSE(manager().extract_bundle("not a zip", "app"));
    EXPECT_TRUE(logs.contains(Level::Warn, "Put back the directory of program app that an interrupted bundle step had set aside"))
        << logs.text();
    EXPECT_EQ(tree(program_dir()), old_tree);
    expect_nothing_beside(root.path() / "programs");
}

class BundleDownloadTest : public BundleTest {
protected:
    void SetUp() override {
        BundleTest::SetUp();
        testing::TestCa::instance().trust_in_process();
    }
    bool download(std::string url, std::string id) {
        return testing::run_async([](ZipManager m, std::string url, std::string id) -> core::Task<bool> {
            co_return co_await m.download_and_extract_zip(std::move(url), std::move(id));
        }(manager(), std::move(url), std::move(id)));
    }
};

TEST_F(BundleDownloadTest, DownloadsOverHttpsAndLogsTheAddressWithoutItsQuery) {
    testing::FakeCloud cloud;
    cloud.on("GET", "/bundles/app.zip", testing::Reply{200, testing::build_zip({{"init.py", "print(1)\n"}}), {}, "application/zip"});
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(download(cloud.base_url() + "/bundles/app.zip?X-Amz-Signature=s3cr3t#frag", "app")) << logs.text();
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"init.py", "print(1)\n"}}));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_EQ(cloud.requests()[0].target, "/bundles/app.zip?X-Amz-Signature=s3cr3t");
    auto messages = logs.messages();
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[0], "About to process bundle file for program app");
    EXPECT_EQ(messages[1], "Bundle downloaded successfully for program app");
}

TEST_F(BundleDownloadTest, FailedDownloadsLeaveTheProgramUntouched) {
    testing::FakeCloud cloud;
    cloud.on("GET", "/bundles/app.zip", testing::Reply{404, "gone"});
    cloud.on("GET", "/to-clear.zip", testing::Reply{302, "", {{"Location", "http://127.0.0.1:1/app.zip?sig=s3cr3t"}}});
    const std::string closed = "https://127.0.0.1:1/bundles/app.zip";
    struct Case {
        std::string url;
        std::string error;  // prefix
    };
    const std::vector<Case> cases = {
        {cloud.base_url() + "/bundles/app.zip?sig=s3cr3t",
         "Failed to download ZIP: " + cloud.base_url() + "/bundles/app.zip returned status 404 Not Found"},
        {closed + "?sig=s3cr3t", "Failed to download ZIP from " + closed + ": "},
        {"file:///etc/passwd?sig=s3cr3t", "Failed to download ZIP from file:///etc/passwd: "},
        // A bundle asked for over TLS never comes in the clear.
        {cloud.base_url() + "/to-clear.zip?sig=s3cr3t", "Failed to download ZIP from " + cloud.base_url() +
                                                           "/to-clear.zip: Redirect from https to http://127.0.0.1:1/app.zip refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(download(c.url, "app"));
        EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
        bool found = false;
        for (const auto& r : logs.records()) {
            if (r.level == Level::Error && r.message.rfind(c.error, 0) == 0) found = true;
        }
        EXPECT_TRUE(found) << logs.text();
        EXPECT_EQ(logs.text().find("s3cr3t"), std::string::npos) << logs.text();
    }
}

// Too large, cut short or redirected: the body's failures are the read line, with the reason.
TEST_F(BundleDownloadTest, BodyTooLargeOrCutShortIsAReadFailureAndARedirectIsFollowed) {
    testing::FakeCloud cloud;
    const std::string zip = testing::build_zip({{"init.py", std::string(3000, 'p')}});
    cloud.on("GET", "/big.zip", testing::Reply{200, zip, {}, "application/zip"});
    testing::Reply cut;
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/zip\r\nContent-Length: 100000\r\n\r\n" + zip.substr(0, 100);
    cloud.on("GET", "/cut.zip", cut);
    cloud.on("GET", "/moved.zip", testing::Reply{302, "", {{"Location", "/big.zip"}}, std::nullopt});
    struct Case {
        std::string path;
        std::string error;  // prefix; none: success
    };
    const std::vector<Case> cases = {
        {"/big.zip", "Failed to read bytes from HTTP response: The response body is larger than 1024 bytes"},
        {"/cut.zip", "Failed to read bytes from HTTP response: "},
    };
    const auto small = manager().with_limits_for_testing({1024, 1u << 20, 0, 100, 0});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(testing::run_async(small.download_and_extract_zip(cloud.base_url() + c.path, "app")));
        const auto errors = error_lines(logs);
        ASSERT_EQ(errors.size(), 1u) << logs.text();
        EXPECT_EQ(errors[0].rfind(c.error, 0), 0u) << errors[0];
        EXPECT_GT(errors[0].size(), std::string("Failed to read bytes from HTTP response: ").size());
        EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"old.py", "old program\n"}}));
    }
    // A redirect is followed; a password in the address never reaches the log.
    const std::string with_password = "https://user:pa55w0rd@" + cloud.base_url().substr(std::string("https://").size());
    testing::LogCapture logs(Level::Trace);
    ASSERT_TRUE(download(with_password + "/moved.zip", "app")) << logs.text();
    EXPECT_EQ(tree(program_dir()), (std::map<std::string, std::string>{{"init.py", std::string(3000, 'p')}}));
    cloud.on("GET", "/moved.zip", testing::Reply{404, ""});
    EXPECT_FALSE(download(with_password + "/moved.zip", "app"));
    EXPECT_TRUE(logs.contains(Level::Error, "Failed to download ZIP: " + cloud.base_url() + "/moved.zip returned status 404 Not Found"))
        << logs.text();
    EXPECT_EQ(logs.text().find("pa55w0rd"), std::string::npos) << logs.text();
}

// The unpacking runs on the blocking thread, not on the runtime's.
std::thread::id renamed_on;
int rename_recording_thread(const char* from, const char* to) {
    renamed_on = std::this_thread::get_id();
    return ::rename(from, to);
}

TEST_F(BundleDownloadTest, TheUnpackingRunsOffTheRuntimesThreads) {
    testing::FakeCloud cloud;
    cloud.on("GET", "/b.zip", testing::Reply{200, testing::build_zip({{"init.py", "x"}}), {}, "application/zip"});
    const auto m = manager().with_placement_for_testing({&rename_recording_thread});
    const auto runtime_thread = testing::run_async(
        [](ZipManager m, std::string url) -> core::Task<std::thread::id> {
            EXPECT_TRUE(co_await m.download_and_extract_zip(std::move(url), "fresh"));
            co_return std::this_thread::get_id();
        }(m, cloud.base_url() + "/b.zip"),
        std::chrono::seconds(30), 1);
    EXPECT_EQ(tree(root.path() / "programs" / "fresh"), (std::map<std::string, std::string>{{"init.py", "x"}}));
    EXPECT_NE(renamed_on, std::thread::id());
    EXPECT_NE(renamed_on, runtime_thread);
}

TEST_F(BundleDownloadTest, UnusableProgramIdsAreRefusedBeforeTheDownload) {
    testing::FakeCloud cloud;
    cloud.on("GET", "/b.zip", testing::Reply{200, testing::build_zip({{"x", "y"}}), {}, "application/zip"});
    for (std::string id : {"..", ".", "", "programs/../../x", "/app"}) {
        testing::LogCapture logs(Level::Trace);
        EXPECT_FALSE(download(cloud.base_url() + "/b.zip", id)) << id;
        EXPECT_EQ(logs.records().back().level, Level::Error) << logs.text();
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_EQ(tree(root.path() / "programs").size(), 4u);  // app/, app/old.py, other/, other/keep.txt
}

}  // namespace
}  // namespace tamberg::parts::deploy
