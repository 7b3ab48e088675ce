// State reports: the overview record, one report against a fake engine (and the real one) and the
// fake cloud, and the reporter that follows the connection mode.
#include "parts/cc/program_state.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/task.hpp"
#include "parts/errors.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_engine.hpp"
#include "support/log_capture.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using ::tamberg::testing::FakeCloud;
using ::tamberg::testing::FakeEngine;
using ::tamberg::testing::FakeEngineAnswer;
using ::tamberg::testing::LogCapture;
using ::tamberg::testing::Reply;
using Level = core::log::Level;

// The fake cloud routes and the `posts()` filter both key on these paths, so they must match what
// the reporter requests.
const std::string report_path = "/agent/authenticated/programs/report-status";
const std::string programs_path = "/agent/authenticated/programs";
// The second name holds escaped quotes so the test can check that they are escaped again in the
// report. The `hardRealtime` flags never reach the report body.
const std::string two_programs =
    R"({"programs":[{"id":"p1","name":"One","hardRealtime":false},{"id":"p2","name":"Two \"2\"","hardRealtime":true}]})";
// Container "a" ("/other") matches no program. Container "b" is named "/p1", and `expected_body`
// shows it joins program "p1" with the leading slash ignored.
const std::string containers =
    R"([{"Id":"a","Names":["/other"],"State":"running","Created":1700000000},)"
    R"({"Id":"b","Names":["/p1"],"State":"exited","Created":1765886400}])";
// p1 takes container b's state and Created value. p2 has no container, so it gets "not-deployed"
// and a null createdAt. Container "a" does not appear at all.
const std::string expected_body =
    R"({"programs":[{"id":"p1","name":"One","state":"exited","createdAt":1765886400},)"
    R"({"id":"p2","name":"Two \"2\"","state":"not-deployed","createdAt":null}]})";

