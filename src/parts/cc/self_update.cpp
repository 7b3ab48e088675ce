/*
 * Carries out a self-update request by starting a detached transient systemd unit that runs an
 * update script. The handler holds the state's last_unit lock for its whole run, so requests are
 * handled one after another. If the unit recorded by an earlier request still runs, the request is
 * dropped. Otherwise the script is rendered from the embedded template, written on the blocking
 * thread and made executable. It is then started under a fresh unit name, and that name is
 * recorded only once systemd-run succeeds. Every external command is bounded by the settings'
 * command timeout.
 */
#include "parts/cc/self_update.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "build_config.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/result.hpp"
#include "core/text.hpp"
#include "parts/cc/program_control.hpp"

namespace tamberg::parts::cc {
namespace {

// Output bytes are converted to text with invalid UTF-8 replaced, then trimmed at both ends.
std::string trimmed_text(std::string_view bytes) {
    return std::string(core::text::trim(core::text::lossy_utf8(bytes)));
}

// Whatever is at the path goes first; the new file is created exclusively and never through a
// link, so no other user can plant the file or swap in their own.
core::Status write_script(const std::filesystem::path& path, std::string_view text) {
    // A missing file is fine. Any other unlink failure aborts before anything is created.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::Error::os(errno);
    // O_EXCL makes the open fail if something reappeared at the path after the unlink. O_NOFOLLOW
    // refuses a symbolic link there.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) return core::Error::os(errno);
    std::size_t done = 0;
    int err = 0;
    // write may accept only part of the text, so the loop continues from the offset it has
    // reached. A call interrupted by a signal is retried.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The umask may have taken bits off the creation mode.
    if (err == 0 && ::fchmod(fd, 0700) != 0) err = errno;
    // The descriptor is always closed, but a close error is reported only when no earlier step
    // failed.
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) return core::Error::os(err);
    return core::Unit{};
}

std::shared_ptr<SelfUpdateState> process_state() {
    // A single function-local instance is shared by every request that brings no state of its own.
    static const auto state = std::make_shared<SelfUpdateState>();
    return state;
}

std::string unit_name() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // A clock before the epoch gives 0 instead of a negative count.
    const long long ms = since_epoch.count() < 0
                             ? 0
                             : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // The process id plus the milliseconds since the epoch keeps names distinct across requests
    // and restarts. Example: process 42 at 1500 ms gives a name ending in "-42-1500".
    return fmt::format("varnoke-auto-update-{}-{}", ::getpid(), ms);
}

// True while systemd reports the unit as running or on its way to or from it.
core::Task<bool> unit_still_runs(const std::string& unit, std::chrono::milliseconds bound) {
    std::vector<std::string> args{"is-active", unit};
    std::string run_program = "systemctl";
    auto run = co_await core::run_process_within(std::move(run_program), std::move(args), bound);
    // If systemctl itself cannot be run, the unit is taken as not running, so a new update is
    // allowed to start.
    if (!run) {
        core::log::warn(program_control_target, "Could not ask systemd about auto-update unit '{}': {}", unit,
                        run.error().message);
        co_return false;
    }
    const std::string state = trimmed_text(run->stdout_text);
    // is-active exits successfully only for an active unit. The listed transitional states printed
    // on stdout are also treated as still running.
    co_return run->status.success() || state == "activating" || state == "deactivating" || state == "reloading" ||
        state == "refreshing";
}

}  // namespace

std::string render_auto_update_script(std::string_view check_host) {
    std::string text(auto_update_script_template());
    // The search resumes past the inserted host, so a host text that itself contains the
    // placeholder is not replaced again. Example: one placeholder in the template gives one
    // replacement, and the loop then ends.
    for (std::size_t at = text.find(upgrade_check_placeholder); at != std::string::npos;
         at = text.find(upgrade_check_placeholder, at + check_host.size()))
        text.replace(at, upgrade_check_placeholder.size(), check_host);
    return text;
}

std::string upgrade_check_host() { return "https://" + std::string(build::update_host); }

void log_command_failure(std::string_view context, const core::ProcessOutput& output) {
    core::log::error(program_control_target, "{}. status={} stdout='{}' stderr='{}'", context,
                     output.status.to_string(), trimmed_text(output.stdout_text), trimmed_text(output.stderr_text));
}

core::Task<void> handle_self_update_message(SelfUpdateSettings settings) {
    auto state = settings.state ? settings.state : process_state();
    // One request at a time, and none while the unit of an earlier one still runs.
    core::log::info(program_control_target,
                    "Received self-update request. Writing update script and spawning systemd unit.");
    // The lock stays held until the handler returns. A concurrent second request waits here and
    // then sees the unit this one recorded.
    auto last_unit = co_await state->last_unit.lock();
    // With no unit recorded yet, systemctl is not asked at all.
    if (*last_unit && co_await unit_still_runs(**last_unit, settings.command_timeout)) {
        core::log::warn(program_control_target,
                        "Ignoring self-update request: auto-update unit '{}' from an earlier request is still running.",
                        **last_unit);
        co_return;
    }
    const std::string script = render_auto_update_script(settings.check_host);
    const std::string path = settings.script_path.string();
    // A file on the device's storage: on the blocking thread, not on a loop.
    auto write = [path = settings.script_path, script] { return write_script(path, script); };
    if (auto written = co_await core::run_blocking(std::move(write)); !written) {
        core::log::error(program_control_target, "Could not write auto-update script to {}: {}", path,
                         written.error().message);
        co_return;
    }

    std::vector<std::string> chmod_args{"+x", path};
    std::string chmod_program = "chmod";
    auto chmod = co_await core::run_process_within(std::move(chmod_program), std::move(chmod_args), settings.command_timeout);
    if (!chmod) {
        core::log::error(program_control_target, "Failed to run chmod for auto-update script: {}", chmod.error().message);
        co_return;
    }
    if (!chmod->status.success()) {
        log_command_failure("Failed to make auto-update script executable", *chmod);
        co_return;
    }

    const std::string unit = unit_name();
    // --collect lets systemd unload the unit after it ends, even after a failure, so unit names do
    // not accumulate.
    std::vector<std::string> run_args{"--unit=" + unit, "--collect", "--description=Varnoke agent auto update", path};
    std::string started_program = "systemd-run";
    auto started =
        co_await core::run_process_within(std::move(started_program), std::move(run_args), settings.command_timeout);
    if (!started) {
        core::log::error(program_control_target, "Failed to run systemd-run for auto-update: {}",
                         started.error().message);
        co_return;
    }
    if (!started->status.success()) {
        log_command_failure("Failed to start auto-update systemd unit", *started);
        co_return;
    }
    *last_unit = unit;
    core::log::info(program_control_target, "Auto-update systemd unit '{}' started successfully.", unit);
}

core::Task<void> handle_self_update_message() {
    // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
    SelfUpdateSettings settings;
    co_await handle_self_update_message(std::move(settings));
}

}  // namespace tamberg::parts::cc
