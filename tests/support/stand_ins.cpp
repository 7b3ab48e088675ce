#include "support/stand_ins.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamberg::testing {

// Each quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s' and bash
// reads back the original text unchanged.
std::string bash_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

StandIns::StandIns() : bin_(dir_.path() / "bin") { std::filesystem::create_directories(bin_); }

StandIns::~StandIns() {
    if (path_set_) ::setenv("PATH", saved_path_.c_str(), 1);
}

void StandIns::add_script(const std::string& name, const std::string& bash_body) {
    const auto path = bin_ / name;
    {
        std::ofstream out(path, std::ios::trunc);
        // One short append per call: O_APPEND keeps concurrent calls on lines of their own.
        out << "#!/bin/bash\n"
            << "line=" << bash_quote(name) << "; for a in \"$@\"; do line+=\" $a\"; done\n"
            << "printf '%s\\n' \"$line\" >> " << bash_quote(call_log().string()) << "\n"
            << "export PATH=/usr/bin:/bin\n"
            << bash_body << "\n";
    }
    ::chmod(path.c_str(), 0755);
}

void StandIns::add(const std::string& name, const Answer& answer) {
    std::ostringstream body;
    // Empty texts print nothing, and printf '%s' adds no trailing newline, so the output is
    // exactly the given text.
    if (!answer.stdout_text.empty()) body << "printf '%s' " << bash_quote(answer.stdout_text) << "\n";
    if (!answer.stderr_text.empty()) body << "printf '%s' " << bash_quote(answer.stderr_text) << " >&2\n";
    body << "exit " << answer.exit_code;
    add_script(name, body.str());
}

std::vector<std::string> StandIns::calls() const {
    std::vector<std::string> out;
    std::ifstream in(call_log());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> StandIns::calls_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& c : calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

void StandIns::use_as_path() {
    if (!path_set_) {
        const char* p = std::getenv("PATH");
        saved_path_ = p ? p : "";
        path_set_ = true;
    }
    ::setenv("PATH", bin_.c_str(), 1);
}

}  // namespace tamberg::testing