// Builds a fake-cloud answer from a status code and a body.
Reply reply(unsigned status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Output order follows the cloud's list (p2, p1, p3), not the map's sorted key order. Local
// entries with no cloud program, such as "unrelated", are dropped.
TEST(ProgramOverview, JoinsByIdInTheCloudsOrderWithKeysInOrder) {
    std::vector<api::DeviceProgram> programs{{"p2", "Two", false}, {"p1", "One", true}, {"p3", "Three", false}};
    std::map<std::string, deploy::ProgramStatus> local{{"p1", {1765886400, "p1", "running"}},
                                                      {"p3", {std::nullopt, "p3", ""}},
                                                      {"unrelated", {5, "unrelated", "running"}}};
    // An empty local state string is passed through as "". A missing creation time is written as
    // null, and each object keeps its keys in the order id, name, state, createdAt.
    EXPECT_EQ(build_program_overview(programs, local).to_json(),
              R"({"programs":[{"id":"p2","name":"Two","state":"not-deployed","createdAt":null},)"
              R"({"id":"p1","name":"One","state":"running","createdAt":1765886400},)"
              R"({"id":"p3","name":"Three","state":"","createdAt":null}]})");
    // An empty cloud list yields an empty array, whatever the local map holds.
    EXPECT_EQ(build_program_overview({}, local).to_json(), R"({"programs":[]})");
    std::map<std::string, deploy::ProgramStatus> negative{{"p1", {-5, "p1", "created"}}};
    EXPECT_EQ(build_program_overview({{"p1", "é", false}}, negative).to_json(),
              "{\"programs\":[{\"id\":\"p1\",\"name\":\"\xC3\xA9\",\"state\":\"created\",\"createdAt\":-5}]}");
}

class ProgramStateReport : public ::testing::Test {
protected:
    // Trusts the test CA for this process, writes the agent credentials, then changes into the
    // temp dir. The agent-id and agent-secret headers checked later come from this file.
    void SetUp() override {
        ::tamberg::testing::TestCa::instance().trust_in_process();
        work_.write("config/default.yml", "agent_id: agent-9\nagent_secret: s3cret\n");
        chdir_.emplace(work_.path());
        // Default routes: the engine lists the two containers and the cloud returns the two
        // programs.
        engine_.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, containers));
        cloud_.on("GET", programs_path, reply(200, two_programs));
        // The body is not valid JSON, yet `PostsTheJoinedViewWithItsHeaders` expects no log. So a
        // 200 answer to a report is accepted without its body being parsed.
        cloud_.on("POST", report_path, reply(200, "ignored {"));
    }

    // The factories capture copies of the URL and the socket path, not the fixture. Each call to
    // `make_api` or `make_docker` builds a fresh client.
    ProgramStateSettings settings() {
        ProgramStateSettings s;
        const std::string url = cloud_.base_url();
        s.make_api = [url] {
            auto api = api::AgentApi::create_default();
            api.set_base_url(url);
            return api;
        };
        const std::string socket = socket_;
        s.make_docker = [socket] { return net::docker::DockerClient::at_socket(socket); };
        s.interval = 100ms;
        return s;
    }
    // Runs a single report to its end, bounded at 20 s.
    void report(const ProgramStateSettings& s) {
        ::tamberg::testing::run_async(send_local_program_state_to_cloud(s), 20s);
    }
    // Only POSTs, that is reports; the GET for the program list is left out.
    std::vector<::tamberg::testing::RecordedRequest> posts() const {
        std::vector<::tamberg::testing::RecordedRequest> out;
        for (auto& r : cloud_.requests())
            if (r.method == "POST") out.push_back(r);
        return out;
    }
    // Log lines from one target, by default the reporter's, as level and message pairs.
    std::vector<std::pair<Level, std::string>> lines(std::string_view target = program_state_target) const {
        std::vector<std::pair<Level, std::string>> out;
        for (auto& r : logs_.records())
            if (r.target == target) out.emplace_back(r.level, r.message);
        return out;
    }

    ::tamberg::testing::TempDir work_;
    // Optional so the change of directory happens in `SetUp`, after the config is written. Members
    // are destroyed in reverse order, so the old directory is restored before `work_` is removed.
    std::optional<::tamberg::testing::ScopedChdir> chdir_;
    FakeEngine engine_;
    // Initialised from `engine_`, which is declared above it, so the engine exists by then.
    std::string socket_ = engine_.socket_path();
    FakeCloud cloud_;
    LogCapture logs_;
};

TEST_F(ProgramStateReport, PostsTheJoinedViewWithItsHeaders) {
    report(settings());
    // Exactly one engine call. It lists all containers (all=true), since the exited container
    // behind p1 must be included.
    ASSERT_EQ(engine_.requests().size(), 1u);
    EXPECT_EQ(engine_.requests()[0].target, "/v1.43/containers/json?all=true");
    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, report_path);
    EXPECT_EQ(sent[0].body, expected_body);
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("accept"), "application/json");
    EXPECT_EQ(sent[0].header("agent-id"), "agent-9");
    EXPECT_EQ(sent[0].header("agent-secret"), "s3cret");
    // A successful report logs nothing under any target.
    EXPECT_TRUE(logs_.records().empty());
}

// An empty cloud list means no report is posted and no line is logged.
TEST_F(ProgramStateReport, EmptyProgramListSendsNothingAndLogsNothing) {
    cloud_.on("GET", programs_path, reply(200, R"({"programs":[]})"));
    report(settings());
    EXPECT_TRUE(posts().empty());
    EXPECT_TRUE(logs_.records().empty());
}

TEST_F(ProgramStateReport, NoDeviceProgramsNoReport) {
    // Both a 500 and a 200 whose "programs" is not an array count as a failed fetch. Each logs one
    // error and posts nothing; routes and logs are reset on each pass.
    for (auto bad : {reply(500, "x"), reply(200, R"({"programs":5})")}) {
        cloud_.on("GET", programs_path, bad);
        logs_.clear();
        report(settings());
        EXPECT_TRUE(posts().empty());
        EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{
                               {Level::Error, "Could not get remote state, so didn't check local program state."}}));
    }
}

