// The start, stop and remove commands through the dispatcher: against the fake engine for every
// line they log, and against the real engine for what they do to a container.
#include <gtest/gtest.h>

#include "parts/cc/dispatch.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/engine_container.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeEngineAnswer;
using Level = core::log::Level;
using Lines = std::vector<std::pair<Level, std::string>>;

// Targets used to filter the captured records: the command handler's own lines, and the Docker
// layer's lines, which only the real-engine test also accepts.
const char* const cc = "tamberg::parts::cc::program_control";
const char* const docker = "tamberg::parts::deploy::docker";

// One raw dispatcher message, and the exact ordered (level, message) pairs the handler must log
// for it; an empty list means the handler logs nothing under its own target.
struct Case {
    const char* payload;
    Lines lines;  // the handler's own lines (target program_control), in order
};

// The fake engine's listing makes "up" running and "down" and "bad" exited; any other id, such as
// "none", is missing from it, which gives the "container not found" lines.
TEST(ProgramCommands, ReadTheIdAndLogEveryOutcome) {
    testing::TempDir tmp;
    // Positions are read and written under a fresh temporary directory for this test; the last
    // line of the test sets the directory back to empty.
    deploy::set_log_positions_directory_for_testing(tmp.path());
    FakeEngine engine;
    // For the test's scope the engine client is pointed at the fake engine's unix socket through
    // DOCKER_HOST.
    testing::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket_path());
    engine.route("GET", "/v1.43/containers/json",
                 FakeEngineAnswer::json(200, R"([{"Names":["/up"],"State":"running"},{"Names":["/down"],"State":"exited"},
                                                 {"Names":["/bad"],"State":"exited"}])"));
    // Any POST under /containers/ answers 204, except paths under containers/bad/, which answer
    // 500, so the start of "bad" fails with the engine's status and text in its error line.
    engine.route("POST", "/v1.43/containers/", FakeEngineAnswer::empty(204));
    engine.route("POST", "/v1.43/containers/bad/", FakeEngineAnswer::error(500, "cannot"));
    // The id is read from an object (extra keys ignored) or from a one-element array; an empty
    // array, a numeric id, a missing data field, a two-element array or a bare string fail to
    // deserialize. Removing a missing program logs nothing under this target.
    const Case cases[] = {
        {R"({"type":"request:start-program","data":{"programId":"down","x":1}})",
         {{Level::Info, "Attempting to start program 'down'."}, {Level::Info, "Started program 'down'."}}},
        {R"({"type":"request:start-program","data":["up"]})",
         {{Level::Info, "Attempting to start program 'up'."}, {Level::Info, "Program 'up' is already running."}}},
        {R"({"type":"request:start-program","data":{"programId":"none"}})",
         {{Level::Info, "Attempting to start program 'none'."},
          {Level::Error, "Cannot start program 'none': container not found."}}},
        {R"({"type":"request:start-program","data":{"programId":"bad"}})",
         {{Level::Info, "Attempting to start program 'bad'."},
          {Level::Error, "Failed to start program 'bad': Docker responded with status code 500: cannot"}}},
        {R"({"type":"request:start-program","data":[]})",
         {{Level::Error, "Got an advisory to start a program but could not deserialize the request."}}},
        {R"({"type":"request:start-program","data":{"programId":5}})",
         {{Level::Error, "Got an advisory to start a program but could not deserialize the request."}}},
        {R"({"type":"request:start-program"})",
         {{Level::Error, "Got an advisory to start a program but could not deserialize the request."}}},
        {R"({"type":"request:stop-program","data":{"programId":"up"}})",
         {{Level::Info, "Attempting to stop program 'up'."}, {Level::Info, "Stopped program 'up'."}}},
        {R"({"type":"request:stop-program","data":{"programId":"down"}})",
         {{Level::Info, "Attempting to stop program 'down'."}, {Level::Info, "Program 'down' is already stopped."}}},
        {R"({"type":"request:stop-program","data":{"programId":"none"}})",
         {{Level::Info, "Attempting to stop program 'none'."},
          {Level::Error, "Cannot stop program 'none': container not found."}}},
        {R"({"type":"request:stop-program","data":["up","down"]})",
         {{Level::Error, "Got an advisory to stop a program but could not deserialize the request."}}},
        {R"({"type":"request:remove-program","data":{"programId":"none"}})", {}},
        {R"({"type":"request:remove-program","data":"none"})",
         {{Level::Error, "Got an advisory to remove a docker program but could not deserialize the request."}}},
    };
    for (const auto& c : cases) {
        // A fresh capture for each case, so each comparison sees only the lines of that payload.
        testing::LogCapture logs;
        testing::run_async(parse_and_switch_message(c.payload, tamberg::parts::AgentState{}));
        Lines own;
        // Only the handler's own records are compared, so lines the Docker layer adds for the same
        // command do not affect the expected list.
        for (const auto& r : logs.records())
            if (r.target == cc) own.emplace_back(r.level, r.message);
        EXPECT_EQ(own, c.lines) << c.payload;
    }
    deploy::set_log_positions_directory_for_testing({});
}

// A start, a stop and a removal sent as messages change a real container's state.
TEST(RealEngineProgramCommands, StartStopAndRemoveThroughTheDispatcher) {
    // VARNOKE_REQUIRE_REAL_ENGINE provides `engine`, whose socket the client is pointed at below.
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    testing::TempDir tmp;
    deploy::set_log_positions_directory_for_testing(tmp.path());
    testing::ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket);
    testing::TestContainer container(engine, "vk-command");
    ASSERT_EQ(container.creation_error(), "");
    const auto& name = container.name();
    auto status = [&] { return container.status(); };
    // Sends one command for this container with a logs_up_to_date flag that starts true, runs the
    // dispatcher to completion, and returns the flag; each of start, stop and remove is expected
    // to leave it false.
    auto send = [&](const char* type) {
        const std::string payload = std::string(R"({"type":")") + type + R"(","data":{"programId":")" + name + R"("}})";
        auto flag = core::make_guarded(true);
        testing::run_async(parse_and_switch_message(payload, tamberg::parts::AgentState{.logs_up_to_date = flag}));
        return testing::block_on(flag->get());
    };

    testing::LogCapture logs;
    EXPECT_FALSE(send("request:start-program"));
    EXPECT_EQ(status(), "running");
    EXPECT_TRUE(logs.contains(Level::Info, "Started program '" + name + "'."));
    // A start also stores a log position for the container under its own name.
    auto positions = testing::block_on(deploy::LogPositions::load(name));
    ASSERT_TRUE(positions);
    EXPECT_TRUE(positions->last_position.contains(name));

    EXPECT_FALSE(send("request:stop-program"));
    EXPECT_EQ(status(), "exited");
    EXPECT_TRUE(logs.contains(Level::Info, "Stopped program '" + name + "'."));

    // The container is started again first, so the removal acts on a running container.
    ASSERT_TRUE(send("request:start-program") == false && status() == "running");
    EXPECT_FALSE(send("request:remove-program"));
    EXPECT_EQ(status(), "<gone>");
    EXPECT_TRUE(logs.contains(Level::Info, "Successfully removed container " + name + "."));
    // Every line logged during the test must come from the handler or from the Docker layer, and
    // from no other target.
    for (const auto& r : logs.records())
        EXPECT_TRUE(r.target == cc || r.target == docker) << r.target << ": " << r.message;
    deploy::set_log_positions_directory_for_testing({});
}

}  // namespace
}  // namespace tamberg::parts::cc
