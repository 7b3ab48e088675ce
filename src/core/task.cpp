#include "core/task.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.hpp"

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
    auto strand = asio::make_strand(executor);
    asio::co_spawn(strand, std::move(task),
                   asio::bind_executor(strand, [name = std::move(name), end](std::exception_ptr e) {
                       report_end(name, e, end, false);
                   }));
}

struct TaskGroup::State {
    struct Entry {
        std::string name;
        asio::strand<asio::any_io_executor> strand;
        std::shared_ptr<asio::cancellation_signal> signal;
        // Touched on the task's strand only.
        std::shared_ptr<bool> ended;
        std::shared_ptr<bool> cancel_requested;
    };
    mutable std::mutex m;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Entry> running;
    std::vector<detail::WaiterPtr> waiters;
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(std::string name, Task<void> task, TaskEnd end) {
    spawn(executor_, std::move(name), std::move(task), end);
}

void TaskGroup::spawn(const asio::any_io_executor& executor, std::string name, Task<void> task, TaskEnd end) {
    auto strand = asio::make_strand(executor);
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto ended = std::make_shared<bool>(false);
    auto cancel_requested = std::make_shared<bool>(false);
    std::uint64_t id;
    {
        std::lock_guard l(state_->m);
        id = state_->next_id++;
        state_->running.emplace(id, State::Entry{name, strand, signal, ended, cancel_requested});
    }
    auto on_end = [state = state_, id, name, end, signal, ended, cancel_requested](std::exception_ptr e) {
        *ended = true;
        std::vector<detail::WaiterPtr> waiters;
        {
            std::lock_guard l(state->m);
            state->running.erase(id);
            if (state->running.empty()) waiters.swap(state->waiters);
        }
        report_end(name, e, end, *cancel_requested);
        for (auto& w : waiters) w->fire();
    };
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(strand, std::move(on_end))));
}

void TaskGroup::cancel() {
    std::vector<State::Entry> entries;
    {
        std::lock_guard l(state_->m);
        for (auto& [id, e] : state_->running) entries.push_back(e);
    }
    // On the task's own strand, and only while it has not ended: a signal must not reach a
    // finished task.
    for (auto& e : entries) {
        asio::post(e.strand, [signal = e.signal, ended = e.ended, requested = e.cancel_requested] {
            if (*ended) return;
            *requested = true;
            signal->emit(asio::cancellation_type::terminal);
        });
    }
}

Task<void> TaskGroup::wait() {
    auto state = state_;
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
    co_await detail::wait_on(enlist);
}

std::size_t TaskGroup::size() const {
    std::lock_guard l(state_->m);
    return state_->running.size();
}

}  // namespace tamberg::core
