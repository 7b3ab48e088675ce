#include "main/runtime.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "core/log.hpp"

namespace tamberg::main {
namespace {

core::Task<void> throws_runtime_error() {
    co_await core::sleep(std::chrono::milliseconds(1));
    throw std::runtime_error("engine socket exploded");
}

core::Task<void> throws_an_int() {
    co_await core::sleep(std::chrono::milliseconds(1));
    throw 42;
}

// A start-up that throws ends the whole process with status 1 and says what happened, whatever
// the thrown type; the worker threads are still running when it does.
TEST(RuntimeDeathTest, AThrowingStartUpEndsTheProcessWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            core::log::install({});
            run_runtime(throws_runtime_error);
        },
        ::testing::ExitedWithCode(1), "ERROR: Failed to start the runtime: engine socket exploded\n");
    EXPECT_EXIT(run_runtime(throws_an_int), ::testing::ExitedWithCode(1),
                "ERROR: Failed to start the runtime: an exception that is not a std::exception\n");
}

}  // namespace
}  // namespace tamberg::main
