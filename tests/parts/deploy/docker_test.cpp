// DockerManager against the fake engine: the decisions the list entries drive. The real engine's
// behaviour is in docker_real_engine_test.cpp.
#include "parts/deploy/docker.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "parts/deploy/log_positions.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::deploy {
namespace {

using testing::block_on;
using testing::FakeEngine;
using testing::FakeEngineAnswer;
using Level = core::log::Level;

// Bundles a fake engine, a flag starting true and a DockerManager on the fake's socket. The
// declaration order matters because the manager is built from the engine's socket path and the
// flag, so both must exist first. The constructor routes the container listing to the given JSON
// body.
struct Fixture {
    FakeEngine engine;
    cc::SharedLogsUpToDate flag = core::make_guarded(true);
    DockerManager manager{net::docker::DockerClient::at_socket(engine.socket_path()), flag};

    explicit Fixture(std::string list) {
        engine.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, std::move(list)));
    }
    bool flag_value() { return block_on(flag->get()); }
    // Renders each request the engine saw as its method and target, in arrival order, for exact
    // comparisons.
    std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& r : engine.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }
};

TEST(DockerManagerList, NamesStatesAndEntriesWithoutThem) {
    // Only three keys remain from this listing. An entry's first name is its key, so "/b" is no
    // key, and the second "/a" entry does not replace the first. Entries with empty, absent or
    // null Names are dropped, and every leading slash comes off "///deep". A missing State reads
    // as empty and a missing Created as none, while -5 is kept.
    Fixture f(R"([
        {"Names":["/a","/b"],"State":"running","Created":1700000000},
        {"Names":["///deep"],"State":"exited"},
        {"Names":["/a"],"State":"exited","Created":1},
        {"Names":[],"State":"running"},
        {"State":"running"},
        {"Names":null,"State":"running"},
        {"Names":["/nostate"],"Created":-5}])");
    auto list = block_on(f.manager.list_containers());
    ASSERT_TRUE(list) << list.error().chain();
    const std::map<std::string, ProgramStatus> expected{
        {"a", {1700000000, "a", "running"}},
        {"deep", {std::nullopt, "deep", "exited"}},
        {"nostate", {-5, "nostate", ""}},
    };
    EXPECT_EQ(*list, expected);
    // The single listing asks for all containers, stopped ones included.
    EXPECT_EQ(f.requests(), std::vector<std::string>{"GET /v1.43/containers/json?all=true"});

    // find_container_by_name looks at every name of an entry, so the second name "b" finds the
    // first entry with its Created value.
    auto by_alias = block_on(f.manager.find_container_by_name("b"));
    ASSERT_TRUE(by_alias);
    ASSERT_TRUE(*by_alias);
    EXPECT_EQ((*by_alias)->created, 1700000000);
    // Names match exactly with one "/": "///deep" is not "/deep".
    auto deep = block_on(f.manager.find_container_by_name("deep"));
    ASSERT_TRUE(deep);
    EXPECT_FALSE(*deep);
    auto none = block_on(f.manager.find_container_by_name("nobody"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// A 500 from the engine comes back as the error of both list_containers and
// find_container_by_name, with the status code kept.
TEST(DockerManagerList, AFailedListIsTheEngineError) {
    FakeEngine engine;
    engine.route("GET", "/v1.43/containers/json", FakeEngineAnswer::error(500, "boom"));
    DockerManager manager(net::docker::DockerClient::at_socket(engine.socket_path()), core::make_guarded(true));
    auto list = block_on(manager.list_containers());
    ASSERT_FALSE(list);
    EXPECT_EQ(net::docker::display(list.error()), "Docker responded with status code 500: boom");
    // The request it came from travels along for debugging, outside the printed text.
    EXPECT_EQ(list.error().chain(), "GET /v1.43/containers/json?all=true: Server 500: boom");
    auto found = block_on(manager.find_container_by_name("x"));
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().status(), 500);
}

// One listed state, written as JSON text, and the outcomes expected from start_container and from
// stop_container when the container is in it.
struct LifecycleCase {
    const char* state;  // the entry's State member as JSON text, "" for none
    ContainerLifecycleOutcome start;
    ContainerLifecycleOutcome stop;
};

class DockerManagerLifecycle : public ::testing::Test {
protected:
    void SetUp() override { set_log_positions_directory_for_testing(tmp.path() / "log_positions"); }
    void TearDown() override { set_log_positions_directory_for_testing({}); }
    testing::TempDir tmp;
};

TEST_F(DockerManagerLifecycle, StartAndStopFollowTheListedState) {
    using O = ContainerLifecycleOutcome;
    // Only the exact lowercase "running" counts as running for a start, and only "exited",
    // "created" and "dead" count as stopped for a stop. Every other state, including a missing one
    // and a capitalised "Running", sends the request in both directions.
    const LifecycleCase cases[] = {
        {R"("running")", O::AlreadyRunning, O::Stopped}, {R"("exited")", O::Started, O::AlreadyStopped},
        {R"("created")", O::Started, O::AlreadyStopped}, {R"("dead")", O::Started, O::AlreadyStopped},
        {R"("paused")", O::Started, O::Stopped},          {R"("restarting")", O::Started, O::Stopped},
        {"", O::Started, O::Stopped},                     {R"("Running")", O::Started, O::Stopped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // An unrelated "/other" comes first, so the lookup must pick by name, and an empty state
        // text leaves the State member out. For "dead" the body is
        // [{"Names":["/other"],"State":"exited"},{"Names":["/p"],"State":"dead"}].
        const std::string entry = std::string(R"([{"Names":["/other"],"State":"exited"},{"Names":["/p"])") +
                                  (*c.state ? std::string(R"(,"State":)") + c.state : "") + "}]";
        for (bool starting : {true, false}) {
            // A fresh fixture and an emptied position directory for each direction keep requests,
            // the flag and the stored file from carrying over between start and stop.
            Fixture f(entry);
            // One route answers 204 to the start post and the stop post alike.
            f.engine.route("POST", "/v1.43/containers/p/", FakeEngineAnswer::empty(204));
            std::filesystem::remove_all(tmp.path() / "log_positions");
            testing::LogCapture logs;
            const auto before = std::chrono::system_clock::now();
            auto outcome = block_on(starting ? f.manager.start_container("p") : f.manager.stop_container("p"));
            ASSERT_TRUE(outcome) << outcome.error().chain();
            const auto expected = starting ? c.start : c.stop;
            EXPECT_EQ(to_string(*outcome), to_string(expected)) << (starting ? "start" : "stop");
            // A request goes out only for Started and Stopped. The no-op outcomes end after the
            // listing, hence 2 or 1 expected requests.
            const bool sent = expected == O::Started || expected == O::Stopped;
            auto requests = f.requests();
            EXPECT_EQ(requests.size(), sent ? 2u : 1u);
            if (sent) EXPECT_EQ(requests.back(), starting ? "POST /v1.43/containers/p/start" : "POST /v1.43/containers/p/stop");
            EXPECT_EQ(f.flag_value(), !sent) << "the flag is cleared exactly when a request is sent";
            // Only a successful start writes p.json into the position directory.
            const bool stored = std::filesystem::exists(tmp.path() / "log_positions" / "p.json");
            EXPECT_EQ(stored, expected == O::Started);
            if (expected == O::Started) {
                auto positions = block_on(LogPositions::load("p"));
                ASSERT_TRUE(positions);
                const auto at = std::stoll(positions->last_position.at("p").timestamp);
                // The stored position must fall between the time taken before the call and now,
                // compared as integers.
                EXPECT_GE(at, std::stoll(position_text(before)));
                EXPECT_LE(at, std::stoll(position_text(std::chrono::system_clock::now())));
                EXPECT_TRUE(logs.contains(Level::Info, "Container with name p exists, starting."));
                EXPECT_TRUE(logs.contains(Level::Info, "Successfully started container p."));
            }
            if (expected == O::AlreadyRunning)
                EXPECT_EQ(logs.messages(), std::vector<std::string>{"Container with name p is already running."});
            if (expected == O::AlreadyStopped)
                EXPECT_EQ(logs.messages(), std::vector<std::string>{"Container with name p is already stopped."});
            if (expected == O::Stopped)
                EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Container with name p exists, stopping.",
                                                                     "Successfully stopped container p."}));
        }
    }
}

