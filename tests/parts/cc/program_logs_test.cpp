/*
 * Tests the senders that carry program log lines to the cloud over a program's log channel.
 * create_payload builds the inner JSON of body and createdAt in nanoseconds, entry_frame wraps it
 * base64-encoded under a single "payload" key, and batches of frames go out in chunks of at most
 * 100 with a pause after each chunk. The SendersTest fixture joins a channel manager over a fake
 * provider, a temporary log positions directory and a log capture; with_channels grants the
 * channels, opens them, runs a body and then closes them. The tests check frame order, the pauses,
 * the write bound against a peer that stops reading, and the position stored when a send fails, a
 * minute before the entry's time.
 */
#include "parts/cc/program_logs.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "core/base64.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;
using core::log::Level;
using parts::deploy::LogPositions;
using testing::FakeMessageService;
using testing::run_async;
using parts::cc::create_payload;
using parts::cc::entry_frame;
using parts::cc::LogBatch;
using parts::cc::send_batch_logs;
using parts::cc::send_log;
using parts::cc::update_log_position;

// Expects an entry whose only key is "payload", base64-decodes it and returns the text; a failed
// decode is already recorded by the EXPECT, and the caller gets an empty string.
std::string inner_text(const boost::json::object& entry) {
    EXPECT_EQ(entry.size(), 1u);
    auto decoded = core::base64_decode(std::string(entry.at("payload").as_string()));
    EXPECT_TRUE(decoded.ok());
    return decoded ? *decoded : std::string();
}

// One create_payload row; name becomes the test name through the lambda at the end of the
// instantiation.
struct PayloadCase {
    const char* name;
    const char* body;
    const char* timestamp;
    const char* inner;
};

