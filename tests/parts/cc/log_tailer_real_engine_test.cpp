// The tailer on the real engine (scripts/engine.sh): a container that prints numbered lines on
// both streams, followed, stopped and resumed from the stored position.
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "channel_manager/harness.hpp"
#include "core/rfc3339.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/cc/log_tailer.hpp"
#include "parts/cc/tailer_recorder.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/fake_engine.hpp"
#include "support/fake_log_channels.hpp"
#include "support/real_engine.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::parts::cc {
namespace {

using namespace std::chrono_literals;
using net::docker::DockerClient;
using testing::block_on;

struct Line {
    std::string timestamp;
    std::string body;
    bool operator==(const Line&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << l.timestamp << " " << l.body; }

core::rfc3339::Instant time_of(const Line& l) { return *core::rfc3339::parse(l.timestamp); }

// The recorder's entries are "timestamp|body".
std::vector<Line> sent_lines(const testing::TailerRecorder& recorder) {
    std::vector<Line> out;
    for (const auto& e : recorder.all_sent()) {
        auto bar = e.find('|');
        out.push_back({e.substr(0, bar), e.substr(bar + 1)});
    }
    return out;
}

// The container's whole log as the engine has it now, both streams in the engine's order.
std::vector<Line> engine_log(DockerClient& client, const std::string& name) {
    net::docker::LogsOptions o;
    o.follow = false;
    return testing::run_async([&]() -> core::Task<std::vector<Line>> {
        std::vector<Line> out;
        auto stream = co_await client.logs(name, o);
        if (!stream) co_return out;
        for (;;) {
            auto [wait, item] = co_await stream->next_for(5s);
            if (wait != net::docker::LogStream::Wait::Item || !item || !*item) break;
            const auto& text = item->value().bytes;
            auto blank = text.find(' ');
            out.push_back({text.substr(0, blank), text.substr(blank + 1)});
        }
        co_return out;
    }());
}

struct StoredState {
    std::optional<std::string> timestamp;
    bool refresh_tailing = false;
};
StoredState stored(const std::string& program) {
    auto loaded = block_on(deploy::LogPositions::load(program));
    StoredState s;
    if (!loaded) return s;
    if (auto it = loaded->last_position.find(program); it != loaded->last_position.end()) s.timestamp = it->second.timestamp;
    s.refresh_tailing = loaded->refresh_tailing;
    return s;
}

struct RealTailerFixture {
    const testing::RealEngine& engine;
    DockerClient client;
    std::string name;
    testing::TempDir positions;

    explicit RealTailerFixture(const testing::RealEngine& e, const std::string& prefix)
        : engine(e), client(DockerClient::at_socket(e.socket)), name(testing::unique_container_name(prefix)) {
        deploy::set_log_positions_directory_for_testing(positions.path());
    }
    ~RealTailerFixture() {
        (void)block_on(client.remove_container(name, net::docker::RemoveOptions(false, true, false)));
        deploy::set_log_positions_directory_for_testing(deploy::log_positions_directory_default);
    }

    // Lines "out-N" and "err-N" every 50 ms, `count` of each (0: forever); a stop ends it at once.
    void create(int count) {
        net::docker::CreateContainerOptions create(name, engine.image);
        const std::string limit = count > 0 ? "[ $i -lt " + std::to_string(count) + " ]" : "true";
        create.cmd = std::vector<std::string>{
            "sh", "-c",
            "trap 'exit 0' TERM; i=0; while " + limit +
                "; do i=$((i+1)); echo out-$i; echo err-$i >&2; sleep 0.05 & wait $!; done; "
                "while true; do sleep 1 & wait $!; done"};
        auto id = block_on(client.create_container(create));
        ASSERT_TRUE(id.ok()) << id.error().chain();
    }
    void start() {
        auto started = block_on(client.start_container(name));
        ASSERT_TRUE(started.ok()) << started.error().chain();
    }
    void stop() { (void)block_on(client.stop_container(name)); }

