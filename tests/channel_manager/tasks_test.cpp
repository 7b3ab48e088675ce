// The manager's three tasks on short timings against real log-channel endpoints.
#include <atomic>
#include <thread>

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
    void TearDown() override {
        parts::deploy::set_before_write_for_testing({});
        parts::deploy::set_log_positions_directory_for_testing({});
    }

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
            tasks.cancel();
            co_await tasks.wait();
            co_await close_all(m);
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
    // The mark is written once the pass has let go of the map, before the channel is removed.
    bool marked_before_removal = false;
    bool reopened = run({grant(testing::log_channel_grant(*endpoint, "p"))}, [&] {
        if (!marked_before_removal && endpoint->is_open(0) &&
            positions_file("p") == R"({"last_position":{},"refresh_tailing":true})")
            marked_before_removal = true;
        return endpoint->connection_count() == 2;
    });
    ASSERT_TRUE(reopened) << logs_.text();
    EXPECT_TRUE(marked_before_removal) << positions_file("p");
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
        if (!text_sent && positions_file("p") == R"({"last_position":{},"refresh_tailing":true})") {
            EXPECT_GE(logs_.count("Instructed to re-position the logs for program_id p"), 1u);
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

// The longest time between two pings seen by `endpoint` while `watching` holds, polled.
struct PingGaps {
    const testing::FakeMessageService& endpoint;
    std::size_t last = 0;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};

    void look() {
        const auto now = std::chrono::steady_clock::now();
        const auto count = endpoint.ping_count();
        if (count != last) {
            last = count;
            since = now;
        }
        longest = std::max(longest, now - since);
    }
};

// A peer that takes 20 KB/s gets a batch that takes it many times the write bound (the kernel
// takes much of it at once, and delivers it at the peer's pace): the whole batch goes on the same
// connection, which the keep-alive passes over while it is busy, and the other channel is pinged
// all along.
TEST_F(ChannelTasksTest, ASlowUplinkIsWrittenAtItsSpeedWhileTheOtherChannelsArePinged) {
    auto slow = testing::make_log_channel_endpoint(false, 0, 16 * 1024);
    auto other = testing::make_log_channel_endpoint(false);
    slow->set_read_rate(20 * 1000);
    provider_->set(std::vector{grant(testing::log_channel_grant(*slow, "slow")), grant(testing::log_channel_grant(*other, "b"))});
    auto settings = fast_settings();
    settings.write_timeout = 4s;
    // A peer that reads this slowly answers a Ping within a second or so.
    settings.keep_alive_wait = 1500ms;
    ChannelManager manager(provider_, settings);
    struct Outcome {
        ChannelResult sent;
        std::chrono::steady_clock::duration delivered_after{};
        std::chrono::steady_clock::duration longest_ping_gap{};
        std::size_t channels = 0;
    };
    const std::vector<std::string> lines(100, std::string(8000, 'x'));
    auto outcome = run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider,
                                const testing::FakeMessageService& slow, const testing::FakeMessageService& other,
                                std::vector<std::string> lines) -> core::Task<Outcome> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        Outcome out;
        EXPECT_TRUE(co_await m.initialize(flag, tasks));
        EXPECT_TRUE(co_await eventually([&] { return slow.ping_count() >= 1 && other.ping_count() >= 1; }));
        auto done = core::Channel<ChannelResult>::create(1);
        const auto start = std::chrono::steady_clock::now();
        tasks.spawn("batch", [](ChannelManager& m, std::vector<std::string> lines, auto done) -> core::Task<void> {
            (void)done->try_send(co_await m.send_program_batch_logs("slow", std::move(lines)));
        }(m, std::move(lines), done), core::TaskEnd::Expected);
        PingGaps gaps{other};
        EXPECT_TRUE(co_await eventually([&] {
            gaps.look();
            return done->size() == 1 && slow.text_count(0) >= 100;
        }, 110s));
        out.delivered_after = std::chrono::steady_clock::now() - start;
        out.longest_ping_gap = gaps.longest;
        if (auto sent = done->try_receive()) out.sent = std::move(*sent);
        out.channels = co_await map_size(m);
        provider.set(std::nullopt);
        co_await tasks.stop();
        co_await close_all(m);
        co_return out;
    }(manager, flag_, *provider_, *slow, *other, lines), 150s);
    EXPECT_TRUE(outcome.sent) << outcome.sent.error().display();
    // Longer than one bound, or the peer's pace was not felt.
    EXPECT_GT(outcome.delivered_after, settings.write_timeout);
    EXPECT_EQ(slow->text_count(0), 100u);
    EXPECT_EQ(slow->connection_count(), 1u);
    EXPECT_EQ(outcome.channels, 2u);
    EXPECT_EQ(logs_.count("Instructed to re-position the logs for program_id slow"), 0u) << logs_.text();
    // Passes come every 1.5 s and more; room for a loaded machine, far short of the batch.
    EXPECT_LT(outcome.longest_ping_gap, 6s);
}

