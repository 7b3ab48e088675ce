// Starting tasks: a named task whose failure or unexpected end is logged under its name, and a
// group that owns long-lived tasks so that they can be cancelled and waited for.
//
// Each task runs on a strand of its own, made from the runtime's own executor whatever executor
// it is given (see core/strand.hpp): a task can then be cancelled, its `||` races are safe, and
// tasks spawned from inside a task still run beside it, however many threads run the runtime. A
// new task goes to the runtime's next loop (see core/loops.hpp), unless it is given the executor
// to run on.
#pragma once

#include <cstdint>
#include <exception>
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
#include "core/strand.hpp"

namespace tamberg::core {

inline constexpr std::string_view task_target = "tamberg::core::task";

// Whether a task's return is news: a long-lived loop should never return, a one-off task does.
// An awaited task's end is its owner's to report, through its handle.
enum class TaskEnd { Unexpected, Expected, Awaited };

// Starts `task` detached. An exception ends it with "Task {name} failed: {what}", a return of a
// long-lived task with "Task {name} ended unexpectedly" (both errors); any other end is silent.
// Nothing restarts it.
void spawn_task(const asio::any_io_executor& executor, std::string name, Task<void> task,
                TaskEnd end = TaskEnd::Unexpected);
// The same, on `executor` itself rather than a strand of its own: for the parts of one component
// that must run one at a time (a stream's reader and writers), on a strand they share or on a
// loop that one thread runs (see core/loops.hpp).
void spawn_task_on(const asio::any_io_executor& executor, std::string name, Task<void> task,
                   TaskEnd end = TaskEnd::Unexpected);

// One task of a group, for its owner: it can be cancelled and awaited by itself.
class TaskHandle {
public:
    struct State;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Asks the task to stop: it ends at its next wait with operation_aborted. Nothing once it
    // has ended.
    void cancel() const;
    // Until the task has ended: null when it returned, else what ended it (operation_aborted
    // for a cancellation or a refused start).
    Task<std::exception_ptr> wait() const;
    bool ended() const;

private:
    std::shared_ptr<State> state_;
};

// The owner of a set of tasks. Tasks end by themselves (logged as by spawn_task) or by cancel(),
// which ends each at its next wait with operation_aborted (silently).
//
// A group ends its tasks before it ends: its owner awaits stop() (or runs its own body through
// stop_after). A task still running when the group is destroyed is cancelled and logged, since
// nothing would see it end.
class TaskGroup {
public:
    explicit TaskGroup(asio::any_io_executor executor);
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    TaskHandle spawn(std::string name, Task<void> task, TaskEnd end = TaskEnd::Unexpected);
    // The same, on a strand of `executor`'s own loop instead of the next one (a server that has
    // accepted a connection onto that loop).
    TaskHandle spawn(const asio::any_io_executor& executor, std::string name, Task<void> task,
                     TaskEnd end = TaskEnd::Unexpected);
    // Asks every running task to stop. The group takes no task after it: a later spawn is
    // refused (logged, the task never runs).
    void cancel();
    // Until every task spawned so far has ended.
    Task<void> wait();
    // cancel(), then waits until every task spawned so far has ended, whatever cancels the caller
    // meanwhile (it cannot be cancelled once begun).
    Task<void> stop();
    // Runs `body`, then stops the group however `body` ended (a cancellation included) and
    // passes that end on: an owner that ends leaves none of its tasks running.
    Task<void> stop_after(Task<void> body);
    // Tasks still running.
    std::size_t size() const;
    const asio::any_io_executor& executor() const { return executor_; }

    struct State;

private:
    asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

// Runs `task` on `executor` (a strand, say) and hands its value back to the awaiting task, with
// `slot` as the task's cancellation slot: its signal must be emitted on `executor` alone. Unlike
// co_spawn with use_awaitable it needs no default-constructible T, which a Result is not.
template <typename T>
Task<T> run_on(asio::any_io_executor executor, Task<T> task, asio::cancellation_slot slot) {
    std::optional<T> out;
    auto run = [&]() -> Task<void> { out.emplace(co_await std::move(task)); };
    co_await asio::co_spawn(executor, run, asio::bind_cancellation_slot(slot, asio::use_awaitable));
    co_return std::move(*out);
}

// The same, cancelled with the caller.
//
// The caller's cancellation reaches the task through a signal of our own, emitted on `executor`:
// Boost 1.81's co_spawn forwards it through a pointer into state that is freed when the task
// ends, so a cancellation emitted from another thread of the pool as the task ends crashed.
template <typename T>
Task<T> run_on(asio::any_io_executor executor, Task<T> task) {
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
    auto running = run_on(executor, std::move(task), signal->slot());  // named: g++ 12 co_await temporaries
    co_return co_await std::move(running);
}

}  // namespace tamberg::core
