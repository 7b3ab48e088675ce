/*
 * Starts an executable with posix_spawn, with an environment copied from this process's own, minus
 * the unset names, plus the set names. The child's stdin is /dev/null, and its stdout and stderr
 * go to files in the temp folder whose names carry the pid and a counter. The exit is learned by
 * polling waitpid, and status_ keeps the result, so later waits, running() and kill() never reap
 * twice. The destructor kills the child and removes both files.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tamberg::testing {

ChildProcess::ChildProcess(const std::string& exe, const std::vector<std::string>& args, Options options) {
    // The pid together with this counter gives each child of each test process its own pair of
    // file names.
    static int counter = 0;
    auto base = std::filesystem::temp_directory_path() /
                ("varnoke-child-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    out_path_ = base.string() + ".out";
    err_path_ = base.string() + ".err";

    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Names are unset first and set afterwards, so a name that appears in both lists ends up set.
    for (const auto& k : options.env_unset) env.erase(k);
    for (const auto& [k, v] : options.env_set) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // envp and argv point into env_strings and argv_strings, which must outlive the posix_spawn
    // call below.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{exe};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The given descriptor is duplicated onto 2 in the child; the caller keeps ownership of it,
    // and err_path_ is then never created.
    if (options.stderr_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, options.stderr_fd, 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // addchdir_np is a glibc extension; the directory change happens in the child before exec.
    if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
    int rc = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
}

ChildProcess::~ChildProcess() {
    kill();
    std::error_code ec;
    std::filesystem::remove(out_path_, ec);
    std::filesystem::remove(err_path_, ec);
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (status_) return status_;
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A death by signal is reported as 128 plus the signal number, as shells do; SIGKILL,
            // for example, gives 128 + 9 = 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // The child is polled every 10 ms until the deadline passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool ChildProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
    (void)wait_until([&] { return err().find(text) != std::string::npos || !running(); }, timeout);
    return err().find(text) != std::string::npos;
}

// A zero timeout amounts to one non-blocking waitpid, which also reaps the child and caches
// status_ if it has ended.
bool ChildProcess::running() { return !wait_for(std::chrono::milliseconds(0)).has_value(); }

void ChildProcess::kill() {
    if (pid_ > 0 && running()) {
        ::kill(pid_, SIGKILL);
        // The child is reaped after SIGKILL, for up to 10 s, so status_ is set and no zombie is
        // left behind.
        wait_for(std::chrono::seconds(10));
    }
}

std::string ChildProcess::out() const { return read_text(out_path_); }
std::string ChildProcess::err() const { return read_text(err_path_); }

}  // namespace tamberg::testing