// An unknown name gives NotFound in both directions, with no request and no flag change. An engine
// failure comes back as an error, yet the flag is still cleared and no position is stored.
TEST_F(DockerManagerLifecycle, NotFoundAndEngineFailures) {
    Fixture f(R"([{"Names":["/p"],"State":"exited"},{"Names":["/q"],"State":"running"}])");
    // The 500 route covers every container post, so both p's start and q's stop fail.
    f.engine.route("POST", "/v1.43/containers/", FakeEngineAnswer::error(500, "no luck"));
    testing::LogCapture logs;
    for (bool starting : {true, false}) {
        auto missing = block_on(starting ? f.manager.start_container("x") : f.manager.stop_container("x"));
        ASSERT_TRUE(missing);
        EXPECT_EQ(*missing, ContainerLifecycleOutcome::NotFound);
    }
    EXPECT_TRUE(f.flag_value());
    EXPECT_EQ(logs.count("No container with name x found."), 2u);

    auto start = block_on(f.manager.start_container("p"));
    ASSERT_FALSE(start);
    EXPECT_FALSE(f.flag_value()) << "a failed start still restarts the tailing";
    EXPECT_TRUE(logs.contains(Level::Error, "Failed to start container p: Docker responded with status code 500: no luck"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "log_positions" / "p.json"));
    // Set back to true so that the stop's clearing is seen on its own.
    block_on(f.flag->set(true));
    auto stop = block_on(f.manager.stop_container("q"));
    ASSERT_FALSE(stop);
    EXPECT_FALSE(f.flag_value());
    EXPECT_TRUE(logs.contains(Level::Error, "Failed to stop container q: Docker responded with status code 500: no luck"));
}

