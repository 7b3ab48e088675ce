// Self-update: the agent writes the update script and starts it as a transient systemd unit,
// outside its own service, then returns. The script does the update (see auto_update.sh).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"
#include "core/process.hpp"
#include "parts/cc/program_control.hpp"

namespace tamberg::parts::cc {

inline constexpr const char* auto_update_script_path = "/tmp/varnoke_auto_update.sh";
inline constexpr std::string_view upgrade_check_placeholder = "{{UPGRADE_CHECK_HOST}}";

// The template as stored in the executable, placeholder included.
std::string_view auto_update_script_template();
// The template with every placeholder replaced by `check_host` (a base URL such as
// "https://host:port").
std::string render_auto_update_script(std::string_view check_host);
// "https://" + the build's update host.
std::string upgrade_check_host();

// Starts the update unit (or gives up) and returns; never waits for the update itself.
core::Task<void> handle_self_update_message();

// Logs "{context}. status={} stdout='{}' stderr='{}'" at error level, the outputs as text and trimmed.
void log_command_failure(std::string_view context, const core::ProcessOutput& output);

// What the agent remembers between requests: the unit it started last, so that a second request
// does not start a second update while the first still runs.
struct SelfUpdateState {
    core::AsyncMutex<std::optional<std::string>> last_unit;
};

struct SelfUpdateSettings {
    std::filesystem::path script_path = auto_update_script_path;
    std::string check_host = upgrade_check_host();
    // The process's own by default; tests bring a fresh one.
    std::shared_ptr<SelfUpdateState> state;
    // Each command's bound: the link's receive loop waits for them.
    std::chrono::milliseconds command_timeout = core::local_command_timeout;
};

// Writes the script (never through a planted link or file), makes it executable and starts the
// unit; returns once the unit has started or a step has failed.
core::Task<void> handle_self_update_message(SelfUpdateSettings settings);

}  // namespace tamberg::parts::cc