    TailerSettings settings() const {
        TailerSettings s;
        s.docker_socket = engine.socket;
        s.timings = TailerTimings{100ms, 150ms, 200ms, 300ms};
        return s;
    }

    // Runs one tailer until `done` says so (checked every 50 ms, at most `limit`), then stops it.
    // Each run ends once `done` holds; the limit only bounds a run that goes wrong, with room for
    // an engine on a loaded machine (a reopen waits its 6 s pause before the engine streams).
    void tail_until(testing::TailerRecorder& recorder, const std::function<bool()>& done,
                    std::chrono::milliseconds limit = 60s) {
        tail_until(recorder.io(), done, limit);
    }
    void tail_until(TailerIo io, const std::function<bool()>& done, std::chrono::milliseconds limit = 60s,
                    std::function<core::Task<void>()> before = {}, std::function<core::Task<void>()> after = {}) {
        testing::run_async([&]() -> core::Task<void> {
            if (before) co_await before();
            auto [tx, rx] = core::Watch<bool>::create(false);
            auto ex = co_await core::asio::this_coro::executor;
            auto ended = core::Channel<int>::create(1);
            core::asio::co_spawn(ex,
                                 program_log_task(name, ShutdownReceiver{rx}, io,
                                                  settings()),
                                 [ended](std::exception_ptr) { ended->try_send(1); });
            auto deadline = std::chrono::steady_clock::now() + limit;
            while (!done() && std::chrono::steady_clock::now() < deadline) co_await core::sleep(50ms);
            tx.send(true);
            co_await ended->receive();
            if (after) co_await after();
        }(), limit + 10s);
    }
};

// The numbers of one stream's lines, in the order sent.
std::vector<int> numbers(const std::vector<Line>& lines, const std::string& stream) {
    std::vector<int> out;
    for (const auto& l : lines)
        if (l.body.rfind(stream + "-", 0) == 0) out.push_back(std::stoi(l.body.substr(stream.size() + 1)));
    return out;
}

std::vector<int> one_to(int n) {
    std::vector<int> v;
    for (int i = 1; i <= n; ++i) v.push_back(i);
    return v;
}

// What a stored position lets through: the lines strictly later than it.
std::vector<Line> later_than(const std::vector<Line>& lines, const std::string& position) {
    auto after = core::rfc3339::Instant::from_unix_micros(std::stoll(position));
    std::vector<Line> out;
    for (const auto& l : lines)
        if (time_of(l) > after) out.push_back(l);
    return out;
}

std::string minus_60_s(const Line& l) { return std::to_string(time_of(l).minus_seconds(60).unix_micros()); }

TEST(RealEngineTailer, BothStreamsArriveInOrderAndNoneIsLost) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    RealTailerFixture f(engine, "vk-tail");
    f.create(40);
    f.start();
    testing::TailerRecorder recorder;
    recorder.advance = update_log_position;
    f.tail_until(recorder, [&] { return recorder.all_sent().size() >= 80; });
    auto lines = sent_lines(recorder);
    EXPECT_EQ(numbers(lines, "out"), one_to(40));
    EXPECT_EQ(numbers(lines, "err"), one_to(40));
    EXPECT_EQ(lines.size(), 80u);
    for (const auto& l : lines) EXPECT_EQ(l.body.back(), '\n') << l;  // the body keeps its newline
    // Exactly what the engine holds, in its order.
    EXPECT_EQ(lines, engine_log(f.client, f.name));
    // The last kept line's time minus 60 s is the stored position.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(stored(f.name).timestamp, minus_60_s(lines.back()));
}

TEST(RealEngineTailer, EntriesReachTheProgramsLogChannelInTheirExactForm) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    using namespace channel_manager::testing_support;
    RealTailerFixture f(engine, "vk-channel");
    f.create(30);
    f.start();
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto provider = std::make_shared<FakeProvider>();
    provider->set(std::vector<channel_manager::ChannelGrant>{grant(testing::log_channel_grant(*endpoint, f.name))});
    auto manager = core::make_guarded(std::make_unique<channel_manager::ChannelManager>(provider, fast_settings()));
    auto flag = core::make_guarded(true);
    // Done once every line arrived and the last batch's position was stored: the position moves
    // only after its batch was written, so a stop right after the last frame may precede it.
    auto all_sent_and_stored = [&] {
        if (endpoint->all_texts().size() < 60) return false;
        auto whole = engine_log(f.client, f.name);
        return !whole.empty() && stored(f.name).timestamp == minus_60_s(whole.back());
    };
    f.tail_until(
        channel_tailer_io(manager), all_sent_and_stored, 60s,
        [&]() -> core::Task<void> {
            auto m = co_await manager->lock();
            auto opened = co_await (*m)->update_managed_channels(flag);
            EXPECT_TRUE(opened.ok());
        },
        [&]() -> core::Task<void> {
            auto m = co_await manager->lock();
            co_await close_all(**m);
        });
    std::vector<std::string> want;
    for (const auto& l : engine_log(f.client, f.name)) want.push_back(entry_frame(l.body, l.timestamp));
    EXPECT_EQ(want.size(), 60u);
    EXPECT_EQ(endpoint->all_texts(), want);
    // The agent's advance: the last line's time minus 60 s.
    auto last = engine_log(f.client, f.name).back();
    EXPECT_EQ(stored(f.name).timestamp, minus_60_s(last));
}

