// Child processes run to completion without holding a worker thread: the program is found through
// PATH, standard input is empty, standard output and error are captured.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"

namespace tamberg::core {

struct ExitStatus {
    std::optional<int> code;    // set when the process exited
    std::optional<int> signal;  // set when a signal ended it

    bool success() const { return code && *code == 0; }
    // "exit status: 1" or "signal: 9 (SIGKILL)"
    std::string to_string() const;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_text;  // raw bytes
    std::string stderr_text;  // raw bytes
};

// Runs the program with the arguments; a non-zero exit is a successful result with that status.
Task<Result<ProcessOutput>> run_process(std::string program, std::vector<std::string> args);

// How long a local command (ip, uname, systemctl, the WireGuard and update commands) may run: one
// that hangs must not hold the link, a refresh or the online check for good.
inline constexpr std::chrono::seconds local_command_timeout{60};

// `run_process`, or, when the command does not end within `bound`, a failure of kind Timeout
// whose text names the command and the bound ("ip --json route list did not end within 60 s and
// was killed"); the child and what it started are killed and reaped then.
Task<Result<ProcessOutput>> run_process_within(std::string program, std::vector<std::string> args,
                                               std::chrono::milliseconds bound);

// The same on a private loop in the calling thread, for plain blocking callers.
Result<ProcessOutput> run_process_blocking(std::string program, std::vector<std::string> args);

}  // namespace tamberg::core
