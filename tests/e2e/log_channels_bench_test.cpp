// Figures, not checks: run with --gtest_also_run_disabled_tests (bench/log_channels.sh).
// The agent executable with ten quiet channels (CPU and RSS over a minute), and what a channel
// that goes away costs: when the program's position is frozen, when the channel is dropped and
// when it is back.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/child_process.hpp"
#include "support/fake_cloud.hpp"
#include "support/fake_log_channels.hpp"
#include "support/free_port.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace tamberg::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// VARNOKE_BENCH_SECONDS overrides the fallback. atoi gives 0 for a non-number, so a bad value
// makes the measuring loops end at once.
std::chrono::seconds bench_seconds(int fallback) {
    const char* v = std::getenv("VARNOKE_BENCH_SECONDS");
    return std::chrono::seconds(v ? std::atoi(v) : fallback);
}

// The agent is the process whose working directory is the test's directory.
pid_t agent_pid(const std::filesystem::path& cwd) {
    // Only numeric /proc entries are processes. One whose cwd link cannot be read sets ec and is
    // skipped, and the first match wins; -1 means no process had the test directory as its working
    // directory.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path() / "cwd", ec);
        if (!ec && target == cwd) return static_cast<pid_t>(std::stoi(name));
    }
    return -1;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name in parentheses may itself hold spaces or ')'. Cutting after the last ')'
    // plus the following space leaves the state as field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    // Fields are counted from 3, so utime is field 14 and stime field 15, both in clock ticks.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stol(f);
        if (i == 15) stime = std::stol(f);
    }
    // Ticks become seconds; for example 250 + 50 ticks at 100 ticks a second gives 3.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Voluntary and involuntary context switches of all the process's threads.
long context_switches(pid_t pid) {
    long total = 0;
    std::error_code ec;
    // The error_code overload yields an empty range if the process has gone, so the total is then
    // 0 instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string line; std::getline(in, line);) {
            // Both counters of every thread are added, so the figure covers all of the agent's
            // threads together.
            for (const std::string key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"})
                if (line.rfind(key, 0) == 0) total += std::stol(line.substr(key.size()));
        }
    }
    return total;
}

// dir holds the config and is the agent's working directory, which agent_pid relies on. device is
// passed as the agent's device folder, where the position files are read from.
struct Agent {
    TempDir dir;
    TempDir device;
    std::unique_ptr<AgentProcess> process;

    // level becomes LOG_FILTER_LEVEL; the second bench uses "debug" because it looks for messages
    // in stderr.
    explicit Agent(const char* level) {
        dir.write("config/default.yml",
                  "agent_id: agent-bench\nagent_secret: s3cret\nhttp_port: " + std::to_string(free_port()) + "\n");
        // The process is started only after the config file is written, since the agent reads it
        // at start-up.
        process = std::make_unique<AgentProcess>(
            VARNOKE_AGENT_TEST_EXE, std::vector<std::string>{"start"},
            AgentProcess::Options{dir.path(),
                                  {{"SSL_CERT_FILE", TestCa::instance().ca_cert_path()}, {"LOG_FILTER_LEVEL", level}},
                                  {},
                                  device.path()});
    }
};