// The engine is tried twice, once answering with unparsable JSON and once stopped. The cloud is
// never contacted, not even for the program list, and the reporter logs nothing.
TEST_F(ProgramStateReport, EngineDownNoReportAndNoCloudRequest) {
    engine_.route("GET", "/v1.43/containers/json", FakeEngineAnswer::json(200, "not json"));
    report(settings());
    engine_.stop();
    report(settings());
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_TRUE(lines().empty());
}

// A refused report logs the error-code prefix plus its body. An empty body leaves only the prefix,
// an invalid byte becomes U+FFFD, and a 250-character body is cut to 100 characters plus an
// ellipsis.
TEST_F(ProgramStateReport, RefusedReportLogsItsBody) {
    const std::string prefix = fmt::format("VKN-E10011 - {}. ", errors::to_string(errors::ErrorCode::LocalStateNotifyFailed));
    struct Case {
        unsigned status;
        std::string body, tail;
    };
    for (const auto& c : {Case{500, "database down", "database down"}, Case{403, "", ""},
                          Case{502, "bad \xff gateway", "bad \xEF\xBF\xBD gateway"},
                          Case{500, std::string(250, 'b'), std::string(100, 'b') + "\u2026"}}) {
        // Requests and logs are cleared each pass, so one POST and one line belong to this case.
        cloud_.on("POST", report_path, reply(c.status, c.body));
        cloud_.clear_requests();
        logs_.clear();
        report(settings());
        EXPECT_EQ(posts().size(), 1u) << c.status;
        EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{{Level::Error, prefix + c.tail}})) << c.status;
    }
}

// `request_timeout` bounds each request. A hung POST ends quietly, while a hung program-list GET
// ends in the usual fetch-failure error; both finish well within 5 s.
TEST_F(ProgramStateReport, HungRequestsEndAtTheirBound) {
    Reply hang;
    hang.never_answer = true;
    auto s = settings();
    s.request_timeout = 300ms;

    cloud_.on("POST", report_path, hang);
    auto started = std::chrono::steady_clock::now();
    report(s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_TRUE(lines().empty());  // a transport failure is not logged

    cloud_.on("GET", programs_path, hang);
    started = std::chrono::steady_clock::now();
    report(s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(lines(), (std::vector<std::pair<Level, std::string>>{
                           {Level::Error, "Could not get remote state, so didn't check local program state."}}));
    // The default bound is 30 s.
    EXPECT_EQ(program_state_request_timeout, 30s);
}

TEST_F(ProgramStateReport, ReporterSendsOnEveryTickWhileOnlineOnly) {
    ::tamberg::testing::ScopedManualClock clock;
    // The mode is shared with the reporter, which reads it on each tick.
    auto mode = core::make_guarded(ConnectionMode::Autonomous);
    auto s = settings();
    s.interval = program_state_interval;
    ::tamberg::testing::run_async([&]() -> core::Task<void> {
        auto ex = co_await core::asio::this_coro::executor;
        boost::asio::steady_timer settle(ex);
        // Waits 200 ms so that any work that would run has run before an absence is checked.
        auto quiet = [&]() -> core::Task<void> {  // lets anything that would run, run
            settle.expires_after(200ms);
            co_await settle.async_wait(boost::asio::use_awaitable);
        };
        // One pending timer on the manual clock means the reporter is parked waiting for its next
        // tick.
        auto ticking = [&] { return clock->pending() == 1; };  // the reporter waits for its next tick
        core::TaskGroup tasks(ex);
        tasks.spawn("program state", send_program_state_to_cloud(mode, s));

        // Autonomous: the first tick (at once) and the next ones send nothing.
        EXPECT_TRUE(co_await ::tamberg::testing::eventually(ticking));
        // Ticks at 0, 5 and 10 s while Autonomous: neither the cloud nor the engine is contacted.
        for (int i = 0; i < 2; ++i) clock->advance(5s);
        co_await quiet();
        EXPECT_TRUE(cloud_.requests().empty());
        EXPECT_TRUE(engine_.requests().empty());

        // Online: nothing before the next tick, one report on it and on every tick after.
        co_await mode->set(ConnectionMode::Online);
        // Going Online sends nothing at once. The next tick is at 15 s, so at 14.999 s nothing has
        // been posted and the extra 1 ms brings the first report.
        clock->advance(4999ms);
        co_await quiet();
        EXPECT_TRUE(posts().empty());
        clock->advance(1ms);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return posts().size() == 1 && ticking(); }));
        clock->advance(5s);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return posts().size() == 2 && ticking(); }));

        // Ticks missed while a report runs fire back to back once it ends.
        Reply slow = reply(200, "");
        slow.delay = 300ms;
        cloud_.on("POST", report_path, slow);
        clock->advance(5s);
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return posts().size() == 3; }));
        clock->advance(15s);  // while the third report waits for its answer
        EXPECT_TRUE(co_await ::tamberg::testing::eventually([&] { return posts().size() == 6 && ticking(); }));

        // Back in Autonomous, three more ticks post nothing and the count stays at 6.
        co_await mode->set(ConnectionMode::Autonomous);
        for (int i = 0; i < 3; ++i) clock->advance(5s);
        co_await quiet();
        EXPECT_EQ(posts().size(), 6u);
        // Cancels the reporter and waits for it to end before the test's checks.
        tasks.cancel();
        co_await tasks.wait();
    }(), 30s);
    EXPECT_EQ(program_state_interval, 5s);
    for (auto& p : posts()) EXPECT_EQ(p.body, expected_body);
}

