#include "parts/api/add_build_log.hpp"

#include <gtest/gtest.h>

#include "support/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/test_ca.hpp"

namespace tamberg::parts::api::add_build_log {
namespace {

using core::log::Level;
using testing::FakeCloud;
using testing::Reply;

constexpr const char* add_log = "/agent/authenticated/builds/add-log";
constexpr const char* set_failed = "/agent/authenticated/builds/set-status/failed";
constexpr const char* set_completed = "/agent/authenticated/builds/set-status/completed";

class AddBuildLogTest : public ::testing::Test {
protected:
    void SetUp() override { testing::TestCa::instance().trust_in_process(); }

    // Runs one call through a fresh client pointed at the fake cloud.
    core::Status run(const FakeCloud& cloud, std::function<core::Task<core::Status>(const AgentApi&)> call) {
        // The client is made and dropped on the loop it runs on.
        return testing::run_async([](std::string url, auto call) -> core::Task<core::Status> {
            auto config = config::AgentConfig::parse("agent_id: id-1\nagent_secret: secret-1\n");
            AgentApi api(net::http::HttpClient::create(), *config);
            api.set_base_url(url);
            co_return co_await call(api);
        }(cloud.base_url(), std::move(call)));
    }
    core::Status log_line(const FakeCloud& cloud, std::string message, bool is_error) {
        return run(cloud, [message, is_error](const AgentApi& api) {
            return add_log_to_build_deployment(api, "build-42", message, is_error);
        });
    }
};

TEST_F(AddBuildLogTest, InfoLineIsOneRequestWithKeysInOrder) {
    FakeCloud cloud;
    cloud.on("POST", add_log, Reply{200, ""});
    testing::LogCapture logs(Level::Trace);
    EXPECT_TRUE(log_line(cloud, "Pulling image", false));
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, add_log);
    EXPECT_EQ(reqs[0].body, R"({"buildId":"build-42","buildLogType":"info","message":"[Agent] Pulling image"})");
    EXPECT_EQ(reqs[0].header("agent-id"), std::optional<std::string>("id-1"));
    EXPECT_EQ(reqs[0].header("agent-secret"), std::optional<std::string>("secret-1"));
    EXPECT_EQ(reqs[0].header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(reqs[0].header("accept"), std::optional<std::string>("application/json"));
    EXPECT_TRUE(logs.contains(Level::Info, "Informed cloud of build log message: Pulling image"));
    EXPECT_EQ(logs.records().at(0).target, "tamberg::parts::api::add_build_log");
}

TEST_F(AddBuildLogTest, AcceptedErrorLineMarksTheBuildFailed) {
    FakeCloud cloud;
    cloud.on("POST", add_log, Reply{200, ""});
    cloud.on("POST", set_failed, Reply{200, ""});
    testing::LogCapture logs(Level::Trace);
    EXPECT_TRUE(log_line(cloud, "Pull failed", true));
    auto reqs = cloud.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].path, add_log);
    EXPECT_EQ(reqs[0].body, R"({"buildId":"build-42","buildLogType":"error","message":"[Agent] Pull failed"})");
    EXPECT_EQ(reqs[1].path, set_failed);
    EXPECT_EQ(reqs[1].body, R"({"buildId":"build-42"})");
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Informed cloud of build log message: Pull failed",
                                                         "Informed cloud of build deployment failure."}));
}

TEST_F(AddBuildLogTest, RefusedErrorLineIsLoggedAndDoesNotFailTheBuild) {
    FakeCloud cloud;
    cloud.on("POST", add_log, Reply{500, "storage down"});
    testing::LogCapture logs(Level::Trace);
    EXPECT_TRUE(log_line(cloud, "Pull failed", true));
    ASSERT_EQ(cloud.requests().size(), 1u);
    EXPECT_TRUE(logs.contains(Level::Error, "Could not inform cloud of build log message; 500, storage down: Pull failed"));
}

// A refused answer's body is quoted as other outside values are: its first 100 bytes and "…".
TEST_F(AddBuildLogTest, RefusedAnswersQuoteTheirBodyCut) {
    FakeCloud cloud;
    const std::string body = std::string(99, 'a') + "\xc3\xa9" + std::string(200, 'b');
    cloud.on("POST", add_log, Reply{500, body});
    cloud.on("POST", set_completed, Reply{503, std::string(101, 'c')});
    testing::LogCapture logs(Level::Trace);
    EXPECT_TRUE(log_line(cloud, "Pull failed", true));
    EXPECT_TRUE(run(cloud, [](const AgentApi& api) { return mark_build_deployment_as_completed(api, "b"); }));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Could not inform cloud of build log message; 500, " + std::string(99, 'a') + "\u2026: Pull failed",
                  "Could not inform cloud of build deployment completion; 503, " + std::string(100, 'c') + "\u2026."}));
}

TEST_F(AddBuildLogTest, MessageIsEscapedAsJson) {
    FakeCloud cloud;
    cloud.on("POST", add_log, Reply{200, ""});
    EXPECT_TRUE(log_line(cloud, "say \"hi\"\\ now\nnext\tline", false));
    EXPECT_EQ(cloud.requests().at(0).body,
              R"({"buildId":"build-42","buildLogType":"info","message":"[Agent] say \"hi\"\\ now\nnext\tline"})");
}

TEST_F(AddBuildLogTest, StatusCalls) {
    FakeCloud cloud;
    cloud.on("POST", set_completed, Reply{200, ""});
    cloud.on("POST", set_failed, Reply{409, "already closed"});
    testing::LogCapture logs(Level::Trace);
    EXPECT_TRUE(run(cloud, [](const AgentApi& api) { return mark_build_deployment_as_completed(api, "b"); }));
    EXPECT_TRUE(run(cloud, [](const AgentApi& api) { return mark_build_deployment_as_failed(api, "b"); }));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{"Informed cloud of build deployment completion.",
                                                         "Could not inform cloud of build deployment failure; 409, already closed."}));
    EXPECT_EQ(cloud.requests().at(0).body, R"({"buildId":"b"})");
}

TEST_F(AddBuildLogTest, UnsentLineIsAnErrorWithoutALogLine) {
    std::string url;
    {
        FakeCloud gone;
        url = gone.base_url();
    }
    testing::LogCapture logs(Level::Trace);
    auto r = testing::run_async([](std::string url) -> core::Task<core::Status> {
        auto config = config::AgentConfig::parse("agent_id: a\nagent_secret: b\n");
        AgentApi api(net::http::HttpClient::create(), *config);
        api.set_base_url(url);
        co_return co_await add_log_to_build_deployment(api, "b", "x", true);
    }(url));
    EXPECT_FALSE(r);
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace tamberg::parts::api::add_build_log