class CreatePayload : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(CreatePayload, WritesTheInnerTextExactly) {
    EXPECT_EQ(inner_text(create_payload(GetParam().body, GetParam().timestamp)), GetParam().inner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CreatePayload,
    ::testing::Values(
        PayloadCase{"hello", "hello", "2024-01-02T03:04:05.123456789Z", R"({"body":"hello","createdAt":1704164645123456789})"},
        PayloadCase{"empty_body", "", "2024-01-02T03:04:05Z", R"({"body":"","createdAt":1704164645000000000})"},
        PayloadCase{"offset", "x\n", "2024-01-02T05:04:05.5+02:00", R"({"body":"x\n","createdAt":1704164645500000000})"},
        PayloadCase{"escapes_and_utf8", "q\"b\\s/\t\x01 \xc3\xa9\xe2\x82\xac", "1970-01-01T00:00:00Z",
                    "{\"body\":\"q\\\"b\\\\s/\\t\\u0001 \xc3\xa9\xe2\x82\xac\",\"createdAt\":0}"},
        PayloadCase{"before_epoch", "b", "1969-12-31T23:59:59.999999999Z", R"({"body":"b","createdAt":-1})"},
        PayloadCase{"after_2262", "late", "2263-01-01T00:00:00Z", R"({"body":"late","createdAt":null})"},
        PayloadCase{"before_1678", "early", "1677-01-01T00:00:00Z", R"({"body":"early","createdAt":null})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame is compact JSON with the single payload key.
TEST(EntryFrame, IsTheCompactJsonOfTheEntryWithPaddedStandardBase64) {
    EXPECT_EQ(entry_frame("hello", "2024-01-02T03:04:05.123456789Z"),
              R"({"payload":"eyJib2R5IjoiaGVsbG8iLCJjcmVhdGVkQXQiOjE3MDQxNjQ2NDUxMjM0NTY3ODl9"})");
    // Padding and the "+" and "/" letters of the standard alphabet.
    auto frame = entry_frame("\xfb\xff", "1970-01-01T00:00:00Z");
    // The frame is decoded back, so the raw bytes 0xfb 0xff, which are not valid UTF-8, must
    // survive into the body unchanged.
    auto entry = boost::json::parse(frame).as_object();
    EXPECT_EQ(inner_text(entry), "{\"body\":\"\xfb\xff\",\"createdAt\":0}");
}

// Counts are split into full chunks of 100 with the rest in a last chunk; zero gives no chunks.
TEST(BatchChunks, AtMostOneHundredFramesEach) {
    const std::pair<std::size_t, std::vector<std::size_t>> table[] = {
        {0, {}}, {1, {1}}, {99, {99}}, {100, {100}}, {101, {100, 1}}, {250, {100, 100, 50}}, {300, {100, 100, 100}},
    };
    for (const auto& [count, sizes] : table) EXPECT_EQ(batch_chunk_sizes(count), sizes) << count;
}

class SendersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process trusts the test CA before any channel is opened.
        testing::TestCa::instance().trust_in_process();
        // Positions for these tests are written under tmp/log_positions, and TearDown sets the
        // directory back to empty.
        parts::deploy::set_log_positions_directory_for_testing(tmp_.path() / "log_positions");
    }
    void TearDown() override { parts::deploy::set_log_positions_directory_for_testing({}); }

    SharedChannelManager make_manager(ChannelSettings settings = fast_settings()) {
        return core::make_guarded(std::make_unique<ChannelManager>(provider_, settings));
    }
    // Reads the stored positions file as raw text, so tests compare its exact serialization, key
    // order included.
    std::string positions_file(const std::string& program) const {
        return tmp_.read("log_positions/" + program + ".json");
    }

    testing::TempDir tmp_;
    std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
    // The logs_up_to_date flag, starting true, that is passed when the channels are opened.
    LogsUpToDate flag_ = core::make_guarded(true);
    testing::LogCapture logs_;
};

// Opens the grants' channels, runs the body, then closes everything on the loop.
template <typename T>
core::Task<T> with_channels(SharedChannelManager shared, FakeProvider& provider, std::vector<ChannelGrant> grants,
                            LogsUpToDate flag, std::function<core::Task<T>(SharedChannelManager)> body) {
    // The grants are set before the update, so the channels opened are exactly the ones the test
    // names.
    provider.set(grants);
    {
        auto manager = co_await shared->lock();
        auto opened = co_await (*manager)->update_managed_channels(flag);
        EXPECT_TRUE(opened) << opened.error().display();
    }
    T result = co_await body(shared);
    // After the body, every channel is closed under the lock on the same loop before the result is
    // returned.
    auto manager = co_await shared->lock();
    co_await close_all(**manager);
    co_return result;
}

// 2024-01-02T03:04:05.123456789Z is 1704164645 s; a minute earlier is 1704164585 s, which is
// stored as microseconds, 1704164585123456, dropping the last three digits. The other program's
// entry is kept, and refresh_tailing is set to false.
TEST_F(SendersTest, UpdateLogPositionStoresTheTimeMinusOneMinuteAndLiftsTheMark) {
    tmp_.write("log_positions/p.json",
               R"({"last_position":{"other":{"timestamp":"5"}},"refresh_tailing":true})");
    run_async(update_log_position("p", "2024-01-02T03:04:05.123456789Z"));
    EXPECT_EQ(positions_file("p"),
              R"({"last_position":{"other":{"timestamp":"5"},"p":{"timestamp":"1704164585123456"}},"refresh_tailing":false})");
}

// An unparsable time leaves the file byte for byte as it was and only logs at debug level.
TEST_F(SendersTest, UpdateLogPositionWithAnUnparsableTimeStoresNothing) {
    const std::string before = R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})";
    tmp_.write("log_positions/p.json", before);
    run_async(update_log_position("p", "yesterday"));
    EXPECT_EQ(positions_file("p"), before);
    EXPECT_TRUE(logs_.contains(Level::Debug, "Failed to parse log timestamp: yesterday"));
}

// 250 frames for one program go out as chunks of 100, 100 and 50, arrive on the endpoint's first
// connection in the order sent, and give one summary log line.
TEST_F(SendersTest, ABatchOf250GoesOutInOrderInThreeChunks) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto shared = make_manager();
    std::vector<std::string> frames;
    for (int i = 0; i < 250; ++i) frames.push_back(entry_frame("line " + std::to_string(i), "2024-01-02T03:04:05Z"));
    struct Outcome {
        ChannelResult result;
        std::chrono::steady_clock::duration took;
    };
    auto outcome = run_async(with_channels<Outcome>(
        shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))}, flag_,
        [frames](SharedChannelManager shared) -> core::Task<Outcome> {
            auto manager = co_await shared->lock();
            const auto start = std::chrono::steady_clock::now();
            auto r = co_await (*manager)->send_program_batch_logs("p", frames);
            co_return Outcome{r, std::chrono::steady_clock::now() - start};
        }));
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    // The endpoint reads on its own, so the test polls for up to 5 s for all frames to arrive
    // after the send returns.
    EXPECT_TRUE(::tamberg::testing::wait_until([&] { return endpoint->text_count(0) == 250; }, 5s));
    EXPECT_EQ(endpoint->texts(0), frames);
    EXPECT_EQ(logs_.count("Sent 250 logs for batching."), 1u);
    EXPECT_GE(outcome.took, 30ms);  // a pause after each of the three chunks
}

