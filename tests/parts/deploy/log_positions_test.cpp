/*
 * Tests the store of per-program log positions, where each program id maps to one JSON file in a
 * directory that the fixture points into a temporary tree. The cases cover the default written on
 * a first load, directory and file modes, replacement through a renamed temporary and removal of
 * stale temporaries, and file names for ids too long for the file system. They also cover the
 * accepted read forms and their error texts, refusal of ids that are not one path component, the
 * read-modify-write update under concurrency, and the text form of a position.
 */
#include "parts/deploy/log_positions.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::deploy {
namespace {

namespace fs = std::filesystem;
using testing::run_async;

// Returns the permission bits, set-id and sticky bits included, with the file type masked off; st
// starts zeroed, so a failed stat records a failure and yields 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Each test gets its own temporary tree; the store's directory points into it for the test's
// length and is created only by the code under test.
class LogPositionsTest : public ::testing::Test {
protected:
    void SetUp() override { set_log_positions_directory_for_testing(dir()); }
    // Resetting with an empty path keeps later tests from writing into a tree that is removed
    // along with tmp.
    void TearDown() override { set_log_positions_directory_for_testing({}); }
    fs::path dir() const { return tmp.path() / "programs" / "log_positions"; }
    // Reads relative to the temporary root, so this path must match dir().
    std::string file_text(const std::string& id) const { return tmp.read("programs/log_positions/" + id + ".json"); }

    testing::TempDir tmp;
};

// Loading a program that has no file returns the default and also writes it, creating the
// directory with 0750 and the file with 0640.
TEST_F(LogPositionsTest, LoadWithoutFileWritesTheDefaultWithItsModes) {
    auto loaded = run_async(LogPositions::load("prog"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(*loaded, LogPositions{});
    EXPECT_EQ(file_text("prog"), R"({"last_position":{},"refresh_tailing":false})");
    EXPECT_EQ(mode_of(dir()), 0750u);
    EXPECT_EQ(mode_of(dir() / "prog.json"), 0640u);
}

// A directory that already exists keeps its own mode, while a save resets the file from 0600 to
// 0640.
TEST_F(LogPositionsTest, ExistingDirectoryKeepsItsModeAndEverySaveSetsTheFileMode) {
    fs::create_directories(dir());
    ::chmod(dir().c_str(), 0755);
    tmp.write("programs/log_positions/prog.json", R"({"last_position":{},"refresh_tailing":true})");
    ::chmod((dir() / "prog.json").c_str(), 0600);
    LogPositions p;
    ASSERT_TRUE(run_async(p.save("prog")));
    EXPECT_EQ(mode_of(dir()), 0755u);
    EXPECT_EQ(mode_of(dir() / "prog.json"), 0640u);
    // Nothing but the program's file is left behind by the replacement.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"prog.json"});
}

TEST_F(LogPositionsTest, TheFirstSaveRemovesTemporariesLeftByACrashAndNothingElse) {
    fs::create_directories(dir());
    // Left by a crash between creating a temporary and renaming it, in this version's form and
    // in an earlier one's, beside files that are no temporaries.
    for (const char* name : {".positions-a1B2c3", ".prog.json.Zz9Yy8", ".other.json.000000"})
        tmp.write(std::string("programs/log_positions/") + name, "{\"last_pos");
    // The files of programs whose ids look like a temporary's start are no temporaries.
    for (const char* name : {"other.json", ".hidden", "notes.txt", ".x.json.y.json", ".positions-a.json"})
        tmp.write(std::string("programs/log_positions/") + name, "x");
    LogPositions p;
    // The sweep runs on this save. The expected listing holds every file that is no temporary plus
    // prog.json, so none of the three crash leftovers survives and no look-alike is removed.
    ASSERT_TRUE(run_async(p.save("prog")));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".hidden", ".positions-a.json", ".x.json.y.json", "notes.txt", "other.json",
                                               "prog.json"}));
}

TEST_F(LogPositionsTest, AnIdAsLongAsAFileNameAllowsSavesAndLoads) {
    // With ".json" the file name is exactly NAME_MAX long; the temporary's name must not be longer.
    const std::string id(NAME_MAX - 5, 'p');
    LogPositions p;
    p.set_position(id, LogPositionData{"42"});
    auto saved = run_async(p.save(id));
    ASSERT_TRUE(saved) << saved.error().message;
    auto loaded = run_async(LogPositions::load(id));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->last_position.at(id).timestamp, "42");
}

