// posix_spawn with pipes, and a pidfd to learn of the exit on the loop: no thread sits in waitpid.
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
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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

Task<std::string> read_all(posix::stream_descriptor& d) {
    std::string out;
    char buf[16384];
    for (;;) {
        auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        out.append(buf, n);
        if (ec) break;  // end of file (or a broken pipe): the output is what we got
    }
    co_return out;
}

Task<void> wait_readable(posix::stream_descriptor& d) {
    co_await d.async_wait(posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
}

ExitStatus decode(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
    return s;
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
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask, whatever the agent set.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto ex = co_await asio::this_coro::executor;
    posix::stream_descriptor out(ex, out_r.release());
    posix::stream_descriptor err(ex, err_r.release());

    ProcessOutput result;
    using namespace asio::experimental::awaitable_operators;
    {
        auto [o, e] = co_await (read_all(out) && read_all(err));
        result.stdout_text = std::move(o);
        result.stderr_text = std::move(e);
    }
    if (pidfd >= 0) {
        // Readable once the child has exited.
        posix::stream_descriptor exit_watch(ex, pidfd);
        co_await wait_readable(exit_watch);
    }
    // The child has exited (or closed its output), so this returns at once or nearly so.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = decode(status);
    co_return result;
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