TEST(LogChannelsBench, DISABLED_TenQuietChannelsCpuAndRss) {
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    std::vector<std::unique_ptr<FakeMessageService>> peers;
    std::vector<GrantSpec> grants;
    // VARNOKE_BENCH_CHANNELS overrides the default of ten channels.
    const char* count = std::getenv("VARNOKE_BENCH_CHANNELS");
    const int channels = count ? std::atoi(count) : 10;
    for (int i = 0; i < channels; ++i) {
        // Endpoints alternate between the two flag values, so each run mixes both kinds in equal
        // numbers (for an even count).
        peers.push_back(make_log_channel_endpoint(i % 2 == 0));
        grants.push_back(log_channel_grant(*peers.back(), "program-" + std::to_string(i)));
    }
    serve_grants(cloud, grants);
    Agent agent("info");
    // Measuring starts only after the channel manager is up, so connecting is not counted in the
    // figures.
    ASSERT_TRUE(agent.process->wait_for_stderr("Channel manager initialized successfully.", 20s)) << agent.process->err();
    const pid_t pid = agent_pid(agent.dir.path());
    ASSERT_GT(pid, 0);
    // A further 5 s of settling keeps start-up work out of the CPU and switch deltas.
    std::this_thread::sleep_for(5s);
    const double cpu0 = cpu_seconds(pid);
    const long switches0 = context_switches(pid);
    const long rss0 = rss_kib(pid);
    const auto start = Clock::now();
    long rss_max = rss0;
    const auto run_for = bench_seconds(60);
    while (Clock::now() - start < run_for) {
        std::this_thread::sleep_for(1s);
        // RSS is sampled once a second, so the maximum can miss a shorter peak.
        rss_max = std::max(rss_max, rss_kib(pid));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU and context switches are deltas against the figures taken at the start.
    const double cpu = cpu_seconds(pid) - cpu0;
    const long switched = context_switches(pid) - switches0;
    const long rss1 = rss_kib(pid);
    std::size_t pings = 0, connections = 0;
    for (const auto& p : peers) {
        pings += p->ping_count();
        connections += p->connection_count();
    }
    std::cout << channels << " quiet channels over " << elapsed << " s: CPU " << cpu << " s = " << 100.0 * cpu / elapsed
              << " % of one core, " << static_cast<double>(switched) / elapsed << " context switches a second; RSS " << rss0 << " KiB at the start, " << rss1 << " KiB at the end, " << rss_max
              << " KiB at most; " << pings << " pings answered, " << connections << " connections" << std::endl;
    // The one check: one connection per channel means no channel was reopened during the run.
    EXPECT_EQ(connections, static_cast<std::size_t>(channels));
}

TEST(LogChannelsBench, DISABLED_AChannelGoneForLonger) {
    FakeCloud cloud(FakeCloud::Options{true, 18443});
    auto silent = make_log_channel_endpoint(false);
    auto dropped = make_log_channel_endpoint(false);
    serve_grants(cloud, {log_channel_grant(*silent, "silent"), log_channel_grant(*dropped, "dropped")});
    Agent agent("debug");
    ASSERT_TRUE(agent.process->wait_for_stderr("Channel manager initialized successfully.", 20s)) << agent.process->err();
    // 4 s lets both channels connect and be pinged before they are taken away.
    std::this_thread::sleep_for(4s);

    // One peer stops answering, the other goes away altogether: its connection is cut and new
    // ones are refused until it is back.
    const auto t0 = Clock::now();
    silent->set_answer_pings(false);
    // From here on, new connections to this peer are refused with 503.
    dropped->set_reject_status(503);
    // Cuts this peer's first connection.
    dropped->drop(0);
    auto since = [&] { return std::chrono::duration<double>(Clock::now() - t0).count(); };
    auto file = [&](const std::string& p) { return agent.device.read("varnoke/programs/log_positions/" + p + ".json"); };
    // -1 means not seen yet; each time is recorded once, at the first pass that sees it.
    double frozen = -1, removed = -1, reopened = -1, dropped_gone = -1;
    const auto gone_for = bench_seconds(30);
    bool restored = false;
    double restored_at = -1, dropped_back = -1;
    // The loop allows 20 s after the peer comes back for the channel to reconnect.
    while (since() < std::chrono::duration<double>(gone_for).count() + 20) {
        const auto err = agent.process->err();
        if (frozen < 0 && file("silent").find("\"refresh_tailing\":true") != std::string::npos) frozen = since();
        if (removed < 0 && err.find("Channel 'program-log-channel-silent' failed to respond") != std::string::npos)
            removed = since();
        // A second connection means the removed silent channel was opened again.
        if (reopened < 0 && silent->connection_count() == 2) reopened = since();
        if (dropped_gone < 0 && err.find("Failed to update managed channels: WebSocket connection failed") != std::string::npos)
            dropped_gone = since();
        // Once gone_for has passed, the peer accepts connections again.
        if (!restored && since() >= std::chrono::duration<double>(gone_for).count()) {
            dropped->set_reject_status(0);
            restored = true;
            restored_at = since();
        }
        // This time is measured from the restore, not from t0.
        if (restored && dropped_back < 0 && dropped->connection_count() == 2) dropped_back = since() - restored_at;
        // The loop can end early once both reconnections have been seen; the other times may stay
        // at -1.
        if (dropped_back >= 0 && reopened >= 0) break;
        // Times are only as fine as this 20 ms poll.
        std::this_thread::sleep_for(20ms);
    }
    std::cout << "silent peer: position frozen after " << frozen << " s, channel removed after " << removed
              << " s, reopened after " << reopened << " s" << std::endl;
    std::cout << "peer gone for " << gone_for.count() << " s: first failed reopen after " << dropped_gone
              << " s (the channel was dropped before), position frozen: "
              << (file("dropped").find("\"refresh_tailing\":true") != std::string::npos ? "yes" : "no")
              << ", channel back " << dropped_back << " s after the peer" << std::endl;
}

}  // namespace
}  // namespace tamberg::testing
