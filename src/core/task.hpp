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
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>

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

}  // namespace tamberg::core