// p has two channels, and the batch goes whole to exactly one of them. q's channel shares endpoint
// one, so equality with both frames on one also shows that nothing went to q.
TEST_F(SendersTest, OnlyTheFirstChannelOfTheProgramInTheWalkGetsTheBatch) {
    auto one = testing::make_log_channel_endpoint(false);
    auto two = testing::make_log_channel_endpoint(true);
    auto a = testing::log_channel_grant(*one, "p");
    auto b = testing::log_channel_grant(*two, "p");
    b.channel_name = "second-channel-of-p";
    auto other = testing::log_channel_grant(*one, "q");
    auto shared = make_manager();
    auto r = run_async(with_channels<ChannelResult>(shared, *provider_, {grant(a), grant(b), grant(other)}, flag_,
                                                    [](SharedChannelManager shared) -> core::Task<ChannelResult> {
                                                        auto manager = co_await shared->lock();
                                                        std::vector<std::string> frames{"f1", "f2"};
                                                        co_return co_await (*manager)->send_program_batch_logs(
                                                            "p", std::move(frames));
                                                    }));
    ASSERT_TRUE(r);
    const std::vector<std::string> both{"f1", "f2"};
    EXPECT_TRUE(::tamberg::testing::wait_until([&] { return one->all_texts() == both || two->all_texts() == both; }, 5s));
    // Exactly one of the two endpoints received anything.
    EXPECT_TRUE(one->all_texts().empty() != two->all_texts().empty());
}

// Only q has a channel, so p's batch fails with NoChannelFound("p"). The failure path tries to
// store a position from an empty time, which fails to parse, so the file keeps its content.
TEST_F(SendersTest, ABatchForAProgramWithoutChannelIsNoChannelFoundAndKeepsThePosition) {
    tmp_.write("log_positions/p.json", R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})");
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto shared = make_manager();
    auto r = run_async(with_channels<ChannelResult>(shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "q"))},
                                                    flag_, [](SharedChannelManager shared) -> core::Task<ChannelResult> {
                                                        auto manager = co_await shared->lock();
                                                        std::vector<std::string> frames{"f"};
                                                        co_return co_await (*manager)->send_program_batch_logs(
                                                            "p", std::move(frames));
                                                    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug(), R"(NoChannelFound("p"))");
    EXPECT_EQ(positions_file("p"), R"({"last_position":{"p":{"timestamp":"7"}},"refresh_tailing":true})");
    EXPECT_TRUE(logs_.contains(Level::Debug, "Failed to parse log timestamp: "));
    EXPECT_TRUE(endpoint->all_texts().empty());
}

// The channel is not under p's key, so send_batch_logs returns false without waiting out the 10 s
// batch pause; the 5 s bound would catch a wait.
TEST_F(SendersTest, SendBatchLogsWithoutTheChannelKeyReturnsAtOnce) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto settings = fast_settings();
    settings.batch_pause = 10s;  // far above the bound below, which leaves room for a loaded machine
    auto shared = make_manager(settings);
    auto spec = testing::log_channel_grant(*endpoint, "p");
    spec.channel_name = "named-otherwise";  // the program has a socket but not its key
    LogBatch batch{{"f", "body"}};
    auto took = run_async(with_channels<std::chrono::steady_clock::duration>(
        shared, *provider_, {grant(spec)}, flag_,
        [&batch](SharedChannelManager shared) -> core::Task<std::chrono::steady_clock::duration> {
            const auto start = std::chrono::steady_clock::now();
            const bool written = co_await send_batch_logs(shared, "p", batch);
            EXPECT_FALSE(written);
            co_return std::chrono::steady_clock::now() - start;
        }));
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(endpoint->all_texts().empty());
    EXPECT_EQ(logs_.count("Sent 1 logs for batching."), 0u);
}

