#include "parts/config.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using tamberg::parts::config::AgentConfig;
using tamberg::testing::ScopedChdir;
using tamberg::testing::TempDir;

namespace {

AgentConfig parsed(const std::string& text) {
    auto c = AgentConfig::parse(text);
    if (!c) throw std::runtime_error("config did not parse: " + text);
    return *c;
}

class ConfigFile : public ::testing::Test {
protected:
    TempDir dir;
    ScopedChdir cd{dir.path()};
    void write(const std::string& text) { dir.write("config/default.yml", text); }
    std::string file() { return dir.read("config/default.yml"); }
};

// The fatal paths end the process: run them in a death-test child, logging to standard error.
constexpr const char* fatal_line_7 = "ERROR: Error: VKN-E10007 - The configuration YAML file is malformed or missing\\.";

void expect_fatal(const std::function<void()>& step, const std::string& line) {
    EXPECT_EXIT(
        {
            tamberg::core::log::install({});
            step();
        },
        ::testing::ExitedWithCode(1), line);
}

}  // namespace

TEST(ConfigParse, HttpPortRule) {
    struct Case { std::string yaml; std::uint16_t port; };
    const Case cases[] = {
        {"http_port: 8080", 8080}, {"http_port: 65535", 65535}, {"http_port: 1", 1},
        {"http_port: 0", 8523},    {"http_port: -1", 8523},     {"http_port: 65536", 8523},
        {"http_port: abc", 8523},  {"http_port: [1, 2]", 8523}, {"other: 1", 8523},
        {"http_port: \"9090\"", 9090}, {"http_port: 80.5", 8523}, {"http_port: ~", 8523},
        {"", 8523},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.yaml).get_http_port(), c.port) << c.yaml;
}

// An id or secret written without quotes is the text as written: read as a number it would lose
// its zeros, sign or prefix, and the cloud would refuse the device for ever.
TEST(ConfigParse, PlainScalarsOfTextKeysReadAsWritten) {
    struct Case { std::string written, read; };
    const Case cases[] = {
        {"000417", "000417"}, {"007", "007"},   {"0x1F", "0x1F"}, {"0o17", "0o17"},   {"+42", "+42"},
        {"-0", "-0"},         {"1e3", "1e3"},   {"123", "123"},   {"1.50", "1.50"},   {".inf", ".inf"},
        {"true", "true"},     {"True", "true"}, {"FALSE", "false"},
        {"99999999999999999999", "99999999999999999999"},  // past 64 bits
    };
    for (const auto& c : cases) {
        auto config = parsed("agent_id: " + c.written + "\nagent_secret: " + c.written + "\n");
        EXPECT_EQ(config.get_agent_id(), c.read) << c.written;
        EXPECT_EQ(config.get_agent_secret(), c.read) << c.written;
    }
}

// The scalar types are told apart without a regular expression: a scalar of any length resolves
// in one pass (a backtracking std::regex overflowed the stack on some ten thousand digits).
TEST(ConfigParse, LongPlainScalarsResolveWithoutRecursion) {
    const std::string digits(400000, '7');
    auto config = parsed("agent_id: " + digits + "\nhttp_port: " + digits + "\ndevice_name: 1." + digits + "e-" +
                         digits + "\n");
    EXPECT_EQ(config.get_agent_id(), digits);
    EXPECT_EQ(config.get_http_port(), 8523);  // an integer past 64 bits is no port
    EXPECT_EQ(config.get_device_name(), "1." + digits + "e-" + digits);
    EXPECT_EQ(parsed("http_port: 0x" + std::string(400000, '0') + "50\n").get_http_port(), 80);
}