// The engine answers 304 when the container got there by itself between the list and the request:
// the outcome of a container already in that state, and a start keeps the position it had.
TEST_F(DockerManagerLifecycle, NotModifiedIsAlreadyRunningOrAlreadyStopped) {
    Fixture f(R"([{"Names":["/p"],"State":"exited"},{"Names":["/q"],"State":"running"}])");
    // Built by hand because only the status matters: 304 with the remaining fields left at their
    // defaults.
    FakeEngineAnswer not_modified;
    not_modified.status = 304;
    f.engine.route("POST", "/v1.43/containers/", not_modified);
    // A position stored beforehand lets the test show that a 304 start leaves it unchanged instead
    // of writing the current time.
    block_on(LogPositions::update("p", [](LogPositions& positions) {
        positions.set_position("p", LogPositionData{"1700000000000000"});
        return true;
    }));
    testing::LogCapture logs;
    auto started = block_on(f.manager.start_container("p"));
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(*started, ContainerLifecycleOutcome::AlreadyRunning);
    auto positions = block_on(LogPositions::load("p"));
    ASSERT_TRUE(positions);
    EXPECT_EQ(positions->last_position.at("p").timestamp, "1700000000000000");
    auto stopped = block_on(f.manager.stop_container("q"));
    ASSERT_TRUE(stopped) << stopped.error().chain();
    EXPECT_EQ(*stopped, ContainerLifecycleOutcome::AlreadyStopped);
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Container with name p exists, starting.",
                                                         "Container with name p is already running.",
                                                         "Container with name q exists, stopping.",
                                                         "Container with name q is already stopped."}));
    // The 304 answered a stop request that was really sent; only the outcome reads as
    // AlreadyStopped.
    EXPECT_EQ(f.requests().back(), "POST /v1.43/containers/q/stop");
}

