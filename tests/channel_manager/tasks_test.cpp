// The manager's three tasks on short timings against real log-channel endpoints.
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "channel_manager/task_steps.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;
using core::log::Level;
using testing::FakeMessageService;
using testing::run_async;

class ChannelTasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::TestCa::instance().trust_in_process();
        parts::deploy::set_log_positions_directory_for_testing(tmp_.path() / "log_positions");
    }
    void TearDown() override { parts::deploy::set_log_positions_directory_for_testing({}); }

    std::string positions_file(const std::string& program) const { return tmp_.read("log_positions/" + program + ".json"); }

    // Starts the manager on `grants`, waits for `until`, then stops granting and closes everything.
    bool run(std::vector<ChannelGrant> grants, std::function<bool()> until, std::chrono::milliseconds timeout = 8s,
             std::function<void()> after_start = {}) {
        provider_->set(std::move(grants));
        ChannelManager manager(provider_, fast_settings());
        return run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider, std::function<bool()> until,
                            std::chrono::milliseconds timeout, std::function<void()> after_start) -> core::Task<bool> {
            core::TaskGroup tasks(co_await core::asio::this_coro::executor);
            auto r = co_await m.initialize(flag, tasks);
            EXPECT_TRUE(r) << r.error().display();
            if (after_start) after_start();
            bool reached = co_await eventually(until, timeout);
            provider.set(std::nullopt);
            co_await close_all(m);
            tasks.cancel();
            co_await tasks.wait();
            co_return reached;
        }(manager, flag_, *provider_, std::move(until), timeout, std::move(after_start)), timeout + 10s);
    }

    testing::TempDir tmp_;
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
    LogsUpToDate flag_ = core::make_guarded(true);
    testing::LogCapture logs_;
};

TEST_F(ChannelTasksTest, WithoutChannelsThePassLogsTheHeaderOnlyTable) {
    const std::string table = "\n" + channel_table({});
    EXPECT_TRUE(run({}, [&] { return logs_.contains(Level::Debug, table); })) << logs_.text();
    EXPECT_TRUE(logs_.contains(Level::Debug, "Pinging program channels."));
}

TEST_F(ChannelTasksTest, AChannelThatAnswersIsNeverMarked) {
    auto endpoint = testing::make_log_channel_endpoint(true);
    EXPECT_TRUE(run({grant(testing::log_channel_grant(*endpoint, "p"))}, [&] { return endpoint->ping_count() >= 4; }));
    EXPECT_EQ(logs_.count("Instructed to re-position the logs for program_id p"), 0u) << logs_.text();
    EXPECT_EQ(endpoint->connection_count(), 1u);
    // Pings carry no payload.
    for (const auto& payload : endpoint->pings(0)) EXPECT_TRUE(payload.empty());
}

TEST_F(ChannelTasksTest, ASilentChannelIsMarkedTwiceRemovedAndReopened) {
    tmp_.write("log_positions/p.json", "not json");  // replaced by the default at the first mark
    auto endpoint = testing::make_log_channel_endpoint(false);
    endpoint->set_answer_pings(false);
    bool first_mark_seen = false;
    std::string after_first_mark;
    bool reopened = run({grant(testing::log_channel_grant(*endpoint, "p"))}, [&] {
        if (!first_mark_seen && logs_.count("Instructed to re-position the logs for program_id p") == 1) {
            first_mark_seen = true;
            after_first_mark = positions_file("p");
        }
        return endpoint->connection_count() == 2;
    });
    ASSERT_TRUE(reopened) << logs_.text();
    EXPECT_EQ(after_first_mark, R"({"last_position":{},"refresh_tailing":true})");
    EXPECT_EQ(endpoint->pings(0).size(), 3u);
    EXPECT_GE(logs_.count("Instructed to re-position the logs for program_id p"), 2u);
    EXPECT_TRUE(logs_.contains(Level::Debug, "Channel 'program-log-channel-p' failed to respond after 3 pings. Removing it."));
    EXPECT_TRUE(logs_.contains(Level::Info, "New channel with name program-log-channel-p discovered. Adding to managed list."));
    EXPECT_FALSE(endpoint->is_open(0));
    EXPECT_FALSE(run_async(flag_->get()));
}

TEST_F(ChannelTasksTest, ATextFrameLiftsTheMarkAndAnswersThePings) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    endpoint->set_answer_pings(false);
    bool text_sent = false;
    bool lifted = false;
    // Without an answer the connection would be removed after its third ping; a text frame after
    // the first mark resets the count, so the same connection sees a fourth.
    EXPECT_TRUE(run({grant(testing::log_channel_grant(*endpoint, "p"))}, [&] {
        if (!text_sent && logs_.count("Instructed to re-position the logs for program_id p") == 1) {
            EXPECT_EQ(positions_file("p"), R"({"last_position":{},"refresh_tailing":true})");
            endpoint->send_text("whatever the cloud says");
            text_sent = true;
        }
        if (text_sent && positions_file("p") == R"({"last_position":{},"refresh_tailing":false})") lifted = true;
        return lifted && endpoint->pings(0).size() >= 4;
    })) << logs_.text();
    EXPECT_EQ(endpoint->connection_count(), 1u);
}

TEST_F(ChannelTasksTest, ACloseFromThePeerIsUnsupportedThenTheFailedPingRemovesTheChannelSilently) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    EXPECT_TRUE(run(
        {grant(testing::log_channel_grant(*endpoint, "p"))}, [&] { return endpoint->connection_count() == 2; }, 8s,
        [&] { endpoint->send_close(1000); }))
        << logs_.text();
    EXPECT_TRUE(logs_.contains(Level::Debug, "Unsupported message type received on channel program-log-channel-p."));
    EXPECT_FALSE(logs_.text().find("failed to respond after") != std::string::npos);
}

TEST_F(ChannelTasksTest, EveryUpdateCycleWithoutGrantsLogsNoGrants) {
    provider_->set(std::vector<ChannelGrant>{});
    bool cleared = false;
    EXPECT_TRUE(run({}, [&] {
        if (!cleared) {
            provider_->set(std::nullopt);
            cleared = true;
        }
        return logs_.count("Failed to update managed channels: No channel grants: No channel grants found.") >= 2;
    })) << logs_.text();
}

}  // namespace
}  // namespace tamberg::channel_manager
