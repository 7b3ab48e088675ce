#include "core/process.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/run_async.hpp"

namespace tamberg::core {
namespace {

TEST(ProcessTest, CapturesOutputsAndExitStatus) {
    auto r = testing::run_async(run_process("sh", {"-c", "printf out; printf err >&2; exit 3"}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->stdout_text, "out");
    EXPECT_EQ(r->stderr_text, "err");
    EXPECT_FALSE(r->status.success());
    EXPECT_EQ(r->status.to_string(), "exit status: 3");
}

TEST(ProcessTest, StandardInputIsEmpty) {
    auto r = testing::run_async(run_process("cat", {}));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status.success());
    EXPECT_EQ(r->stdout_text, "");
}

TEST(ProcessTest, SignalIsReported) {
    auto r = testing::run_async(run_process("sh", {"-c", "kill -9 $$"}));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->status.code.has_value());
    EXPECT_EQ(r->status.to_string(), "signal: 9 (SIGKILL)");
}

TEST(ProcessTest, MissingProgramCannotBeStarted) {
    auto r = testing::run_async(run_process("varnoke-no-such-program", {"x"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(r.error().os_error(), ENOENT);
    EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
}

// The descriptors a child has open, as `ls -l /proc/self/fd` lists them: the one `ls` opens to
// read that directory is left out.
std::vector<std::string> child_descriptors(const std::string& listing) {
    std::vector<std::string> fds;
    std::istringstream lines(listing);
    std::string line;
    while (std::getline(lines, line)) {
        const auto arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        const std::string target = line.substr(arrow + 4);
        if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
        const auto name_end = arrow;
        const auto name_start = line.rfind(' ', name_end - 1) + 1;
        fds.push_back(line.substr(name_start, name_end - name_start));
    }
    return fds;
}

TEST(ProcessTest, AChildGetsOnlyItsStandardDescriptors) {
    // A listener, a connection and a socket and a pipe opened without close-on-exec, as the
    // agent's own are while it starts children.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor listener(io, {boost::asio::ip::address_v4::loopback(), 0});
    boost::asio::ip::tcp::socket client(io);
    client.connect(listener.local_endpoint());
    auto accepted = listener.accept();
    const int raw = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(raw, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    auto r = testing::run_async(run_process("ls", {"-l", "/proc/self/fd"}));
    ::close(raw);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->status.success()) << r->stderr_text;
    EXPECT_EQ(child_descriptors(r->stdout_text), (std::vector<std::string>{"0", "1", "2"})) << r->stdout_text;
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    auto r = testing::run_async(
        run_process("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; head -c 500000 /dev/zero | tr '\\0' o"}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, std::string(500000, 'o'));
    EXPECT_EQ(r->stderr_text, std::string(300000, 'e'));
}

TEST(ProcessTest, ChildrenRunSideBySideWithoutHoldingThreads) {
    // Four one-second sleeps on a single worker thread finish together.
    auto start = std::chrono::steady_clock::now();
    auto ok = testing::run_async(
        []() -> Task<bool> {
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::future<Result<ProcessOutput>>> runs;
            auto ch = Channel<bool>::create(4);
            for (int i = 0; i < 4; ++i)
                asio::co_spawn(ex, [](std::shared_ptr<Channel<bool>> ch) -> Task<void> {
                    std::vector<std::string> args{"1"};
                    auto r = co_await run_process("sleep", std::move(args));
                    co_await ch->send(r && r->status.success());
                }(ch), asio::detached);
            bool all = true;
            for (int i = 0; i < 4; ++i) all = all && *(co_await ch->receive());
            co_return all;
        }(),
        std::chrono::seconds(30), 1);
    EXPECT_TRUE(ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(ProcessTest, BlockingWrapper) {
    auto r = run_process_blocking("echo", {"a b"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_text, "a b\n");
}

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n - 1;  // the iterator's own
}

// This process's children running `comm`, from /proc.
std::vector<pid_t> children_named(const std::string& comm) {
    std::vector<pid_t> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::stringstream text;
        text << in.rdbuf();
        const auto stat = text.str();
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == ::getpid() && stat.substr(open + 1, close - open - 1) == comm) out.push_back(std::stoi(name));
    }
    return out;
}

// Reaped: no longer our child, and gone (a zombie would still answer).
bool reaped(pid_t pid) {
    siginfo_t info{};
    const bool not_ours = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    return not_ours && ::kill(pid, 0) != 0 && errno == ESRCH;
}

template <typename P>
bool within(std::chrono::seconds bound, P done) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct CancelCase {
    const char* point;
    std::vector<std::string> command;  // run with sh -c
    std::string comm;                  // the child to find and to see gone
    int turns;                         // loop turns given to the run once the child is there
};

class CancelledRun : public ::testing::TestWithParam<CancelCase> {};

// The run goes on one worker thread, the test watches from its own: a run that held the worker
// (a blocking wait for the child) would not end within the bound, far below the child's 30 s.
TEST_P(CancelledRun, KillsAndReapsTheChildAndClosesEveryDescriptorWithoutHoldingTheThread) {
    const auto& c = GetParam();
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::jthread worker([&] { io.run(); });
    struct Stop {
        asio::io_context& io;
        ~Stop() { io.stop(); }
    } stop{io};
    std::vector<pid_t> child;
    struct KillLeft {
        std::vector<pid_t>& child;
        ~KillLeft() {  // only ever needed when the run failed to
            for (auto pid : child) ::kill(pid, SIGKILL);
        }
    } kill_left{child};
    // A first run brings up the loop's own descriptors, so that only the run's are counted.
    std::promise<bool> warmed;
    asio::co_spawn(io, [&]() -> Task<void> { warmed.set_value((co_await run_process("true", {})).ok()); }, asio::detached);
    ASSERT_TRUE(warmed.get_future().get());
    const auto before = open_descriptors();

    const auto earlier = children_named(c.comm);
    asio::cancellation_signal signal;
    std::promise<std::exception_ptr> ended;
    auto run = [&]() -> Task<void> {
        std::vector<std::string> args{"-c"};
        args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
        (void)co_await run_process("sh", std::move(args));
    };
    asio::co_spawn(io, run(), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) { ended.set_value(e); }));

    // The run's child is the one that was not there before.
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        child.clear();
        for (auto pid : children_named(c.comm))
            if (std::find(earlier.begin(), earlier.end(), pid) == earlier.end()) child.push_back(pid);
        return child.size() == 1;
    })) << c.point;
    std::promise<void> emitted;
    asio::co_spawn(io, [&]() -> Task<void> {
        for (int i = 0; i < c.turns; ++i) co_await asio::post(io, asio::use_awaitable);
        signal.emit(asio::cancellation_type::terminal);
        emitted.set_value();
    }, asio::detached);
    auto end = ended.get_future();
    const bool in_time = end.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << c.point << ": the cancelled run held its thread";
    if (in_time) {
        auto e = end.get();
        ASSERT_TRUE(e) << c.point << ": the cancelled run ended as if it had not been cancelled";
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            EXPECT_EQ(se.code(), asio::error::operation_aborted) << c.point;
        }
        EXPECT_TRUE(reaped(child[0])) << c.point << ": the child was not killed and reaped";
        EXPECT_EQ(open_descriptors(), before) << c.point;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AtEachPoint, CancelledRun,
    ::testing::Values(
        // Both outputs open and silent: the cancel finds the reads waiting.
        CancelCase{"during a read", {"exec sleep 30"}, "sleep", 20},
        // The pipe is kept full, so a read ends at once each turn and the cancel lands while one
        // has completed and the next has not begun.
        CancelCase{"between two reads", {"exec yes"}, "yes", 200},
        // Both outputs closed: the reads have ended and the run waits for the exit.
        CancelCase{"during the exit wait", {"exec sleep 30 >&- 2>&-"}, "sleep", 50}),
    [](const auto& info) {
        std::string name = info.param.point;
        for (auto& ch : name)
            if (ch == ' ') ch = '_';
        return name;
    });

}  // namespace
}  // namespace tamberg::core