// The engine holds its answer to a start: meanwhile the cleared flag is neither announced nor
// readable, so whoever acts on it (the logs supervisor restarting the tailers) goes on only once
// the container runs and its start position is stored, and then finds that position.
TEST_F(DockerManagerLifecycle, WhoeverActsOnAStartsClearingFindsItsPositionStored) {
    Fixture f(R"([{"Names":["/p"],"State":"exited"}])");
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::atomic<bool> asked{false};
    // The handler marks that it was reached, then blocks until the promise is set or 20 seconds
    // pass, holding the start at the engine while the test looks at the flag.
    f.engine.route("POST", "/v1.43/containers/p/start", [&asked, answered](const testing::EngineRequestRecord&) {
        asked = true;
        answered.wait_for(std::chrono::seconds(20));
        return FakeEngineAnswer::empty(204);
    });
    // Subscribed before the start so that any announcement of the clearing is caught.
    auto changes = f.flag->changes();
    std::optional<core::Result<ContainerLifecycleOutcome>> started;
    // The start runs on its own thread because it blocks at the engine; started is read only after
    // that thread is joined.
    std::thread starter([&] { started.emplace(block_on(f.manager.start_container("p"))); });
    // A reader of the flag, and the position it finds stored once it has the value.
    std::atomic<bool> read{false};
    std::optional<bool> flag_read;
    std::optional<std::string> position_read;
    // The reader takes the flag's value first and then loads p's position, so the position it sees
    // is whatever was stored by the time the flag became readable.
    auto reader_task = [&]() -> core::Task<void> {
        flag_read = co_await f.flag->get();
        auto positions = co_await LogPositions::load("p");
        if (positions && positions->last_position.contains("p")) position_read = positions->last_position.at("p").timestamp;
        read = true;
    };
    std::optional<std::thread> reader;
    {
        // Whichever check fails, the engine answers and both threads are joined.
        struct Join {
            std::promise<void>& answer;
            std::thread& starter;
            std::optional<std::thread>& reader;
            // The engine is released before the joins; joining first would wait forever on the
            // blocked start.
            ~Join() {
                answer.set_value();
                starter.join();
                if (reader) reader->join();
            }
        } join{answer, starter, reader};
        // The handler has been entered, so the start is now in flight at the engine.
        ASSERT_TRUE(testing::wait_until([&] { return asked.load(); })) << "the start never reached the engine";
        EXPECT_FALSE(changes.try_select()) << "the clearing was announced while the start was at the engine";
        reader.emplace([&] { block_on(reader_task()); });
        // Waits until the reader has either finished or is queued on the flag; waiting() equal to
        // 1 means it sits blocked in get, which is the expected case.
        ASSERT_TRUE(testing::wait_until([&] { return read || f.flag->waiting() == 1; }));
        EXPECT_FALSE(read) << "the flag was read while the start was at the engine";
    }
    // After the joins, the start returned Started, the clearing was announced, the reader saw
    // false, and the position it loaded equals the one stored.
    ASSERT_TRUE(started);
    ASSERT_TRUE(*started) << started->error().chain();
    EXPECT_EQ(**started, ContainerLifecycleOutcome::Started);
    EXPECT_TRUE(changes.try_select());
    ASSERT_TRUE(read);
    EXPECT_EQ(flag_read, false);
    auto stored = block_on(LogPositions::load("p"));
    ASSERT_TRUE(stored && stored->last_position.contains("p"));
    EXPECT_EQ(position_read, stored->last_position.at("p").timestamp) << "the flag was seen before the position was stored";
}