// On the manual clock with the default settings, each chunk of 250 frames is followed by a 10 ms
// pause and the whole batch by a 500 ms pause. Each step records the frames written so far,
// whether the pause and the frames were both seen, and the milliseconds left on the pending
// deadline.
TEST_F(SendersTest, TheBatchPausesRunOnTheClockTenMillisecondsPerChunkThenHalfASecond) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    testing::ScopedManualClock clock;
    auto shared = make_manager(ChannelSettings{});  // the agent's own pauses
    LogBatch batch;
    for (int i = 0; i < 250; ++i) batch.emplace_back("frame " + std::to_string(i), "body");
    provider_->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
    std::vector<std::string> steps;
    run_async([](SharedChannelManager shared, LogsUpToDate flag, const LogBatch& batch, FakeMessageService& peer,
                 testing::ScopedManualClock& clock, std::vector<std::string>& steps) -> core::Task<void> {
        {
            auto manager = co_await shared->lock();
            (void)co_await (*manager)->update_managed_channels(flag);
        }
        // Set by the detached sender when send_batch_logs returns, and held by shared pointer so
        // that the sender and the test both own it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        core::asio::co_spawn(co_await core::asio::this_coro::executor,
                             [](SharedChannelManager shared, const LogBatch& batch, auto done) -> core::Task<void> {
                                 co_await send_batch_logs(shared, "p", batch);
                                 *done = true;
                             }(shared, batch, done),
                             core::asio::detached);
        // Each chunk is written whole, then its pause waits for the clock.
        for (std::size_t sent : {100u, 200u, 250u}) {
            // Exactly one pending timer is the sender's pause, and the count is cumulative: 100,
            // then 200, then 250.
            bool pausing = co_await testing::eventually([&] { return clock->pending() == 1; });
            bool written = co_await testing::eventually([&] { return peer.text_count(0) == sent; });
            steps.push_back(fmt::format("{} {} {}", sent, pausing && written,
                                        std::chrono::duration_cast<std::chrono::milliseconds>(
                                            *clock->next_deadline() - clock->now()).count()));
            // Advancing by exactly the 10 ms pause releases the sender into its next chunk.
            clock->advance(10ms);
        }
        // Then the half second after the batch, with no lock held.
        (void)co_await testing::eventually([&] { return clock->pending() == 1; });
        // During the 500 ms pause the test takes the manager and then the map lock, which shows
        // that the sender holds neither; the map still has its one channel.
        steps.push_back(fmt::format("pause {}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     *clock->next_deadline() - clock->now()).count()));
        {
            auto manager = co_await shared->lock();
            auto map = co_await (*manager)->channels()->lock();
            steps.push_back(fmt::format("free {}", map->size()));
        }
        // 499 ms is one millisecond short, so the sender has not finished; the next millisecond
        // ends the pause.
        clock->advance(499ms);
        steps.push_back(fmt::format("done before {}", static_cast<bool>(*done)));
        clock->advance(1ms);
        steps.push_back(fmt::format("done after {}", co_await testing::eventually([&] { return done->load(); })));
        // Closes the channel on this loop, in real time.
        {
            auto manager = co_await shared->lock();
            auto map = co_await (*manager)->channels()->lock();
            map->clear();
        }
        (void)co_await testing::eventually([&] { return !peer.is_open(0); });
        (void)co_await testing::eventually([] { return false; }, 50ms);
    }(shared, flag_, batch, *endpoint, clock, steps));
    EXPECT_EQ(steps, (std::vector<std::string>{"100 true 10", "200 true 10", "250 true 10", "pause 500", "free 1",
                                                "done before false", "done after true"}));
}

// With a 300 ms batch pause, the call takes at least that long, both frames arrive in order, and
// each entry's body is logged at debug level.
TEST_F(SendersTest, SendBatchLogsLogsEachEntryThenPauses) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto settings = fast_settings();
    settings.batch_pause = 300ms;
    auto shared = make_manager(settings);
    LogBatch batch{{"frame-1", "first\n"}, {"frame-2", "second\n"}};
    auto took = run_async(with_channels<std::chrono::steady_clock::duration>(
        shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))}, flag_,
        [&batch](SharedChannelManager shared) -> core::Task<std::chrono::steady_clock::duration> {
            const auto start = std::chrono::steady_clock::now();
            const bool written = co_await send_batch_logs(shared, "p", batch);
            EXPECT_TRUE(written);
            co_return std::chrono::steady_clock::now() - start;
        }));
    EXPECT_GE(took, 300ms);
    EXPECT_TRUE(::tamberg::testing::wait_until([&] { return endpoint->text_count(0) == 2; }, 5s));
    EXPECT_EQ(endpoint->texts(0), (std::vector<std::string>{"frame-1", "frame-2"}));
    EXPECT_TRUE(logs_.contains(Level::Debug, "Sent Docker log to cloud for program_id p: first\n"));
    EXPECT_TRUE(logs_.contains(Level::Debug, "Sent Docker log to cloud for program_id p: second\n"));
    EXPECT_EQ(batch.size(), 2u);  // read, not consumed
}