// Aliases are refused at load, with where the first one stands: a rewrite would write an alias of
// its own node for ever, and nested ones grow tenfold per level.
TEST(ConfigParse, AliasesAreRefused) {
    std::string nested = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
    for (int level = 1; level <= 6; ++level) {
        std::string prev = "*l" + std::to_string(level - 1);
        nested += fmt::format("l{}: &l{} [{}, {}, {}, {}, {}, {}, {}, {}, {}, {}]\n", level, level, prev, prev, prev, prev,
                              prev, prev, prev, prev, prev, prev);
    }
    struct Case { std::string yaml, where; };
    const Case cases[] = {
        {"agent_id: a\nloop: &a [*a]\n", "line 2, column 11"},
        {nested, "line 2, column 10"},
        {"agent_id: &id a\nagent_secret: *id\n", "line 2, column 15"},
        {"base: &b {k: 1}\nother:\n  <<: *b\n", "line 3, column 7"},
    };
    for (const auto& c : cases) {
        auto config = AgentConfig::parse(c.yaml);
        ASSERT_FALSE(config.ok()) << c.yaml;
        EXPECT_EQ(config.error().message, "aliases are not supported (" + c.where + ")") << c.yaml;
    }
    // An anchor nothing refers to is harmless.
    EXPECT_EQ(parsed("agent_id: &id a\n").get_agent_id(), "a");
}

// yaml-cpp reads some UTF-8 text as bytes that are not (a NUL before a letter becomes the byte
// 0x85): such a file is refused, since its values would reach the cloud and no rewrite could write
// them (found by the fuzzer with the file ":\n\0N").
TEST(ConfigParse, ValuesThatAreNotUtf8AsReadAreRefused) {
    for (const std::string& text : {std::string(":\n\0N", 4), std::string("agent_id: x\0N\n", 14),
                                    std::string("extra:\n  - [a, \"b\"]\n  - k: x\0N\n", 30)}) {
        auto config = AgentConfig::parse(text);
        ASSERT_FALSE(config.ok()) << text;
        EXPECT_EQ(config.error().message.rfind("a value is not UTF-8 text as read (line ", 0), 0u) << config.error().message;
    }
    EXPECT_EQ(parsed("agent_id: \"\\x85\"\n").get_agent_id(), "\xc2\x85");  // an escape that reads as UTF-8
}

