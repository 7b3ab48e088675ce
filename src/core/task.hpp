// Starting tasks: a named task whose failure or unexpected end is logged under its name, and a
// group that owns long-lived tasks so that they can be cancelled and waited for.
//
// Each task runs on a strand of its own (of the executor given): a task can then be cancelled,
// and its `||` races are safe, however many threads run the io_context.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async.hpp"

namespace tamberg::core {

inline constexpr std::string_view task_target = "tamberg::core::task";

// Whether a task's return is news: a long-lived loop should never return, a one-off task does.
enum class TaskEnd { Unexpected, Expected };

// Starts `task` detached. An exception ends it with "Task {name} failed: {what}", a return of a
// long-lived task with "Task {name} ended unexpectedly" (both errors); any other end is silent.
// Nothing restarts it.
void spawn_task(const asio::any_io_executor& executor, std::string name, Task<void> task,
                TaskEnd end = TaskEnd::Unexpected);

// The owner of a set of tasks. Tasks end by themselves (logged as by spawn_task) or by cancel(),
// which ends each at its next wait with operation_aborted (silently).
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    // Cancels what still runs; does not wait.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    void spawn(std::string name, Task<void> task, TaskEnd end = TaskEnd::Unexpected);
    // The same, on a strand of `executor` instead of the group's (a server that spreads its
    // connections over several io_contexts).
    void spawn(const asio::any_io_executor& executor, std::string name, Task<void> task,
               TaskEnd end = TaskEnd::Unexpected);
    // Asks every running task to stop; tasks spawned later are not affected.
    void cancel();
    // Until every task spawned so far has ended.
    Task<void> wait();
    // Tasks still running.
    std::size_t size() const;
    const asio::any_io_executor& executor() const { return executor_; }

    struct State;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

// Runs `task` on `executor` (a strand, say) and hands its value back to the awaiting task. Unlike
// co_spawn with use_awaitable it needs no default-constructible T, which a Result is not.
//
// The caller's cancellation reaches the task through a signal of our own, emitted on `executor`:
// Boost 1.81's co_spawn forwards it through a pointer into state that is freed when the task
// ends, so a cancellation emitted from another thread of the pool as the task ends crashed.
template <typename T>
Task<T> run_on(asio::any_io_executor executor, Task<T> task) {
    std::optional<T> out;
    auto run = [&]() -> Task<void> { out.emplace(co_await std::move(task)); };
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    auto caller = state.slot();
    struct Forwarding {
        asio::cancellation_slot slot;
        ~Forwarding() {
            if (slot.is_connected()) slot.clear();
        }
    } forwarding{caller};
    if (caller.is_connected()) {
        caller.assign([signal, executor](asio::cancellation_type type) {
            asio::post(executor, [signal, type] { signal->emit(type); });
        });
    }
    co_await asio::co_spawn(executor, run, asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
    co_return std::move(*out);
}

}  // namespace tamberg::core