TEST(RealEngineTailer, ResumesFromTheStoredPositionAfterAStopAndAfterAProgramStart) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    RealTailerFixture f(engine, "vk-resume");
    f.create(0);
    f.start();

    // First run, stopped mid-stream.
    testing::TailerRecorder first;
    first.advance = update_log_position;
    f.tail_until(first, [&] { return first.all_sent().size() >= 20; });
    auto first_lines = sent_lines(first);
    ASSERT_GE(first_lines.size(), 20u);
    auto position = stored(f.name).timestamp;
    ASSERT_TRUE(position.has_value());
    // The position follows every accepted line: the last one sent, or one accepted after it whose
    // batch the stop cut off (an engine that writes lines fractions of a millisecond apart has some).
    {
        const auto logged = engine_log(f.client, f.name);
        auto at = std::find_if(logged.begin(), logged.end(), [&](const Line& l) { return minus_60_s(l) == *position; });
        ASSERT_NE(at, logged.end()) << *position << " is no logged line's time minus 60 s";
        EXPECT_GE(time_of(*at), time_of(first_lines.back()));
    }

    // Second run from that position: the container goes on writing meanwhile, then stops (its
    // stream ends); everything later than the position arrives, nothing at or before it.
    testing::TailerRecorder second;
    second.advance = update_log_position;
    std::optional<std::chrono::steady_clock::time_point> stopped;
    // Stops the container once `recorder` has `n` lines; done when the last batch had time to go.
    auto stop_after = [&](testing::TailerRecorder& recorder, std::size_t n) {
        return [&recorder, n, &stopped, &f] {
            if (!stopped && recorder.all_sent().size() >= n) {
                f.stop();
                stopped = std::chrono::steady_clock::now();
            }
            return stopped && std::chrono::steady_clock::now() - *stopped > 700ms;
        };
    };
    f.tail_until(second, stop_after(second, first_lines.size() + 20));
    auto whole = engine_log(f.client, f.name);
    auto second_lines = sent_lines(second);
    EXPECT_EQ(second_lines, later_than(whole, *position));
    EXPECT_GT(second_lines.size(), first_lines.size());

    // A program start stores its start time: none of the earlier lines is sent again. The freeze
    // mark keeps the position where the start put it.
    deploy::DockerManager manager(f.client, core::make_guarded(true));
    auto started = block_on(manager.start_container(f.name));
    ASSERT_TRUE(started.ok()) << started.error().chain();
    auto start_position = stored(f.name).timestamp;
    ASSERT_TRUE(start_position.has_value());
    ASSERT_TRUE(block_on(deploy::LogPositions::update(f.name, [](deploy::LogPositions& p) {
                    p.refresh_tailing = true;
                    return true;
                })).ok());
    testing::TailerRecorder third;
    third.advance = update_log_position;
    stopped.reset();
    f.tail_until(third, stop_after(third, 20));
    whole = engine_log(f.client, f.name);
    auto third_lines = sent_lines(third);
    EXPECT_EQ(third_lines, later_than(whole, *start_position));
    EXPECT_GE(third_lines.size(), 20u);
    for (const auto& l : first_lines)
        EXPECT_EQ(std::count(third_lines.begin(), third_lines.end(), l), 0) << l;
    EXPECT_EQ(stored(f.name).timestamp, start_position);
    EXPECT_TRUE(stored(f.name).refresh_tailing);
}