// An id too long for "{id}.json" is saved under its start and its hash; every shorter id keeps
// its file name. Ids that share a long start get files of their own.
TEST_F(LogPositionsTest, AnIdTooLongForItsFileNameIsSavedUnderANameThatFits) {
    const std::string common(300, 'q');
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "\xc3\xa9";  // é: two bytes each
        return s;
    }();
    // Lengths in bytes: 301 and 301 sharing their first 300, NAME_MAX-4, which is one byte over
    // the longest id whose plain name fits, and 400 for the 200 two-byte characters.
    const std::vector<std::string> long_ids{common + "a", common + "b", std::string(NAME_MAX - 4, 'r'), accented};
    for (std::size_t i = 0; i < long_ids.size(); ++i) {
        const auto& id = long_ids[i];
        SCOPED_TRACE(i);
        const auto name = position_file_name(id);
        // The accented id's start loses half a character.
        EXPECT_EQ(name.size(), std::size_t(i == 3 ? NAME_MAX - 1 : NAME_MAX));
        EXPECT_EQ(name.substr(name.size() - 5), ".json");
        LogPositions p;
        p.set_position(id, LogPositionData{std::to_string(i)});
        auto saved = run_async(p.save(id));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_TRUE(fs::exists(dir() / name));
    }
    // The start of the id, cut where no character is split.
    EXPECT_EQ(position_file_name(long_ids[0]).substr(0, 185), common.substr(0, 185));
    // Cutting the 400 accented bytes at 185 would split a character, so 184 bytes are kept and a
    // dot follows, which makes this name one byte shorter than NAME_MAX.
    EXPECT_EQ(position_file_name(long_ids[3]).substr(0, 185), accented.substr(0, 184) + ".");
    // Both ids agree on their first 185 bytes, so only the hashed part keeps their files apart.
    EXPECT_NE(position_file_name(long_ids[0]), position_file_name(long_ids[1]));
    for (std::size_t i = 0; i < long_ids.size(); ++i) {
        auto loaded = run_async(LogPositions::load(long_ids[i]));
        ASSERT_TRUE(loaded) << loaded.error().message;
        // Each file holds only its own id's position, so the long ids did not overwrite each
        // other.
        EXPECT_EQ(*loaded, (LogPositions{{{long_ids[i], LogPositionData{std::to_string(i)}}}, false})) << i;
    }
    // NAME_MAX-5 bytes is the longest plain id that fits; 100 x's plus one é is 102 bytes, and
    // holding a multibyte character alone must not move it to a hashed name.
    for (const std::string id : {std::string("prog"), std::string(NAME_MAX - 5, 'p'), std::string(100, 'x') + "\xc3\xa9"})
        EXPECT_EQ(position_file_name(id), id + ".json");
}

// On save, unknown fields at both levels are dropped, members come out in sorted order and
// refresh_tailing is kept; a file may also hold positions of ids other than its own.
TEST_F(LogPositionsTest, WrittenFormKeepsOtherProgramsAndNegativePositions) {
    tmp.write("programs/log_positions/b.json",
              R"({"refresh_tailing":true,"extra":1,"last_position":{"b":{"timestamp":"5","more":[]}}})");
    auto loaded = run_async(LogPositions::load("b"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    loaded->set_position("a", {"-1000000"});
    ASSERT_TRUE(run_async(loaded->save("b")));
    EXPECT_EQ(file_text("b"),
              R"({"last_position":{"a":{"timestamp":"-1000000"},"b":{"timestamp":"5"}},"refresh_tailing":true})");
    auto again = run_async(LogPositions::load("b"));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *loaded);
}

// Besides the object form, a two-element array of positions and flag loads, with each position
// itself an array holding the timestamp. Every error case names the field or type at fault.
TEST_F(LogPositionsTest, ReadFormRulesAndErrors) {
    struct Case {
        const char* content;
        const char* error;  // nullptr: loads
    };
    const Case cases[] = {
        {R"([{"p":["7"]},true])", nullptr},
        {R"({"last_position":{}})", "missing field `refresh_tailing`"},
        {R"({"refresh_tailing":false})", "missing field `last_position`"},
        {R"({"last_position":{"p":{}},"refresh_tailing":false})", "missing field `timestamp`"},
        {R"({"last_position":{},"refresh_tailing":false,"refresh_tailing":true})", "duplicate field `refresh_tailing`"},
        {R"({"last_position":{"p":{"timestamp":7}},"refresh_tailing":false})",
         "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        tmp.write("programs/log_positions/p.json", c.content);
        auto loaded = run_async(LogPositions::load("p"));
        if (c.error == nullptr) {
            ASSERT_TRUE(loaded) << c.content << ": " << loaded.error().message;
            EXPECT_EQ(loaded->last_position.at("p").timestamp, "7");
            EXPECT_TRUE(loaded->refresh_tailing);
        } else {
            ASSERT_FALSE(loaded) << c.content;
            EXPECT_EQ(loaded.error().message, c.error) << c.content;
            EXPECT_EQ(file_text("p"), c.content) << "a failed load leaves the file as it is";
        }
    }
    tmp.write("programs/log_positions/p.json", R"({"last_position":{},"refresh)");
    EXPECT_FALSE(run_async(LogPositions::load("p")));
}

// Each refused id fails in load, save and update, NUL byte included, and the final check shows
// that no directory was made for any of them.
TEST_F(LogPositionsTest, ProgramIdsThatAreNoPlainComponentTouchNoFile) {
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "/etc/x", "a/b", "../x", std::string("a\0b", 3)}) {
        auto loaded = run_async(LogPositions::load(id));
        EXPECT_FALSE(loaded) << id;
        EXPECT_FALSE(run_async(LogPositions{}.save(id))) << id;
        EXPECT_FALSE(run_async(LogPositions::update(id, [](LogPositions&) { return true; }))) << id;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "programs")) << "no directory was made for a refused id";
}

