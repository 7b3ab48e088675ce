// Stand-ins for platform commands (sudo, ip, systemd-run, service...): small bash scripts in a
// temporary directory that record each call and answer as the test tells them. The directory can
// be made the whole PATH for the stand-ins' lifetime, so that no real platform command runs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace tamberg::testing {

class StandIns {
public:
    struct Answer {
        int exit_code = 0;
        std::string stdout_text;
        std::string stderr_text;
    };

    StandIns();
    ~StandIns();
    StandIns(const StandIns&) = delete;
    StandIns& operator=(const StandIns&) = delete;

    // A command that records its call and answers the same every time.
    void add(const std::string& name, const Answer& answer);
    void add(const std::string& name) { add(name, Answer{}); }
    // A command that records its call and then runs `bash_body` (its arguments in "$@").
    void add_script(const std::string& name, const std::string& bash_body);

    // Every call so far, in order: the command's name and its arguments, separated by single blanks.
    std::vector<std::string> calls() const;
    // The calls whose line starts with `prefix`.
    std::vector<std::string> calls_starting(const std::string& prefix) const;

    const std::filesystem::path& dir() const { return dir_.path(); }
    // The file the stand-ins append their calls to.
    std::filesystem::path call_log() const { return dir_.path() / "calls.log"; }

    // Makes the directory the whole PATH until the object ends (the stand-ins themselves see
    // /usr/bin and /bin). Call before any thread of the test starts.
    void use_as_path();
    const std::filesystem::path& bin() const { return bin_; }

private:
    TempDir dir_;
    std::filesystem::path bin_;
    bool path_set_ = false;
    std::string saved_path_;
};

// The text as a single-quoted bash word.
std::string bash_quote(const std::string& text);

}  // namespace tamberg::testing
