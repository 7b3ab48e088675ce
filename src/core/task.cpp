#include "core/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/loops.hpp"
#include "core/strand.hpp"

namespace tamberg::core {

namespace {

// Logs a task's end when it is news: a failure, or the return of a task that should not return.
// An expected end and the end its owner asked for are silent.
void report_end(const std::string& name, const std::exception_ptr& e, TaskEnd end, bool cancelled) {
    if (!e) {
        if (end == TaskEnd::Unexpected && !cancelled) log::error(task_target, "Task {} ended unexpectedly", name);
        return;
    }
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        if (!(cancelled && se.code() == asio::error::operation_aborted))
            log::error(task_target, "Task {} failed: {}", name, se.what());
    } catch (const std::exception& ex) {
        log::error(task_target, "Task {} failed: {}", name, ex.what());
    } catch (...) {
        log::error(task_target, "Task {} failed: unknown exception", name);
    }
}

}  // namespace

void spawn_task(const asio::any_io_executor& executor, std::string name, Task<void> task, TaskEnd end) {
    spawn_task_on(new_strand(next_loop(executor)), std::move(name), std::move(task), end);
}

namespace {
// Starts `task` from a post of its own: co_spawn dispatches, so a task spawned from a handler of
// the same thread would otherwise run inline, in its spawner's stack, before the spawner goes on.
template <typename Handler>
void start(const asio::any_io_executor& executor, Task<void> task, Handler handler) {
    asio::post(executor, [executor, task = std::move(task), handler = std::move(handler)]() mutable {
        asio::co_spawn(executor, std::move(task), std::move(handler));
    });
}
}  // namespace

void spawn_task_on(const asio::any_io_executor& executor, std::string name, Task<void> task, TaskEnd end) {
    start(executor, std::move(task), asio::bind_executor(executor, [name = std::move(name), end](std::exception_ptr e) {
              report_end(name, e, end, false);
          }));
}

struct TaskHandle::State {
    State(std::string n, Strand s) : name(std::move(n)), strand(std::move(s)) {}
    const std::string name;
    const Strand strand;
    // Used on the strand only.
    asio::cancellation_signal signal;
    bool cancel_requested = false;

    mutable std::mutex m;
    bool ended = false;
    std::exception_ptr failure;
    std::vector<detail::WaiterPtr> waiters;

    bool has_ended() const {
        std::lock_guard l(m);
        return ended;
    }
    void finish(std::exception_ptr e) {
        std::vector<detail::WaiterPtr> woken;
        {
            std::lock_guard l(m);
            ended = true;
            failure = std::move(e);
            woken.swap(waiters);
        }
        for (auto& w : woken) w->fire();
    }
};

namespace {
// On the task's own strand, and only while it has not ended: a signal must not reach a finished
// task. A task that has not started yet gets it as it starts (see TaskGroup::spawn).
void request_cancel(const std::shared_ptr<TaskHandle::State>& task) {
    asio::post(task->strand, [task] {
        if (task->has_ended()) return;
        task->cancel_requested = true;
        task->signal.emit(asio::cancellation_type::terminal);
    });
}
}  // namespace

void TaskHandle::cancel() const { request_cancel(state_); }

Task<std::exception_ptr> TaskHandle::wait() const {
    auto state = state_;
    auto enlist = [&state](detail::WaiterPtr w) {
        {
            std::lock_guard l(state->m);
            if (!state->ended) {
                detail::forget_done(state->waiters);
                state->waiters.push_back(std::move(w));
                return;
            }
        }
        w->fire();
    };
    co_await detail::wait_on(enlist);
    std::lock_guard l(state->m);
    co_return state->failure;
}

bool TaskHandle::ended() const { return state_->has_ended(); }

struct TaskGroup::State {
    mutable std::mutex m;
    bool cancelled = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::shared_ptr<TaskHandle::State>> running;
    std::vector<detail::WaiterPtr> waiters;
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
    std::vector<std::string> still_running;
    {
        std::lock_guard l(state_->m);
        for (auto& [id, task] : state_->running) still_running.push_back(task->name);
    }
    cancel();
    for (auto& name : still_running) log::error(task_target, "Task {} still ran when its group ended", name);
}