TEST_F(DockerManagerLifecycle, AFailedPositionSaveNeverFailsTheStart) {
    Fixture f(R"([{"Names":["/p"],"State":"exited"}])");
    f.engine.route("POST", "/v1.43/containers/p/start", FakeEngineAnswer::empty(204));
    // A plain file where the directory should be: the save cannot succeed.
    tmp.write("log_positions", "x");
    testing::LogCapture logs;
    auto started = block_on(f.manager.start_container("p"));
    ASSERT_TRUE(started) << started.error().chain();
    EXPECT_EQ(*started, ContainerLifecycleOutcome::Started);
    // The save error is logged at debug level, while the start still returns Started with its
    // success line.
    bool logged = false;
    for (const auto& r : logs.records())
        logged |= r.level == Level::Debug && r.message.starts_with("Error saving log positions for program p: ");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(logs.contains(Level::Info, "Successfully started container p."));
}

// When the name is not listed, removal succeeds after the listing alone, with no pause, no flag
// change and no delete request.
TEST(DockerManagerRemove, AMissingContainerReturnsAtOnce) {
    Fixture f(R"([{"Names":["/other"],"State":"running"}])");
    testing::LogCapture logs;
    const auto t0 = std::chrono::steady_clock::now();
    auto removed = block_on(f.manager.remove_container("p"));
    EXPECT_TRUE(removed);
    // The removal's pause alone is 8 s; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Attempting to remove container p.", "No container with name p found."}));
    EXPECT_TRUE(f.flag_value());
    EXPECT_EQ(f.requests().size(), 1u);
}

// The pause before a removal runs on the process's clock: with a manual one the test sees the
// flag cleared first, then nothing sent until 8 seconds have passed.
TEST(DockerManagerRemove, ClearsTheFlagThenPausesEightSecondsBeforeTheRemoval) {
    // The manual clock must outlive the fixture and the remover thread; Join below advances it
    // until the remover finishes.
    testing::ScopedManualClock clock;
    Fixture f(R"([{"Names":["/p"],"State":"running"}])");
    f.engine.route("DELETE", "/v1.43/containers/p", FakeEngineAnswer::empty(204));
    testing::LogCapture logs;
    std::optional<core::Result<void>> removed;
    std::atomic<bool> over{false};
    // The removal runs on a thread because its pause ends only when the test advances the clock.
    std::thread remover([&] {
        removed.emplace(block_on(f.manager.remove_container("p")));
        over = true;
    });
    // Whichever check fails, the remover is let through its pause and joined before the clock goes.
    struct Join {
        std::thread& thread;
        testing::ScopedManualClock& clock;
        std::atomic<bool>& over;
        // Advancing an hour at a time in a loop releases the pause even if a check failed early,
        // so the thread can be joined before the clock is destroyed.
        ~Join() {
            (void)testing::wait_until([&] {
                clock->advance(std::chrono::hours(1));
                return over.load();
            });
            if (thread.joinable()) thread.join();
        }
    } join{remover, clock, over};
    // pending() equal to 1 means the remover is parked in the clock's sleep.
    ASSERT_TRUE(testing::wait_until([&] { return clock->pending() == 1; })) << "the removal never paused";
    EXPECT_FALSE(f.flag_value()) << "the flag is cleared before the pause";
    EXPECT_EQ(logs.messages().back(), "Mandatory sleep of 8 seconds");
    // advance returns how many sleepers it woke: 7999 ms wakes none, and the next millisecond
    // reaches 8000 and wakes the one.
    EXPECT_EQ(clock->advance(std::chrono::milliseconds(7999)), 0u) << "the pause ended before the 8 seconds were up";
    EXPECT_EQ(f.requests().size(), 1u) << "nothing but the list before the 8 seconds are up";
    EXPECT_EQ(clock->advance(std::chrono::milliseconds(1)), 1u);
    remover.join();
    ASSERT_TRUE(removed && *removed) << removed->error().chain();
    // The delete query asks for no volume removal, forced removal of the running container, and no
    // link removal.
    EXPECT_EQ(f.requests().back(), "DELETE /v1.43/containers/p?v=false&force=true&link=false");
    EXPECT_EQ(logs.messages().back(), "Successfully removed container p.");
}