// A container whose every run writes "run{R}-1" to "run{R}-5" (R counts its runs in a file of its
// own), then either waits for its stop or exits by itself.
void create_counting_runs(RealTailerFixture& f, bool exits, std::optional<std::string> restart_policy) {
    net::docker::CreateContainerOptions create(f.name, f.engine.image);
    const std::string end = exits ? "sleep $((3 - n > 0 ? 3 - n : 0)); exit 1"
                                  : "while true; do sleep 1 & wait $!; done";
    create.cmd = std::vector<std::string>{
        "sh", "-c",
        "trap 'exit 0' TERM; n=$(cat /runs 2>/dev/null || echo 0); n=$((n+1)); echo $n > /runs; i=0; "
        "while [ $i -lt 5 ]; do i=$((i+1)); echo run$n-$i; sleep 0.1 & wait $!; done; " + end};
    if (restart_policy) {
        net::docker::HostConfig host;
        host.restart_policy = net::docker::RestartPolicy(*restart_policy, 0);
        create.host_config = host;
    }
    auto id = block_on(f.client.create_container(create));
    ASSERT_TRUE(id.ok()) << id.error().chain();
}

// Whether every line of runs 1 to `runs` was sent.
bool all_runs_sent(const testing::TailerRecorder& recorder, int runs) {
    std::set<std::string> bodies;
    for (const auto& l : sent_lines(recorder)) bodies.insert(l.body);
    for (int r = 1; r <= runs; ++r)
        for (int i = 1; i <= 5; ++i)
            if (!bodies.count(fmt::format("run{}-{}\n", r, i))) return false;
    return true;
}

TEST(RealEngineTailer, AContainerRestartedThroughTheEngineIsFollowedInEveryRun) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    RealTailerFixture f(engine, "vk-restarted");
    create_counting_runs(f, /*exits=*/false, std::nullopt);
    f.start();
    testing::TailerRecorder recorder;
    recorder.advance = update_log_position;
    int restarts = 0;
    // Stopped and started again by the engine, not through the tailer, twice.
    f.tail_until(
        recorder,
        [&] {
            if (restarts < 2 && all_runs_sent(recorder, restarts + 1)) {
                f.stop();
                f.start();
                ++restarts;
            }
            return all_runs_sent(recorder, 3);
        },
        60s);
    EXPECT_EQ(restarts, 2);
    EXPECT_TRUE(all_runs_sent(recorder, 3)) << ::testing::PrintToString(sent_lines(recorder));
}

TEST(RealEngineTailer, AContainerThatExitsUnderRestartPolicyAlwaysIsFollowedInEveryRun) {
    VARNOKE_REQUIRE_REAL_ENGINE(engine);
    RealTailerFixture f(engine, "vk-always");
    // The first run lasts a few seconds, so that the tailer finds it running.
    create_counting_runs(f, /*exits=*/true, std::string("always"));
    f.start();
    testing::TailerRecorder recorder;
    recorder.advance = update_log_position;
    f.tail_until(recorder, [&] { return all_runs_sent(recorder, 3); }, 60s);
    EXPECT_TRUE(all_runs_sent(recorder, 3)) << ::testing::PrintToString(sent_lines(recorder));
}

}  // namespace
}  // namespace tamberg::parts::cc
