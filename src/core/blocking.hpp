// Blocking work (file trees, big archives) off the runtime's threads: on a one-core device the
// runtime has one thread, and every loop of the agent would stop while it ran there.
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "core/async.hpp"
#include "core/task.hpp"

namespace tamberg::core {

// The executor of the agent's thread for blocking work, started at its first use.
asio::any_io_executor blocking_executor();

// Runs `work` on the blocking thread and resumes the caller on its own executor with its value
// (or its exception). The work runs to its end even when the caller is cancelled meanwhile.
template <typename F, typename R = std::invoke_result_t<F>>
Task<R> run_blocking(F work) {
    static_assert(!std::is_void_v<R>, "run_blocking needs a value to hand back");
    // Named before the co_await: g++ 12 destroys a temporary argument of it twice.
    auto task = [](F f) -> Task<R> { co_return f(); }(std::move(work));
    co_return co_await run_on(blocking_executor(), std::move(task));
}

}  // namespace tamberg::core
