// Figures, not checks: run with --gtest_also_run_disabled_tests (bench/log_channels.sh).
// One channel to a local peer: the entries per second that the batch sender delivers with its
// pauses, and the agent-side CPU per entry.
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include <future>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "channel_manager/harness.hpp"
#include "parts/cc/program_logs.hpp"
#include "parts/deploy/log_positions.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace tamberg::channel_manager {
namespace {

using namespace testing_support;
using parts::cc::entry_frame;
using parts::cc::LogBatch;
using parts::cc::send_batch_logs;
using Clock = std::chrono::steady_clock;

// Voluntary and involuntary context switches of one thread of this process, from /proc.
long thread_context_switches(pid_t tid) {
    // Reads the kernel's status file for this one thread. If the file can't be opened, the loop
    // reads nothing and the total is 0.
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    long total = 0;
    std::string line;
    while (std::getline(status, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            // Matching only at position 0 keeps the "voluntary" key off the "nonvoluntary" line.
            // atol skips the spaces after the colon, and both counts are added together.
            if (line.rfind(key, 0) == 0) total += std::atol(line.c_str() + std::strlen(key));
        }
    }
    return total;
}

// CPU time used so far by one std::thread, read from its pthread CPU clock. It returns 0 when no
// clock id is given. The thread must not be joined yet, because the call uses its native handle.
double thread_cpu_seconds(std::thread& t) {
    clockid_t id;
    if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(LogChannelsBench, DISABLED_OneChannelEntriesPerSecond) {
    testing::TempDir tmp;
    // Log position files go to a temporary directory for this run. The setting is cleared again at
    // the end of the test.
    parts::deploy::set_log_positions_directory_for_testing(tmp.path());
    // Run length comes from the environment and defaults to 20 s. A value atoi can't parse gives 0
    // s, and then no batch is sent.
    const auto seconds = std::chrono::seconds(std::getenv("VARNOKE_BENCH_SECONDS") ? std::atoi(std::getenv("VARNOKE_BENCH_SECONDS")) : 20);
    auto endpoint = testing::make_log_channel_endpoint(false);
    auto provider = std::make_shared<FakeProvider>();
    // A single grant named "p", the same name send_batch_logs targets below.
    provider->set(std::vector{grant(testing::log_channel_grant(*endpoint, "p"))});
    // The agent's own timings: 10 ms after each chunk of 100, 500 ms after each batch.
    auto shared = core::make_guarded(std::make_unique<ChannelManager>(provider, ChannelSettings{}));

    LogBatch batch;
    // A hundred distinct bodies; worker[0] to worker[99] vary their lengths slightly. Each entry
    // pairs the framed entry with its body.
    for (int i = 0; i < 100; ++i) {
        std::string body = "2024-01-02 03:04:05 INFO worker[" + std::to_string(i) + "] handled request in 12 ms\n";
        batch.emplace_back(entry_frame(body, "2024-01-02T03:04:05.123456789Z"), body);
    }

    boost::asio::io_context io;
    auto guard = boost::asio::make_work_guard(io);
    std::promise<std::pair<std::size_t, Clock::duration>> done;
    auto result = done.get_future();
    // The batch is taken by reference and stays alive on this stack, because the test blocks on
    // result.get() until the coroutine has returned.
    boost::asio::co_spawn(
        io,
        [](SharedChannelManager shared, LogsUpToDate flag, const LogBatch& batch,
           Clock::duration run_for) -> core::Task<std::pair<std::size_t, Clock::duration>> {
            {
                // The channels are opened from the grants before the clock starts. The scope frees
                // the lock so send_batch_logs can take it.
                auto m = co_await shared->lock();
                (void)co_await (*m)->update_managed_channels(flag);
            }
            const auto start = Clock::now();
            std::size_t calls = 0;
            // Only whole batches count. A batch begun just before the deadline still finishes, so
            // took can be longer than run_for, and sent is calls × 100.
            while (Clock::now() - start < run_for) {
                co_await send_batch_logs(shared, "p", batch);
                ++calls;
            }
            const auto took = Clock::now() - start;
            auto m = co_await shared->lock();
            co_await close_all(**m);
            co_return std::pair{calls * batch.size(), took};
        }(shared, core::make_guarded(true), batch, seconds),
        [&done](std::exception_ptr, std::pair<std::size_t, Clock::duration> r) { done.set_value(r); });
    std::vector<std::thread> pool;
    // Two threads run the loop. The work guard keeps run() from returning between handlers.
    for (int i = 0; i < 2; ++i) pool.emplace_back([&io] { io.run(); });
    auto [sent, took] = result.get();
    double cpu = 0;
    // CPU is summed before the threads are joined, as thread_cpu_seconds requires.
    for (auto& t : pool) cpu += thread_cpu_seconds(t);
    guard.reset();
    io.stop();
    for (auto& t : pool) t.join();

    // Delivery can lag behind the sends, so this waits up to 10 s for the peer to have received
    // every entry sent.
    ASSERT_TRUE(::tamberg::testing::wait_until([&] { return endpoint->text_count(0) == sent; }, 10s));
    const double secs = std::chrono::duration<double>(took).count();
    // Building the entries is the tailer's share; measured apart.
    const auto build_start = Clock::now();
    std::size_t bytes = 0;
    // Framing alone, 100000 times over the same 100 bodies; bytes / 100000 is the mean frame size.
    for (int i = 0; i < 100000; ++i) bytes += entry_frame(batch[i % 100].second, "2024-01-02T03:04:05.123456789Z").size();
    const double build_us = std::chrono::duration<double, std::micro>(Clock::now() - build_start).count() / 100000;
    std::cout << "one channel, batches of 100 (send_batch_logs): " << sent << " entries in " << secs << " s = "
              << static_cast<double>(sent) / secs << " entries/s; agent CPU " << cpu * 1e6 / static_cast<double>(sent)
              << " us per entry (sending); building an entry " << build_us << " us (" << bytes / 100000
              << " bytes)" << std::endl;
    parts::deploy::set_log_positions_directory_for_testing({});
}

// The manager's own share of the agent's CPU: its three tasks alone with ten quiet channels (and
// with none), on the agent's timings.
TEST(LogChannelsBench, DISABLED_QuietChannelsTasksOnly) {
    testing::TempDir tmp;
    parts::deploy::set_log_positions_directory_for_testing(tmp.path());
    const char* env = std::getenv("VARNOKE_BENCH_SECONDS");
    // Same variable as above, with a default of 60 s here.
    const auto run_for = std::chrono::seconds(env ? std::atoi(env) : 60);
    // The run with no channels gives the baseline cost of the tasks themselves, to compare with
    // ten channels.
    for (int channels : {0, 10}) {
        std::vector<std::unique_ptr<testing::FakeMessageService>> peers;
        std::vector<ChannelGrant> grants;
        for (int i = 0; i < channels; ++i) {
            peers.push_back(testing::make_log_channel_endpoint(false));
            grants.push_back(grant(testing::log_channel_grant(*peers.back(), "p" + std::to_string(i))));
        }
        auto provider = std::make_shared<FakeProvider>();
        provider->set(grants);
        ChannelManager manager(provider, ChannelSettings{});
        boost::asio::io_context io;
        auto guard = boost::asio::make_work_guard(io);
        core::TaskGroup tasks(io.get_executor());
        std::promise<void> started;
        boost::asio::co_spawn(
            io,
            [](ChannelManager& m, core::TaskGroup& tasks) -> core::Task<void> {
                // initialize starts the manager's tasks in `tasks`. The completion handler only
                // reports that this has happened.
                auto r = co_await m.initialize(core::make_guarded(true), tasks);
                EXPECT_TRUE(r);
            }(manager, tasks),
            [&started](std::exception_ptr) { started.set_value(); });
        std::vector<std::thread> pool;
        // Each pool thread writes its own tid while the main thread reads it, so the entries are
        // atomics. The vector is sized once because atomics can't be moved.
        std::vector<std::atomic<pid_t>> tids(4);
        for (int i = 0; i < 4; ++i)
            pool.emplace_back([&io, &tid = tids[static_cast<std::size_t>(i)]] {
                // /proc needs the kernel thread id, which std::thread::id doesn't give.
                tid = static_cast<pid_t>(::syscall(SYS_gettid));
                io.run();
            });
        started.get_future().wait();
        // Three seconds of settling, so start-up work falls before the baseline readings.
        std::this_thread::sleep_for(3s);
        auto switches = [&tids] {
            long total = 0;
            for (const auto& tid : tids) total += thread_context_switches(tid.load());
            return total;
        };
        double cpu0 = 0;
        for (auto& t : pool) cpu0 += thread_cpu_seconds(t);
        const long switches0 = switches();
        const auto start = Clock::now();
        std::this_thread::sleep_for(run_for);
        // Starting from minus the baseline leaves only the CPU used during run_for.
        double cpu = -cpu0;
        for (auto& t : pool) cpu += thread_cpu_seconds(t);
        const long switched = switches() - switches0;
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        std::size_t pings = 0;
        for (const auto& p : peers) pings += p->ping_count();
        std::cout << "channel manager tasks alone, " << channels << " quiet channels over " << secs << " s: CPU " << cpu
                  << " s = " << 100.0 * cpu / secs << " % of one core, " << static_cast<double>(switched) / secs
                  << " context switches a second (the runtime's 4 threads), " << pings << " pings answered" << std::endl;
        // Ends the channels on their loop before the loop goes.
        provider->set(std::nullopt);
        std::promise<void> closed;
        // close_all runs on the manager's own loop, and the main thread blocks until it has
        // finished.
        boost::asio::co_spawn(io, close_all(manager), [&closed](std::exception_ptr) { closed.set_value(); });
        closed.get_future().wait();
        // The tasks are cancelled and awaited while the loop still runs, so they can finish on it
        // before it is stopped.
        tasks.cancel();
        std::promise<void> ended;
        boost::asio::co_spawn(io, tasks.wait(), [&ended](std::exception_ptr) { ended.set_value(); });
        ended.get_future().wait();
        guard.reset();
        io.stop();
        for (auto& t : pool) t.join();
    }
    // Clears the directory setting made at the start.
    parts::deploy::set_log_positions_directory_for_testing({});
}

}  // namespace
}  // namespace tamberg::channel_manager