// Runs only when a real engine is available. The container name is unique; the "-gone" program has
// no container and must show as not deployed.
TEST_F(ProgramStateReport, AgainstTheRealEngine) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    auto client = net::docker::DockerClient::at_socket(engine.socket);
    const std::string name = ::tamberg::testing::unique_container_name("vk-state");
    // Removes the container when the scope ends, even when an `ASSERT` returns early.
    struct Cleanup {
        net::docker::DockerClient client;
        std::string name;
        ~Cleanup() {
            (void)::tamberg::testing::run_async(client.remove_container(name, net::docker::RemoveOptions(false, true, false)));
        }
    } cleanup{client, name};
    net::docker::CreateContainerOptions create(name, engine.image);
    // Keeps the container running and exits 0 on TERM, so it stops promptly when removed.
    create.cmd = std::vector<std::string>{"sh", "-c", "trap 'exit 0' TERM; while true; do sleep 0.2 & wait $!; done"};
    auto created = ::tamberg::testing::run_async(client.create_container(create));
    ASSERT_TRUE(created.ok()) << created.error().chain();
    auto started = ::tamberg::testing::run_async(client.start_container(name));
    ASSERT_TRUE(started.ok()) << started.error().chain();
    // The creation time is read from the engine's own list, matched by "/" plus the name, because
    // the report must carry exactly that value.
    auto listed = ::tamberg::testing::run_async(client.list_containers(true));
    ASSERT_TRUE(listed.ok());
    std::optional<std::int64_t> engine_created;
    for (auto& c : *listed)
        if (c.names && !c.names->empty() && c.names->front() == "/" + name) engine_created = c.created;
    ASSERT_TRUE(engine_created.has_value());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    // Sanity check that the time is in seconds and recent, within 120 s of now.
    EXPECT_LE(std::abs(now - *engine_created), 120);

    cloud_.on("GET", programs_path,
              reply(200, R"({"programs":[{"id":")" + name + R"(","name":"Real","hardRealtime":false},)"
                         R"({"id":")" + name + R"(-gone","name":"Gone","hardRealtime":false}]})"));
    auto s = settings();
    const std::string socket = engine.socket;
    // Points the reporter at the real engine's socket instead of the fake one.
    s.make_docker = [socket] { return net::docker::DockerClient::at_socket(socket); };
    report(s);
    auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"programs":[{"id":")" + name + R"(","name":"Real","state":"running","createdAt":)" +
                                std::to_string(*engine_created) + R"(},{"id":")" + name +
                                R"(-gone","name":"Gone","state":"not-deployed","createdAt":null}]})");
}

}  // namespace
}  // namespace tamberg::parts::cc
