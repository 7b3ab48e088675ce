// Starts an executable as a user would (own working directory and environment), captures its
// standard output and error, and kills it when the test is done with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tamberg::testing {

class ChildProcess {
public:
    struct Options {
        std::filesystem::path cwd;
        std::map<std::string, std::string> env_set;  // added to (or replacing in) this process's environment
        std::vector<std::string> env_unset;
        // When set: the child's standard error, in place of the file err() reads.
        int stderr_fd = -1;
    };

    ChildProcess(const std::string& exe, const std::vector<std::string>& args, Options options);
    ~ChildProcess();  // kills it if still running

    // Waits for the exit; the exit status, or nothing if it is still running after `timeout`.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Waits until standard error holds `text`; false on time-out or exit.
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    bool running();
    void kill();

    pid_t pid() const { return pid_; }
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path out_path_, err_path_;
};

}  // namespace tamberg::testing
