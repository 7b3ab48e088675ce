// The agent executable as a test starts it, kept off what belongs to the machine: it runs in a
// private mount namespace whose /opt and /run are test folders (the agent keeps its state in
// /opt/varnoke, and its log tailer always opens /run's docker.sock), its engine is the test
// engine when the environment names one (through DOCKER_HOST and as /run/docker.sock), and no
// proxy variable of the machine reaches it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::testing {

// The proxy variables, in both spellings: a machine with one set would route the tests' loopback
// requests through it.
const std::vector<std::string>& proxy_variables();

class AgentProcess {
public:
    struct Options {
        std::filesystem::path cwd;
        std::map<std::string, std::string> env_set;  // added to (or replacing in) this process's environment
        std::vector<std::string> env_unset;
        // The folder that is the agent's /opt; a fresh one of its own when empty.
        std::filesystem::path opt;
        // When set: the agent's standard error, in place of the file err() reads.
        int stderr_fd = -1;
    };

    AgentProcess(const std::string& exe, const std::vector<std::string>& args, Options options);

    std::optional<int> wait_for(std::chrono::milliseconds timeout) { return process_->wait_for(timeout); }
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
        return process_->wait_for_stderr(text, timeout);
    }
    bool running() { return process_->running(); }
    void kill() { process_->kill(); }
    pid_t pid() const { return process_->pid(); }
    std::string out() const { return process_->out(); }
    std::string err() const { return process_->err(); }

    // The agent's /opt and /run as seen from the test.
    const std::filesystem::path& opt() const { return opt_; }
    const std::filesystem::path& run() const { return run_.path(); }

private:
    std::optional<TempDir> own_opt_;
    std::filesystem::path opt_;
    TempDir run_;
    std::optional<ChildProcess> process_;  // ends before the folders it mounts
};

}  // namespace tamberg::testing