// A peer that stops reading, a 300 ms write bound and 100 frames of 512 KiB, about 50 MiB in one
// chunk. The batch fails after the bound, well under 15 s, and the connection is closed, so the
// next send fails at once.
TEST_F(SendersTest, APeerThatStopsReadingFailsTheBatchWithinTheWriteBoundAndLosesItsConnection) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    endpoint->set_stop_reading(true);
    auto settings = fast_settings();
    settings.write_timeout = 300ms;
    auto shared = make_manager(settings);
    LogBatch batch;
    for (int i = 0; i < 100; ++i) batch.emplace_back(std::string(512 * 1024, 'x'), "big");
    struct Outcome {
        std::chrono::steady_clock::duration took;
        ChannelResult later;
    };
    auto outcome = run_async(with_channels<Outcome>(
        shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))}, flag_,
        [&batch](SharedChannelManager shared) -> core::Task<Outcome> {
            const auto start = std::chrono::steady_clock::now();
            const bool written = co_await send_batch_logs(shared, "p", batch);
            EXPECT_FALSE(written);
            const auto took = std::chrono::steady_clock::now() - start;
            // The connection was closed after the cut frame: the next write fails at once.
            auto manager = co_await shared->lock();
            std::vector<std::string> after{"after"};
            auto later = co_await (*manager)->send_program_batch_logs("p", std::move(after));
            co_return Outcome{took, later};
        }));
    EXPECT_GE(outcome.took, 300ms);
    // Room for a loaded machine, and still short of a bound summed over the chunk's 100 frames.
    EXPECT_LT(outcome.took, 15s);
    auto messages = logs_.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        // rfind with start 0 is a prefix test on the logged message.
        return m.rfind("Failed to send batch logs for program_id: p, Error: CannotSendMsgErr(\"the write did not end within 300 ms", 0) == 0;
    })) << logs_.text();
    ASSERT_FALSE(outcome.later);
    EXPECT_EQ(outcome.later.error().kind(), ChannelProviderErr::Kind::CannotSendMsgErr);
    endpoint->set_stop_reading(false);
}

// The line is split at its first blank: the text before it is the timestamp and the rest is the
// body, framed as with entry_frame. A successful send writes no positions file.
TEST_F(SendersTest, SendLogSendsTheLineAsOneEntry) {
    auto endpoint = testing::make_log_channel_endpoint(true);
    auto shared = make_manager();
    const std::string line = "2024-01-02T03:04:05.123456789+00:00 ########### Deployment ID b-1 Deployed #############";
    auto r = run_async(with_channels<core::Status>(shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))},
                                                   flag_, [line](SharedChannelManager shared) -> core::Task<core::Status> {
                                                       co_return co_await send_log(shared, "p", line);
                                                   }));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(::tamberg::testing::wait_until([&] { return endpoint->text_count(0) == 1; }, 5s));
    EXPECT_EQ(endpoint->texts(0).at(0),
              entry_frame("########### Deployment ID b-1 Deployed #############", "2024-01-02T03:04:05.123456789+00:00"));
    EXPECT_TRUE(logs_.contains(Level::Debug,
                               "Sent Docker log to cloud for program_id p: ########### Deployment ID b-1 Deployed #############"));
    // A successful send stores no position.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() / "log_positions" / "p.json"));
}

// No blank in the line, a program with no channel, and a time that does not parse each send
// nothing and still return a success status.
TEST_F(SendersTest, SendLogWithoutKeyOrBlankOrTimeSendsNothingAndSucceeds) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto shared = make_manager();
    auto results = run_async(with_channels<std::vector<bool>>(
        shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))}, flag_,
        [](SharedChannelManager shared) -> core::Task<std::vector<bool>> {
            std::vector<bool> out;
            out.push_back((co_await send_log(shared, "p", "no-blank-at-all")).ok());
            out.push_back((co_await send_log(shared, "other", "2024-01-02T03:04:05Z hello")).ok());
            out.push_back((co_await send_log(shared, "p", "soon hello")).ok());
            co_return out;
        }));
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(endpoint->all_texts().empty());
    EXPECT_FALSE(logs_.text().find("PROGRAM_LOG") != std::string::npos);
}