// When the stored file does not parse, update hands the callback a default value instead of
// failing, and the callback's return decides whether the result is written.
TEST_F(LogPositionsTest, UpdateStartsFromTheDefaultOverABadFileAndCanSaveNothing) {
    tmp.write("programs/log_positions/p.json", "not json");
    auto status = run_async(LogPositions::update("p", [](LogPositions& p) {
        EXPECT_EQ(p, LogPositions{});
        p.refresh_tailing = true;
        return true;
    }));
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ(file_text("p"), R"({"last_position":{},"refresh_tailing":true})");
    ASSERT_TRUE(run_async(LogPositions::update("p", [](LogPositions& p) {
        p.refresh_tailing = false;
        return false;
    })));
    // The second callback returned false, so its change to refresh_tailing never reached the file.
    EXPECT_EQ(file_text("p"), R"({"last_position":{},"refresh_tailing":true})");
}

// Many tasks on four threads change one program's file at once; with the cycles serialised no
// change is lost.
constexpr int writers = 64;

TEST_F(LogPositionsTest, ConcurrentUpdatesOfOneProgramLoseNothing) {
    run_async([]() -> core::Task<void> {
        auto ex = co_await boost::asio::this_coro::executor;
        // Each writer decrements the counter once and only the last one sends, so the outer task
        // wakes only after every update has finished.
        auto remaining = std::make_shared<std::atomic<int>>(writers);
        auto all = std::make_shared<core::Channel<int>>(1);
        // Arguments, not captures: the coroutine outlives the lambda object.
        auto writer = [](int i, std::shared_ptr<std::atomic<int>> remaining,
                         std::shared_ptr<core::Channel<int>> all) -> core::Task<void> {
            std::string id = "shared";
            std::function<bool(LogPositions&)> change = [i](LogPositions& p) {
                // Each writer adds its own key, so a lost update shows as fewer than 64 keys in
                // the final load.
                p.set_position("w" + std::to_string(i), {std::to_string(i)});
                return true;
            };
            auto st = co_await LogPositions::update(std::move(id), std::move(change));
            EXPECT_TRUE(st);
            if (--*remaining == 0) co_await all->send(1);
        };
        for (int i = 0; i < writers; ++i)
            core::spawn_task(ex, "writer " + std::to_string(i), writer(i, remaining, all), core::TaskEnd::Expected);
        (void)co_await all->receive();
    }());
    auto loaded = run_async(LogPositions::load("shared"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->last_position.size(), static_cast<std::size_t>(writers));
}

// Positions are whole microseconds since the epoch, as decimal text: t minus 60 s is 1704164525 s
// and 123456789 ns, which gives 1704164525123456 with the last three nanosecond digits dropped.
TEST(LogPositionTextTest, WholeMicrosecondsSinceTheEpoch) {
    using namespace std::chrono;
    const auto t = system_clock::time_point(seconds(1704164585) + nanoseconds(123456789));
    EXPECT_EQ(position_text(t - seconds(60)), "1704164525123456");
    // Times before the epoch keep their minus sign: -2 s becomes -2000000.
    EXPECT_EQ(position_text(system_clock::time_point(seconds(-2))), "-2000000");
    // 999 ns is less than one microsecond and truncates to 0.
    EXPECT_EQ(position_text(system_clock::time_point(nanoseconds(999))), "0");
}

}  // namespace
}  // namespace tamberg::parts::deploy