// A position file that takes 2 s to write stalls nothing: the mark of a silent channel is written
// off the loops and with no lock of the channels held, so the other channel is pinged meanwhile
// and every loop goes on with its tasks.
TEST_F(ChannelTasksTest, ASaveThatTakesTwoSecondsDelaysNoPingAndNoTaskOfTheLoops) {
    auto silent = testing::make_log_channel_endpoint(false);
    auto other = testing::make_log_channel_endpoint(false);
    silent->set_answer_pings(false);
    std::atomic<bool> entered{false}, left{false};
    std::atomic<std::size_t> pings_at_entry{0}, pings_at_exit{0};
    parts::deploy::set_before_write_for_testing([&](const std::string& program_id) {
        if (program_id != "slow" || entered.exchange(true)) return;
        pings_at_entry = other->ping_count();
        std::this_thread::sleep_for(2s);  // the slow card
        pings_at_exit = other->ping_count();
        left = true;
    });
    provider_->set(std::vector{grant(testing::log_channel_grant(*silent, "slow")), grant(testing::log_channel_grant(*other, "b"))});
    ChannelManager manager(provider_, fast_settings());
    auto latest = run_async([](ChannelManager& m, LogsUpToDate flag, FakeProvider& provider, std::atomic<bool>& entered,
                               std::atomic<bool>& left) -> core::Task<std::chrono::steady_clock::duration> {
        core::TaskGroup tasks(co_await core::asio::this_coro::executor);
        EXPECT_TRUE(co_await m.initialize(flag, tasks));
        // Probes on every loop (a group's tasks go to the loops in turn): how late a short timer
        // fires while the save runs.
        auto latest = std::make_shared<std::atomic<long long>>(0);
        for (int i = 0; i < 8; ++i)
            tasks.spawn("probe", [](std::atomic<bool>& entered, std::atomic<bool>& left, auto latest) -> core::Task<void> {
                for (;;) {
                    const auto before = std::chrono::steady_clock::now();
                    co_await core::sleep(20ms);
                    const auto late = std::chrono::steady_clock::now() - before - 20ms;
                    if (entered && !left) *latest = std::max<long long>(*latest, late.count());
                }
            }(entered, left, latest));
        EXPECT_TRUE(co_await eventually([&] { return left.load(); }, 20s));
        // The silent channel comes and goes: the tasks stop first, so that no update cycle opens
        // it again once everything is closed.
        provider.set(std::nullopt);
        co_await tasks.stop();
        co_await close_all(m);
        co_return std::chrono::steady_clock::duration(latest->load());
    }(manager, flag_, *provider_, entered, left), 40s);
    ASSERT_TRUE(left);
    // Passes come every 150 ms and more: several in 2 s, on a loaded machine too.
    EXPECT_GE(pings_at_exit - pings_at_entry, 3u) << logs_.text();
    EXPECT_LT(latest, 1s);
    EXPECT_EQ(positions_file("slow"), R"({"last_position":{},"refresh_tailing":true})");
}

}  // namespace
}  // namespace tamberg::channel_manager