// A channel under p's key whose socket belongs to another program is not used: the send fails with
// NoChannelFound("p"), logs it, and stores 1704164645.123456789 s minus 60 s as 1704164585123456
// µs.
TEST_F(SendersTest, SendLogToAKeyWhoseSocketIsAnotherProgramsStoresTheEntryTimeMinusAMinute) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto shared = make_manager();
    auto spec = testing::log_channel_grant(*endpoint, "someone-else");
    spec.channel_name = channel_key("p");
    auto r = run_async(with_channels<core::Status>(shared, *provider_, {grant(spec)}, flag_,
                                                   [](SharedChannelManager shared) -> core::Task<core::Status> {
                                                       co_return co_await send_log(shared, "p", "2024-01-02T03:04:05.123456789Z hi");
                                                   }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, R"(NoChannelFound("p"))");
    EXPECT_TRUE(logs_.contains(Level::Debug,
                               R"(Failed to send log: 2024-01-02T03:04:05.123456789Z hi to channel: p, Error: NoChannelFound("p"))"));
    EXPECT_EQ(positions_file("p"), R"({"last_position":{"p":{"timestamp":"1704164585123456"}},"refresh_tailing":false})");
    EXPECT_TRUE(endpoint->all_texts().empty());
}

// A 24 MiB single line to a peer that stops reading, with a 300 ms write bound. A concurrent task
// waits 30 ms, then takes the channel map and reports when it got it; this must come before the
// send ends.
TEST_F(SendersTest, ASingleLineToAPeerThatStopsReadingFailsWithinTheWriteBoundAndHoldsNoMapMeanwhile) {
    auto endpoint = testing::make_log_channel_endpoint(false);
    endpoint->set_stop_reading(true);
    auto settings = fast_settings();
    settings.write_timeout = 300ms;
    auto shared = make_manager(settings);
    const std::string line = "2024-01-02T03:04:05Z " + std::string(24 * 1024 * 1024, 'y');
    struct Outcome {
        ChannelResult result;
        std::chrono::steady_clock::duration map_free_after;
        std::chrono::steady_clock::duration send_ended_after;
    };
    auto outcome = run_async(with_channels<Outcome>(
        shared, *provider_, {grant(testing::log_channel_grant(*endpoint, "p"))}, flag_,
        [&line](SharedChannelManager shared) -> core::Task<Outcome> {
            // The line is split by hand: the first 20 characters are the timestamp, and the body
            // starts after the blank at index 20.
            std::string body = line.substr(21);
            std::string timestamp = line.substr(0, 20);
            auto manager = co_await shared->lock();
            const auto start = std::chrono::steady_clock::now();
            auto map_user = core::Channel<std::chrono::steady_clock::duration>::create(1);
            core::asio::co_spawn(co_await core::asio::this_coro::executor,
                                 [](SharedChannelMap map, auto out, auto start) -> core::Task<void> {
                                     co_await core::sleep(30ms);
                                     auto held = co_await map->lock();
                                     (void)out->try_send(std::chrono::steady_clock::now() - start);
                                 }((*manager)->channels(), map_user, start),
                                 core::asio::detached);
            auto r = co_await (*manager)->send_program_log("p", std::move(body), std::move(timestamp));
            const auto send_ended_after = std::chrono::steady_clock::now() - start;
            auto freed = co_await map_user->receive();
            // If the map user never reports, one hour makes the comparison below fail.
            co_return Outcome{r, freed.value_or(std::chrono::hours(1)), send_ended_after};
        }));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().kind(), ChannelProviderErr::Kind::CannotSendMsgErr);
    // The write bound, not any other, ended the write: the peer never reads, so without it the
    // send would never end.
    EXPECT_EQ(outcome.result.error().text().rfind("the write did not end within 300 ms", 0), 0u)
        << outcome.result.error().text();
    // Meanwhile the map was free: another user of the channels got it before the write ended,
    // not after it. (Against the send's end, not a fixed time: on a loaded machine building the
    // 24 MiB frame holds the loop for longer than the write bound.)
    EXPECT_LT(outcome.map_free_after, outcome.send_ended_after);
    // The failure stores 2024-01-02T03:04:05Z minus a minute: 1704164645 − 60 = 1704164585 s,
    // written as 1704164585000000 µs.
    EXPECT_EQ(positions_file("p"), R"({"last_position":{"p":{"timestamp":"1704164585000000"}},"refresh_tailing":false})");
    endpoint->set_stop_reading(false);
}

}  // namespace
}  // namespace tamberg::channel_manager