TEST(ConfigParse, TextKeysAcceptNumbersAndBooleansButNotNullOrCollections) {
    struct Case { std::string yaml; std::optional<std::string> name; };
    const Case cases[] = {
        {"device_name: Line 3", "Line 3"},
        {"device_name: 123", "123"},
        {"device_name: \"123\"", "123"},
        {"device_name: true", "true"},
        {"device_name: 'null'", "null"},
        {"device_name: null", std::nullopt},
        {"device_name: ~", std::nullopt},
        {"device_name:", std::nullopt},
        {"device_name: {a: 1}", std::nullopt},
        {"device_name: [a]", std::nullopt},
        {"device_name: \"\"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.yaml).get_device_name(), c.name) << c.yaml;
    EXPECT_EQ(parsed("agent_id: 123\nagent_secret: s").get_agent_id(), "123");
}

// yaml-cpp's document loop never ends on a document whose first token is ","; the loader must
// answer, and call the text malformed.
TEST(ConfigParse, ADocumentStartingWithACommaIsMalformed) {
    for (std::string text : {",", " ,", "\t,a", "# c\n,", "--- ,", "a: 1\n---\n,", "a: 1\n...\n,",
                             "%YAML 1.2\n---\n,", "\xEF\xBB\xBF,", "--- # c\n ,", "!.,.J", "&x ,"})
        EXPECT_FALSE(AgentConfig::parse(text).ok()) << text;
    // A comma elsewhere is ordinary text.
    EXPECT_EQ(parsed("device_name: a, b\n").get_device_name(), "a, b");
}

TEST(ConfigParse, MalformedTextIsRejected) {
    EXPECT_FALSE(AgentConfig::parse("agent_id: a\n---\nagent_id: b\n").ok());
    EXPECT_FALSE(AgentConfig::parse("agent_id: [unclosed\n").ok());
    EXPECT_TRUE(AgentConfig::parse("").ok());
    EXPECT_TRUE(AgentConfig::parse("- a list at the top\n").ok());  // counts as empty
    EXPECT_EQ(parsed("- a\n").get_device_name(), std::nullopt);
}

TEST_F(ConfigFile, MissingFileIsFatal) {
    expect_fatal([] { (void)AgentConfig::load(); }, fatal_line_7);
}

TEST_F(ConfigFile, MissingIdAndSecretAreFatalWithTheirCodes) {
    write("agent_id:\nagent_secret: s\n");
    expect_fatal([] { (void)AgentConfig::load().get_agent_id(); }, "ERROR: Error: VKN-E10008 - The configuration YAML file is missing the agent ID key\\.");
    write("agent_id: a\n");
    expect_fatal([] { (void)AgentConfig::load().get_agent_secret(); }, "ERROR: Error: VKN-E10009 - The configuration YAML file is missing the Agent secret key\\.");
}

TEST_F(ConfigFile, AnAliasIsFatalAtLoadWithItsReason) {
    write("agent_id: a\nagent_secret: b\nloop: &a [*a]\n");
    expect_fatal([] { (void)AgentConfig::load(); },
                 "ERROR: The configuration file config/default\\.yml cannot be used: aliases are not supported "
                 "\\(line 3, column 11\\)\n.*" + std::string(fatal_line_7));
}

TEST_F(ConfigFile, TwoDocumentsAreFatal) {
    write("agent_id: a\n---\nagent_id: b\n");
    expect_fatal([] { (void)AgentConfig::load(); }, fatal_line_7);
}

TEST_F(ConfigFile, ADirectoryInPlaceOfTheFileIsFatalAtLoad) {
    std::filesystem::create_directories("config/default.yml");
    expect_fatal([] { (void)AgentConfig::load(); }, fatal_line_7);
}

// YAML is UTF-8: other bytes make the file malformed, wherever they stand.
TEST_F(ConfigFile, TextThatIsNotUtf8IsFatalAtLoad) {
    for (std::string bad : {"agent_id: a\xff\nagent_secret: s\n", "agent_id: a\nagent_secret: \"\xc3\"\n",
                            "# \xed\xa0\x80\nagent_id: a\nagent_secret: s\n"}) {
        write(bad);
        expect_fatal([] { (void)AgentConfig::load(); }, fatal_line_7);
    }
    write("agent_id: \xc3\xa9\nagent_secret: s\n");
    EXPECT_EQ(AgentConfig::load().get_agent_id(), "\xc3\xa9");
}

// A link at the file's place is written through: the target gets the new text and the link stays.
TEST_F(ConfigFile, RewriteWritesThroughASymbolicLink) {
    std::filesystem::create_directories("config/real");
    dir.write("config/real/agent.yml", "agent_id: a\nagent_secret: b\n");
    ::chmod("config/real/agent.yml", 0640);
    std::filesystem::create_symlink("real/agent.yml", "config/default.yml");
    AgentConfig::load().set_device_name("through");
    EXPECT_TRUE(std::filesystem::is_symlink("config/default.yml"));
    EXPECT_EQ(std::filesystem::read_symlink("config/default.yml"), "real/agent.yml");
    EXPECT_EQ(AgentConfig::parse(dir.read("config/real/agent.yml"))->get_device_name(), "through");
    struct stat st{};
    ASSERT_EQ(::stat("config/real/agent.yml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside the link or the target.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator("config")) entries += e.path().filename() != "real";
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("config/real"), {}), 1);
}

TEST_F(ConfigFile, SetDeviceNameKeepsEveryOtherValueAndDropsComments) {
    write("# the device\nagent_id: abc\nagent_secret: s3cret\nhttp_port: 9000\nextra:\n  nested:\n    - 1\n    - two\n");
    AgentConfig::load().set_device_name("Line 3");
    std::string text = file();
    EXPECT_EQ(text.find("#"), std::string::npos);
    YAML::Node root = YAML::Load(text);
    ASSERT_TRUE(root.IsMap());
    EXPECT_EQ(root.size(), 5u);
    EXPECT_EQ(root["agent_id"].as<std::string>(), "abc");
    EXPECT_EQ(root["http_port"].Tag(), "?");  // still a plain integer
    EXPECT_EQ(root["http_port"].as<int>(), 9000);
    EXPECT_EQ(root["extra"]["nested"][1].as<std::string>(), "two");
    auto reread = AgentConfig::load();
    EXPECT_EQ(reread.get_device_name(), "Line 3");
    EXPECT_EQ(reread.get_http_port(), 9000);
    EXPECT_EQ(reread.get_agent_secret(), "s3cret");
}

TEST_F(ConfigFile, DeviceNamesAndQuotedValuesReadBackAsText) {
    write("agent_id: \"null\"\nagent_secret: '0123'\n");
    for (std::string name : {"null", "123", "yes", "true", "~", "", "a: b", "- x", "#hash", "multi\nline", "\"q\""}) {
        AgentConfig::load().set_device_name(name);
        auto c = AgentConfig::load();
        EXPECT_EQ(c.get_device_name(), name) << file();
        EXPECT_EQ(c.get_agent_id(), "null");      // a quoted value keeps its quotes
        EXPECT_EQ(c.get_agent_secret(), "0123");  // not read back as the number 123
    }
}

// An implicit key may be 1024 characters long: keys that are long once written (a control
// character is written as an escape of four), and collections as keys, still read back (found by
// the config fuzzer with a key of 339 bytes, most of them \x04).
TEST_F(ConfigFile, RewriteKeepsLongAndCollectionKeys) {
    const std::string control_key(339, '\x04');  // written as it is: 339 bytes
    const std::string plain_key(1000, 'k');
    write("agent_id: a\nagent_secret: b\n" + control_key + ": 1\n" + plain_key + ": 2\n? [x, y]\n: 3\n? {m: n}\n: 4\n");
    const auto before = YAML::Load(file());
    AgentConfig::load().set_device_name("x");
    const auto after = YAML::Load(file());
    EXPECT_EQ(after.size(), before.size() + 1) << file();
    EXPECT_EQ(after[control_key].as<int>(), 1);
    EXPECT_EQ(after[plain_key].as<int>(), 2);
    EXPECT_EQ(AgentConfig::load().get_device_name(), "x");
}

TEST_F(ConfigFile, RewriteKeepsIdsAsWritten) {
    write("agent_id: 000417\nagent_secret: 0x1F\nhttp_port: 9000\n");
    AgentConfig::load().set_device_name("x");
    auto reread = AgentConfig::load();
    EXPECT_EQ(reread.get_agent_id(), "000417") << file();
    EXPECT_EQ(reread.get_agent_secret(), "0x1F") << file();
    EXPECT_EQ(reread.get_http_port(), 9000);
}

// A crash between making the temporary file and renaming it leaves the file beside the
// configuration, with the secret in it: the next rewrite removes it, and nothing else.
TEST_F(ConfigFile, RewriteRemovesTemporaryFilesACrashLeftBehind) {
    write("agent_id: a\nagent_secret: b\n");
    const std::vector<std::string> stale{".default.yml.Ab12Cd", ".default.yml.000000"};
    const std::vector<std::string> kept{".default.yml.keep", ".default.yml.Ab12C_", ".default.yml.Ab12Cde", "other.yml",
                                        ".other.yml.Ab12Cd"};
    for (const auto& name : stale) dir.write("config/" + name, "agent_secret: old\n");
    for (const auto& name : kept) dir.write("config/" + name, "kept\n");
    std::filesystem::create_directories("config/.default.yml.Dir123");  // not a file: left alone
    AgentConfig::load().set_device_name("x");
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists("config/" + name)) << name;
    for (const auto& name : kept) EXPECT_EQ(dir.read("config/" + name), "kept\n") << name;
    EXPECT_TRUE(std::filesystem::is_directory("config/.default.yml.Dir123"));
    EXPECT_EQ(AgentConfig::load().get_device_name(), "x");
}

// A configuration file mounted into place (as containers and appliances do) cannot be replaced
// by a rename, and a read-only folder takes no temporary file: the rewrite writes the file in
// place. Each case runs in a forked child with a private mount namespace; the child rewrites
// many times while a reader loads the configuration, which must never find it empty.
class MountedConfigFile : public ConfigFile {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs the right to make a mount namespace";
        dir.write("mounted.yml", "agent_id: 000417\nagent_secret: s3cret\nextra: {k: 1}\n");
        ::chmod((dir.path() / "mounted.yml").c_str(), 0640);
        write("underneath: 1\n");
    }

    // In the child: mounts, then rewrites while a reader loads; the exit status says what failed.
    static void rewrite_in_namespace(const std::filesystem::path& mounted, bool read_only_folder) {
        if (::unshare(CLONE_NEWNS) != 0) ::_exit(10);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
        if (read_only_folder) {
            if (::mount("config", "config", nullptr, MS_BIND, nullptr) != 0) ::_exit(12);
            if (::mount(nullptr, "config", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) ::_exit(13);
            if (::open("config/.probe", O_WRONLY | O_CREAT, 0600) >= 0) ::_exit(14);
        }
        if (::mount(mounted.c_str(), "config/default.yml", nullptr, MS_BIND, nullptr) != 0) ::_exit(15);
        tamberg::core::log::install({});
        std::atomic<bool> stop = false;
        std::atomic<int> reads = 0;
        std::thread reader([&] {
            while (!stop) {
                (void)AgentConfig::load().get_agent_id();  // fatal, and so exit 1, on an empty file
                ++reads;
            }
        });
        for (int i = 0; i < 50; ++i) AgentConfig::load().set_device_name("mounted " + std::to_string(i));
        stop = true;
        reader.join();
        if (reads == 0) ::_exit(16);
        auto reread = AgentConfig::load();
        if (reread.get_device_name() != "mounted 49" || reread.get_agent_id() != "000417") ::_exit(17);
        ::_exit(0);
    }

    void expect_written_through_the_mount() {
        auto written = AgentConfig::parse(dir.read("mounted.yml"));
        ASSERT_TRUE(written.ok()) << dir.read("mounted.yml");
        EXPECT_EQ(written->get_device_name(), "mounted 49");
        EXPECT_EQ(written->get_agent_id(), "000417");
        EXPECT_NE(dir.read("mounted.yml").find("k: 1"), std::string::npos);
        struct stat st{};
        ASSERT_EQ(::stat((dir.path() / "mounted.yml").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        // The file under the mount is untouched, and no temporary file is left beside it.
        EXPECT_EQ(file(), "underneath: 1\n");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator("config"), {}), 1);
    }
};

TEST_F(MountedConfigFile, AFileMountedIntoPlaceIsWrittenInPlace) {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must share this test's folder
    const auto mounted = dir.path() / "mounted.yml";
    EXPECT_EXIT(rewrite_in_namespace(mounted, false), ::testing::ExitedWithCode(0), "");
    expect_written_through_the_mount();
}

TEST_F(MountedConfigFile, AFolderThatTakesNoNewFileIsWrittenInPlace) {
    GTEST_FLAG_SET(death_test_style, "fast");
    const auto mounted = dir.path() / "mounted.yml";
    EXPECT_EXIT(rewrite_in_namespace(mounted, true), ::testing::ExitedWithCode(0), "");
    expect_written_through_the_mount();
}

TEST_F(ConfigFile, RewriteUsesTheLoadedSnapshot) {
    write("agent_id: a\nagent_secret: b\n");
    auto snapshot = AgentConfig::load();
    write("agent_id: a\nagent_secret: b\nadded_by_hand: 1\n");
    snapshot.set_device_name("x");
    EXPECT_EQ(file().find("added_by_hand"), std::string::npos);
}

TEST_F(ConfigFile, RewriteKeepsPermissionBitsAndCreatesPrivateFiles) {
    write("agent_id: a\nagent_secret: b\n");
    ::chmod("config/default.yml", 0640);
    AgentConfig::load().set_device_name("x");
    struct stat st{};
    ASSERT_EQ(::stat("config/default.yml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // A snapshot whose file has gone: the new file is private.
    auto snapshot = AgentConfig::load();
    std::filesystem::remove("config/default.yml");
    snapshot.set_device_name("y");
    ASSERT_EQ(::stat("config/default.yml", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigFile, ReadersNeverSeeAPartialFileWhileItIsRewritten) {
    std::string big(20000, 'x');
    write("agent_id: a\nagent_secret: b\npadding: " + big + "\n");
    std::atomic<bool> stop = false;
    std::atomic<int> bad = 0, reads = 0;
    std::thread reader([&] {
        while (!stop) {
            std::ifstream in("config/default.yml");
            std::stringstream s;
            s << in.rdbuf();
            auto c = AgentConfig::parse(s.str());
            if (!in || !c || c->get_device_name() == std::nullopt && s.str().find("device_name") != std::string::npos)
                ++bad;
            else
                (void)c->get_agent_id();  // fatal (and so a failed test) if ever missing
            ++reads;
        }
    });
    for (int i = 0; i < 200; ++i) AgentConfig::load().set_device_name("name " + std::to_string(i));
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
}
