#include "core/process.hpp"

#include <cerrno>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

}  // namespace
}  // namespace tamberg::core
