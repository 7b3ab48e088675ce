/*
 * Checks how a deploy:advise message is handled. A stub deployment runner collects each manifest
 * it is given. Two advisories then go through parse_and_switch_message, and the test compares the
 * collected manifests and the captured log records. The two requests differ only in the
 * accessibility object, which the bad one lacks.
 */
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "parts/cc/deployment_runner.hpp"
#include "parts/cc/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"

namespace tamberg::parts::cc {
namespace {

using Level = core::log::Level;

TEST(DeployAdvise, AReadManifestIsLoggedAndHandedOnOnlyWhenItFits) {
    std::vector<manifest::DeploymentManifest> received;
    // The stub replaces the real runner, so no deployment starts; it keeps each manifest in
    // received, which it captures by reference.
    set_deployment_runner_for_testing(
        [&received](manifest::DeploymentManifest m, SharedChannelManager, SharedLogsUpToDate) -> core::Task<void> {
            received.push_back(std::move(m));
            co_return;
        });
    testing::LogCapture logs;
    const std::string good =
        R"({"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b7","program":{"id":"p","name":"P","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":false}}})";
    const std::string bad =
        R"({"type":"deploy:advise","data":{"deviceName":"dev","buildId":"b7","program":{"id":"p","name":"P","imageName":"i"}}})";
    testing::run_async([&]() -> core::Task<void> {
        AgentState state;  // a named local: g++ 12 co_await temporaries (core/async.hpp)
        co_await parse_and_switch_message(good, state);
        co_await parse_and_switch_message(bad, state);
    }());
    // Reset only after run_async returns, once both messages have been handled, so later tests get
    // the default runner back.
    set_deployment_runner_for_testing(std::nullopt);

    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].build_id, "b7");
    EXPECT_EQ(received[0].program.id, "p");
    std::vector<std::pair<Level, std::string>> lines;
    for (const auto& r : logs.records()) lines.emplace_back(r.level, r.message);
    // Exactly these two records, in this order: a single Info line although two advisories arrive,
    // then the Error for the request without accessibility.
    EXPECT_EQ(lines, (std::vector<std::pair<Level, std::string>>{
                         {Level::Info, "Parsing manifest as part of advisory to start deployment."},
                         {Level::Error, "Got an advisory to start deployment but could not deserialize the request."}}));
}

}  // namespace
}  // namespace tamberg::parts::cc
