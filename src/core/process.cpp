// posix_spawn with pipes, and a pidfd to learn of the exit on the loop: no thread sits in waitpid,
// and a cancelled run kills its child, reaps it and closes every descriptor before it ends.
#include "core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

extern char** environ;

namespace tamberg::core {
namespace {

namespace posix = asio::posix;

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        reset();
        fd = std::exchange(o.fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int release() { return std::exchange(fd, -1); }
};

// The whole output, up to end of file (or a broken pipe). A cancellation ends the read with
// operation_aborted.
Task<std::string> read_all(posix::stream_descriptor& d) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
        if (ec) break;
    }
    co_return out;
}

// The child's status if it has exited (and is reaped now), nothing while it runs. Never blocks.
// A child reaped by someone else (SIGCHLD ignored) reads as exit status 0.
std::optional<ExitStatus> try_reap(pid_t pid) {
    for (;;) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) {
            if (info.si_pid == 0) return std::nullopt;
            ExitStatus s;
            if (info.si_code == CLD_EXITED) s.code = info.si_status;
            else s.signal = info.si_status;
            return s;
        }
        if (errno != EINTR) return ExitStatus{0, std::nullopt};
    }
}

// Waits for the child's exit without holding the thread (the pidfd's readiness; without a pidfd,
// a kernel before 5.3, a short poll) and reaps it. Only a cancellable wait can be cancelled.
Task<ExitStatus> reap(pid_t pid, posix::stream_descriptor* exit_watch, bool cancellable) {
    const auto uncancellable = [] { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)); };
    std::optional<asio::steady_timer> poll;
    for (;;) {
        if (auto status = try_reap(pid)) co_return *status;
        if (exit_watch) {
            if (cancellable) co_await exit_watch->async_wait(posix::descriptor_base::wait_read, asio::use_awaitable);
            else co_await exit_watch->async_wait(posix::descriptor_base::wait_read, uncancellable());
        } else {
            if (!poll) poll.emplace(co_await asio::this_coro::executor);
            poll->expires_after(std::chrono::milliseconds(10));
            if (cancellable) co_await poll->async_wait(asio::use_awaitable);
            else co_await poll->async_wait(uncancellable());
        }
    }
}

}  // namespace

std::string ExitStatus::to_string() const {
    if (code) return fmt::format("exit status: {}", *code);
    if (signal) {
        const char* abbrev = ::sigabbrev_np(*signal);
        if (abbrev) return fmt::format("signal: {} (SIG{})", *signal, abbrev);
        return fmt::format("signal: {}", *signal);
    }
    return "unknown status";
}

Task<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string> args) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return Error::os(errno);
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) co_return Error::os(errno);
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
    // Nothing else: sockets are opened without close-on-exec, and a child holding one keeps a
    // connection open (or a port taken) until it ends.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever the agent set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A group of its own, so that a cancelled run can end the child with everything it started.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    argv.push_back(program.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) co_return Error::os(rc);
    out_w.reset();
    err_w.reset();

    // Every descriptor is owned from here on, whatever ends the run.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    auto ex = co_await asio::this_coro::executor;
    posix::stream_descriptor out(ex, out_r.release());
    posix::stream_descriptor err(ex, err_r.release());
    std::optional<posix::stream_descriptor> exit_watch;
    if (pidfd.fd >= 0) exit_watch.emplace(ex, pidfd.release());
    posix::stream_descriptor* watch = exit_watch ? &*exit_watch : nullptr;

    ProcessOutput result;
    std::exception_ptr cancelled;
    try {
        using namespace asio::experimental::awaitable_operators;
        auto [o, e] = co_await (read_all(out) && read_all(err));
        result.stdout_text = std::move(o);
        result.stderr_text = std::move(e);
        result.status = co_await reap(pid, watch, true);
    } catch (const asio::multiple_exceptions& both) {
        // Both reads were cancelled.
        cancelled = both.first_exception();
    } catch (...) {
        cancelled = std::current_exception();
    }
    if (cancelled) {
        // The child and whatever it started go, and are reaped before the run ends. The wait
        // cannot be cancelled again, and the task's cancellation stays as it is for the caller.
        ::kill(-pid, SIGKILL);
        out.close();
        err.close();
        const bool throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        (void)co_await reap(pid, watch, false);
        co_await asio::this_coro::throw_if_cancelled(throws);
        std::rethrow_exception(cancelled);
    }
    co_return result;
}

namespace {

std::string bound_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

// `||` needs both sides to be values: the run's result, wrapped so it may be empty.
Task<std::optional<Result<ProcessOutput>>> run_to_end(std::string program, std::vector<std::string> args) {
    co_return co_await run_process(std::move(program), std::move(args));
}

}  // namespace

Task<Result<ProcessOutput>> run_process_within(std::string program, std::vector<std::string> args,
                                               std::chrono::milliseconds bound) {
    using namespace asio::experimental::awaitable_operators;
    std::string command = program;
    for (const auto& a : args) command += " " + a;
    auto running = run_to_end(std::move(program), std::move(args));
    auto deadline = sleep(bound);
    auto ended = co_await (std::move(running) || std::move(deadline));
    if (ended.index() == 0) co_return std::move(*std::get<0>(ended));
    co_return Error(ErrorKind::Timeout, fmt::format("{} did not end within {} and was killed", command, bound_text(bound)));
}

Result<ProcessOutput> run_process_blocking(std::string program, std::vector<std::string> args) {
    asio::io_context io;
    std::optional<Result<ProcessOutput>> out;
    // The value is kept here, not passed to co_spawn's completion, which would need an empty Result.
    auto run = [&]() -> Task<void> { out.emplace(co_await run_process(std::move(program), std::move(args))); };
    auto fut = asio::co_spawn(io, run, asio::use_future);
    io.run();
    fut.get();
    return std::move(*out);
}

}  // namespace tamberg::core