TaskHandle TaskGroup::spawn(std::string name, Task<void> task, TaskEnd end) {
    return spawn(next_loop(executor_), std::move(name), std::move(task), end);
}

TaskHandle TaskGroup::spawn(const asio::any_io_executor& executor, std::string name, Task<void> task, TaskEnd end) {
    auto entry = std::make_shared<TaskHandle::State>(name, new_strand(executor));
    std::uint64_t id;
    {
        std::unique_lock l(state_->m);
        if (state_->cancelled) {
            l.unlock();
            log::error(task_target, "Task {} was not started: its group has been cancelled", name);
            entry->finish(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
            return TaskHandle(std::move(entry));
        }
        id = state_->next_id++;
        state_->running.emplace(id, entry);
    }
    auto on_end = [state = state_, id, end, entry](std::exception_ptr e) {
        std::vector<detail::WaiterPtr> waiters;
        {
            std::lock_guard l(state->m);
            state->running.erase(id);
            if (state->running.empty()) waiters.swap(state->waiters);
        }
        if (end != TaskEnd::Awaited) report_end(entry->name, e, end, entry->cancel_requested);
        entry->finish(std::move(e));
        for (auto& w : waiters) w->fire();
    };
    // Started from a post of its own (see start). A cancel() from another thread between the
    // registration above and this post emits before the task has a handler in the signal's slot:
    // the start emits it again.
    asio::post(entry->strand, [entry, task = std::move(task), on_end = std::move(on_end)]() mutable {
        asio::co_spawn(entry->strand, std::move(task),
                       asio::bind_cancellation_slot(entry->signal.slot(),
                                                    asio::bind_executor(entry->strand, std::move(on_end))));
        if (entry->cancel_requested && !entry->has_ended()) entry->signal.emit(asio::cancellation_type::terminal);
    });
    return TaskHandle(std::move(entry));
}

void TaskGroup::cancel() {
    std::vector<std::shared_ptr<TaskHandle::State>> tasks;
    {
        std::lock_guard l(state_->m);
        state_->cancelled = true;
        for (auto& [id, task] : state_->running) tasks.push_back(task);
    }
    for (auto& task : tasks) request_cancel(task);
}

namespace {
// Until every task of the group has ended. Only a cancellable wait can be cancelled.
Task<void> all_ended(std::shared_ptr<TaskGroup::State> state, bool cancellable) {
    auto enlist = [&state](detail::WaiterPtr w) {
        {
            std::lock_guard l(state->m);
            if (!state->running.empty()) {
                detail::forget_done(state->waiters);
                state->waiters.push_back(std::move(w));
                return;
            }
        }
        w->fire();
    };
    if (cancellable) {
        co_await detail::wait_on(enlist);
        co_return;
    }
    auto initiation = [&enlist](auto handler) { enlist(detail::Waiter::make(std::move(handler))); };
    auto uncancellable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
    co_await asio::async_initiate<decltype(uncancellable), void(boost::system::error_code)>(initiation, uncancellable);
}
}  // namespace

Task<void> TaskGroup::wait() { co_await all_ended(state_, true); }

// Once begun, a stop waits for every task, whatever cancels its caller meanwhile: a group must not
// end before its tasks. The caller's cancellation stays as it is for the caller.
Task<void> TaskGroup::stop() {
    cancel();
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await all_ended(state_, false);
    co_await asio::this_coro::throw_if_cancelled(throwing);
}

Task<void> TaskGroup::stop_after(Task<void> body) {
    std::exception_ptr end;
    try {
        co_await std::move(body);
    } catch (...) {
        end = std::current_exception();
    }
    // A cancelled task throws at its next wait by default, the start of stop() included: this one
    // must still wait for its tasks to end.
    const bool throwing = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await stop();
    co_await asio::this_coro::throw_if_cancelled(throwing);
    if (end) std::rethrow_exception(end);
}

std::size_t TaskGroup::size() const {
    std::lock_guard l(state_->m);
    return state_->running.size();
}

}  // namespace tamberg::core
