#include "parts/cc/logs_supervisor.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/task.hpp"
#include "core/text.hpp"
#include "parts/cc/cc_handler.hpp"
#include "parts/cc/program_logs_steps.hpp"

namespace tamberg::parts::cc {

namespace {

core::Task<std::optional<std::vector<api::DeviceProgram>>> fetch_within(const ProgramLogsSettings& settings) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto fetch = settings.fetch_device_programs();
    auto deadline = core::sleep(settings.fetch_timeout);
    auto fetched = co_await (std::move(fetch) || std::move(deadline));
    if (fetched.index() == 0) co_return std::move(std::get<0>(fetched));
    co_return std::nullopt;
}

// The recorded logs task: its handle and its watch's sending side, which knows whether any
// receiving side (the task's own, its tailers') is left.
struct RunningLogsTask {
    core::TaskHandle task;
    core::Watch<bool>::Sender shutdown;
};

std::string failure_debug(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return "Panic(" + core::text::debug_quoted(e.what()) + ")";
    } catch (...) {
        return "Panic(..)";
    }
}

RunningLogsTask start_logs_task(core::TaskGroup& tasks, const SupervisorSettings& settings) {
    auto [sender, receiver] = core::Watch<bool>::create(false);
    auto task = settings.logs_task(ShutdownReceiver{std::move(receiver)});
    // Its end is reported by the supervisor, when it stops the task.
    auto handle = tasks.spawn("program logs task", std::move(task), core::TaskEnd::Awaited);
    return RunningLogsTask{std::move(handle), std::move(sender)};
}

core::Task<void> stop_logs_task(RunningLogsTask running, StopTexts texts) {
    if (running.shutdown.receiver_count() > 0) {
        // Logged first, so that the line comes before what the signal sets off on other threads.
        core::log::debug(cc_handler_target, "{}", texts.signal);
        running.shutdown.send(true);
    }
    auto failure = co_await running.task.wait();
    if (failure)
        core::log::error(cc_handler_target, "Program logs task failed to finish gracefully: {}", failure_debug(failure));
    else
        core::log::debug(cc_handler_target, "{}", texts.graceful);
}

}  // namespace

namespace {

// The supervisor's stop: true for its signal, false once its sending side is gone.
core::Task<bool> until_stopped(core::Watch<bool>::Receiver& watch) {
    for (;;) {
        const bool changed = co_await watch.changed();
        if (!changed) co_return false;
        if (watch.current()) co_return true;
    }
}

// Runs `step` unless the stop comes first, which is then recorded in `stopped` (the step is
// cancelled where it waits).
template <typename T>
core::Task<std::optional<T>> unless_stopped(core::Task<T> step, ShutdownReceiver& shutdown,
                                            std::optional<bool>& stopped) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto stop = until_stopped(shutdown.watch);
    auto first = co_await (std::move(step) || std::move(stop));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    stopped = std::get<1>(first);
    co_return std::nullopt;
}

core::Task<bool> retry_wait(std::chrono::milliseconds duration) {
    co_await core::sleep(duration);
    co_return true;
}

}  // namespace

core::Task<void> start_program_logs(ShutdownReceiver shutdown, ProgramLogsSettings settings) {
    core::log::info(program_logs_target, "Starting fetching and sending program logs for any active program channels.");
    // Both are needed to start the tailers, and each is asked for again until it comes: an
    // engine that is still starting, or one failed fetch, must not leave every program untailed
    // until the tailing happens to be restarted. What came is kept.
    std::optional<bool> stopped;
    std::optional<std::set<std::string>> containers;
    std::optional<std::vector<api::DeviceProgram>> programs;
    auto retry_pause = settings.retry_pause;
    for (;;) {
        if (!containers) {
            // Named first, as every step here: g++ 12 destroys a temporary argument of a co_await twice.
            auto listing = settings.container_names();
            auto listed = co_await unless_stopped(std::move(listing), shutdown, stopped);
            if (stopped) break;
            containers = std::move(*listed);
            if (!containers)
                core::log::error(program_logs_target, "Could not list the containers, so no program is tailed.");
        }
        if (!programs) {
            auto fetch = fetch_within(settings);
            auto fetched = co_await unless_stopped(std::move(fetch), shutdown, stopped);
            if (stopped) break;
            programs = std::move(*fetched);
            if (!programs)
                core::log::error(program_logs_target, "Could not get remote state, so didn't start program logging.");
        }
        if (containers && programs) break;
        auto wait = retry_wait(retry_pause);
        co_await unless_stopped(std::move(wait), shutdown, stopped);
        if (stopped) break;
        retry_pause = std::min(retry_pause * 2, settings.retry_pause_max);
    }
    if (!stopped) {
        auto executor = co_await core::asio::this_coro::executor;
        for (const auto& program : *programs)
            if (containers->count(program.id)) settings.start_tailer(executor, program.id, shutdown);
        stopped = co_await until_stopped(shutdown.watch);
    }
    if (*stopped) core::log::debug(program_logs_target, "Shutdown signal received for program logs, exiting.");
    core::log::info(program_logs_target, "Stopped fetching and sending program logs.");
}

namespace {

core::Task<void> supervise(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date, SupervisorSettings settings,
                           core::TaskGroup& logs_tasks) {
    // Nothing changes what a pass decides but these two values (the recorded task stays recorded
    // when it ends by itself), so the supervisor sleeps until one of them was written: it acts at
    // once on a change and costs nothing while none comes. The views are made before the first
    // look, so a write in between only brings one more pass.
    auto mode_changes = mode->changes();
    auto flag_changes = logs_up_to_date->changes();
    std::optional<RunningLogsTask> running;
    for (;;) {
        const ConnectionMode now = co_await mode->get();
        // One value at a time, never both locks together. Not read while autonomous: a program
        // start holds the flag while the engine starts its container, which must not hold up a stop.
        const bool up_to_date = now == ConnectionMode::Online ? co_await logs_up_to_date->get() : true;
        switch (supervisor_step(now, up_to_date, running.has_value())) {
            case SupervisorAction::None:
                break;
            case SupervisorAction::Stop:
                co_await stop_logs_task(std::move(*std::exchange(running, std::nullopt)), autonomous_stop_texts);
                break;
            case SupervisorAction::Restart:
                co_await stop_logs_task(std::move(*std::exchange(running, std::nullopt)), refresh_stop_texts);
                [[fallthrough]];
            case SupervisorAction::Start:
                // Set before the task runs, so that a clearing while it starts restarts it again.
                co_await logs_up_to_date->set(true);
                running = start_logs_task(logs_tasks, settings);
                break;
        }
        // While autonomous the flag is not looked at, so only the mode can call for a pass.
        if (now == ConnectionMode::Online) co_await core::select_random(mode_changes, flag_changes);
        else co_await mode_changes.changed();
    }
}

}  // namespace

core::Task<void> send_program_logs(SharedConnectionMode mode, SharedLogsUpToDate logs_up_to_date,
                                   SupervisorSettings settings) {
    // The running logs task: a cancellation of the supervisor stops it, and the supervisor ends
    // only once it has ended.
    core::TaskGroup logs_tasks(co_await core::asio::this_coro::executor);
    auto supervising = supervise(std::move(mode), std::move(logs_up_to_date), std::move(settings), logs_tasks);
    co_await logs_tasks.stop_after(std::move(supervising));
}

}  // namespace tamberg::parts::cc