// Pulls: every way the engine can refuse is an error with its own line; no credential in any.
TEST(DockerManagerPull, OutcomesAndTheirLines) {
    // Each case is one engine reply to the image-create post. A 200 stream fails on an errorDetail
    // or error line, and errorDetail's message is taken over error. A non-200 status fails with
    // text that carries the code and the body.
    struct Case {
        FakeEngineAnswer answer;
        bool ok;
        std::string line;
    };
    const Case cases[] = {
        {FakeEngineAnswer::json(200, "{\"status\":\"Pulling\"}\n{\"status\":\"Done\"}\n"), true,
         "Successfully pulled image: reg.local/app:1"},
        {FakeEngineAnswer::json(200, "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"unauthorized: no\"},\"error\":\"other\"}\n"),
         false, "Failed to pull image: reg.local/app:1. unauthorized: no"},
        {FakeEngineAnswer::json(200, "{\"error\":\"denied\"}\n"), false, "Failed to pull image: reg.local/app:1. denied"},
        // A byte that is not UTF-8 is replaced, and the failure still counts.
        {FakeEngineAnswer::json(200, "{\"status\":\"a\"}\r\n{\"errorDetail\":{\"message\":\"bad \xff byte\"}}\r\n"), false,
         "Failed to pull image: reg.local/app:1. bad \xef\xbf\xbd byte"},
        {FakeEngineAnswer::error(404, "manifest unknown"), false,
         "Failed to pull image: reg.local/app:1. Server responded with status code 404: manifest unknown"},
    };
    // A fresh engine and manager per case, so each case sees exactly one request.
    for (const auto& c : cases) {
        FakeEngine engine;
        engine.route("POST", "/v1.43/images/create", c.answer);
        DockerManager manager(net::docker::DockerClient::at_socket(engine.socket_path()), core::make_guarded(true));
        testing::LogCapture logs;
        // The registry host and image join as reg.local/app:1, which the request target carries
        // URL-encoded in fromImage.
        auto pulled = block_on(manager.pull_image("reg.local/", "app:1", "user", "s3cret-pass"));
        EXPECT_EQ(pulled.ok(), c.ok) << c.line;
        EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Attempting to pull image: reg.local/app:1", c.line}));
        EXPECT_EQ(logs.text().find("s3cret-pass"), std::string::npos);
        ASSERT_EQ(engine.requests().size(), 1u);
        const auto request = engine.requests().at(0);
        EXPECT_EQ(request.target, "/v1.43/images/create?fromImage=reg.local%2Fapp%3A1");
        // The auth header must equal the encoding of exactly these credentials, with the registry
        // host, trailing slash included, as the server address.
        net::docker::RegistryCredentials expected;
        expected.username = "user";
        expected.password = "s3cret-pass";
        expected.serveraddress = "reg.local/";
        EXPECT_EQ(request.header("X-Registry-Auth"), net::docker::registry_auth_header_value(expected));
    }
    // The anonymous pull sends no credentials; an engine that is not there is an unexpected error.
    FakeEngine engine;
    engine.route("POST", "/v1.43/images/create", FakeEngineAnswer::json(200, "{}\n"));
    DockerManager manager(net::docker::DockerClient::at_socket(engine.socket_path()), core::make_guarded(true));
    ASSERT_TRUE(block_on(manager.pull_image_reference_with_docker_client("img:2")));
    EXPECT_FALSE(engine.requests().at(0).header("X-Registry-Auth"));
    // With the engine stopped, the pull fails in the client itself and is logged as unexpected
    // rather than as a refused pull.
    engine.stop();
    testing::LogCapture logs;
    EXPECT_FALSE(block_on(manager.pull_image_reference_with_docker_client("img:2")));
    ASSERT_EQ(logs.messages().size(), 2u);
    EXPECT_TRUE(logs.messages()[1].starts_with("Unexpected error while pulling image img:2: DockerClientError {"))
        << logs.messages()[1];
}

}  // namespace
}  // namespace tamberg::parts::deploy
