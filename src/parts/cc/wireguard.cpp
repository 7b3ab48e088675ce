/*
 * Refreshes the WireGuard tunnel configuration from the cloud. A request spawns a detached task on
 * the executor and returns at once. The task skips the refresh during a short local-time quiet
 * window and serialises against other refreshes through one process-wide lock. Within the lock it
 * pushes the local state, fetches the configuration and brings the interface down. After a pause
 * it writes the decoded file atomically, brings the interface up and enables packet forwarding.
 * The relay is told the change is complete only when both the file write and the interface start
 * succeeded. Failures along the way are logged with their error codes and never propagated.
 */
#include "parts/cc/wireguard.hpp"
#include "core/task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/co_spawn.hpp>

#include "core/base64.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"

namespace tamberg::parts::cc {
namespace {

using errors::ErrorCode;

// This produces the "{code} - {text}" prefix shared by the error lines in this file.
std::string coded(std::string_view code, ErrorCode error) { return fmt::format("{} - {}", code, errors::to_string(error)); }

// Every argument of a co_await'ed call is a named object: g++ 12 miscompiles brace lists there
// and destroys a temporary argument twice.

// A client for one request of the refresh, bounded like every request here.
api::AgentApi bounded_api(const WireguardSettings& settings) {
    api::AgentApi api = settings.make_api();
    api.set_request_timeout(settings.request_timeout);
    return api;
}

// One lock for every refresh of the process.
core::AsyncMutex<bool>& refresh_lock() {
    // Only the mutex itself is used. The bool it guards is never read or written.
    static core::AsyncMutex<bool> lock;
    return lock;
}

// "sudo wg-quick {action} {name}"; a failure is logged with the start error (or the bound it
// overran) or the command's standard error.
core::Task<bool> run_wg_quick(std::string_view action, std::string_view name, std::string_view code, ErrorCode error,
                              std::chrono::milliseconds bound) {
    std::vector<std::string> args{"wg-quick", std::string(action), std::string(name)};
    std::string run_program = "sudo";
    auto run = co_await core::run_process_within(std::move(run_program), std::move(args), bound);
    // A failure to start the process and a non-zero exit status are both reported as false. Only
    // the message source differs: the start error or the command's stderr.
    if (run && run->status.success()) co_return true;
    // stderr is shown with invalid UTF-8 replaced, not cut.
    const std::string cause = run ? core::text::lossy_utf8(run->stderr_text) : run.error().message;
    core::log::error(wireguard_commands_target, "{}", fmt::format("{}. {}", coded(code, error), cause));
    co_return false;
}

}  // namespace

bool in_wireguard_quiet_window(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // If the local time cannot be computed, the time is treated as outside the window.
    if (!::localtime_r(&t, &local)) return false;
    // The window runs from 05:00:00 to 05:02:59 local time. At 05:03 the function returns false.
    return local.tm_hour == 5 && local.tm_min <= 2;
}

core::Task<void> api_req_push_local_state_to_cloud(const WireguardSettings& settings) {
    // Any failure in this function is only logged. The caller cannot see it, so the refresh
    // continues either way.
    auto state = co_await api::get_local_state::get_local_state(settings.command_timeout);
    if (!state) {
        // The table could not be read: nothing is sent, and the refresh goes on.
        core::log::error(wireguard_commands_target, "{}",
                         fmt::format("{}. Error: {}", coded("VKN-E10011", ErrorCode::LocalStateNotifyFailed),
                                     state.error().message));
        co_return;
    }
    const api::AgentApi api = bounded_api(settings);
    auto request = api.json_request("POST", "/agent/authenticated/local-state", true);
    request.body = state->to_json();
    auto response = co_await api.client()->send(std::move(request));
    if (!response) {
        core::log::error(wireguard_commands_target, "{}",
                         fmt::format("{}. Error: {}", coded("VKN-E10011", ErrorCode::LocalStateNotifyFailed),
                                     response.error().message));
    } else if (response->status == 200) {
        core::log::info(wireguard_commands_target, "Informed cloud of local system state.");
    } else {
        core::log::error(wireguard_commands_target, "{}",
                         fmt::format("{} Status code of {:03}.", coded("VKN-E10011", ErrorCode::LocalStateNotifyFailed),
                                     response->status));
    }
}

core::Task<std::optional<std::string>> api_req_get_wireguard_config(const WireguardSettings& settings) {
    const api::AgentApi api = bounded_api(settings);
    auto request = api.json_request("GET", "/agent/authenticated/cloud-link/config", true);
    auto response = co_await api.client()->send(std::move(request));
    const std::string prefix = coded("VKN-E10015", ErrorCode::WireguardConfigRequestFailed);
    if (!response) {
        core::log::error(wireguard_commands_target, "{}", fmt::format("{}. Error: {}", prefix, response.error().message));
        co_return std::nullopt;
    }
    if (response->status != 200) {
        core::log::error(wireguard_commands_target, "{}",
                         fmt::format("{}. Status code of {:03}.", prefix, response->status));
        co_return std::nullopt;
    }
    // The body must parse as the response type. A parse failure is logged under the same code as a
    // transport failure or a bad status.
    auto parsed = core::json::read<CloudLinkGetWireguardConfigResponse>(response->body);
    if (!parsed) {
        core::log::error(wireguard_commands_target, "{}", fmt::format("{}. Error: {}", prefix, parsed.error().message));
        co_return std::nullopt;
    }
    co_return std::move(parsed->wireguard_config_file);
}

core::Task<bool> bring_down_wireguard_interface(std::string_view name, std::chrono::milliseconds bound) {
    // `ip link show` exiting unsuccessfully is treated as the interface being absent. No down
    // command is attempted then, and false is returned.
    std::vector<std::string> check_args{"link", "show", std::string(name)};
    std::string check_program = "ip";
    auto check = co_await core::run_process_within(std::move(check_program), std::move(check_args), bound);
    if (!check) {
        core::log::error(wireguard_commands_target, "{}",
                         fmt::format("{}. Checked for interface {}", coded("VKN-E10014", ErrorCode::InterfaceCheckFailed),
                                     name));
        // On a timeout, the bound's message is logged as an additional line after the coded one.
        if (check.error().kind() == core::ErrorKind::Timeout)
            core::log::error(wireguard_commands_target, "{}", check.error().message);
    }
    if (!check || !check->status.success()) {
        core::log::info(wireguard_commands_target, "Could not find interface {} to bring down.", name);
        co_return false;
    }
    co_return co_await run_wg_quick(std::string_view("down"), name, std::string_view("VKN-E10012"),
                                    ErrorCode::WireguardDownFailed, bound);
}

core::Task<bool> bring_up_wireguard_interface(std::string_view name, std::chrono::milliseconds bound) {
    // Unlike bring-down, no existence check is made before calling wg-quick.
    co_return co_await run_wg_quick(std::string_view("up"), name, std::string_view("VKN-E10013"),
                                    ErrorCode::WireguardUpFailed, bound);
}

core::Task<void> enable_packet_forwarding(std::chrono::milliseconds bound) {
    std::vector<std::string> args{"sysctl", "net.ipv4.ip_forward=1"};
    std::string run_program = "sudo";
    auto run = co_await core::run_process_within(std::move(run_program), std::move(args), bound);
    // Whatever the outcome, it is only logged, so the refresh's result does not depend on
    // forwarding.
    if (!run || !run->status.success()) {
        core::log::error(wireguard_commands_target, "Could not enable kernel packet forwarding (second layer)");
        if (!run && run.error().kind() == core::ErrorKind::Timeout)
            core::log::error(wireguard_commands_target, "{}", run.error().message);
    } else
        core::log::info(wireguard_commands_target, "Kernel packet forwarding enabled");
}

core::Status write_private_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // The temporary file sits in the target's own directory, so the rename stays on one
    // filesystem. mkstemp fills in the six X characters.
    std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600, exclusively.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return core::Error(std::strerror(errno));
    // After a write or sync failure, the descriptor is closed and the partial temporary file is
    // removed.
    auto fail = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return core::Error(std::strerror(err));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so the target name never points at unsynced contents.
    if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) return fail(errno);
    // close has already released the descriptor even when it fails, so only the temporary file is
    // removed here.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return core::Error(std::strerror(err));
    }
    // The rename replaces the target in one step. If it fails, the old file stays and the
    // temporary one is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return core::Error(std::strerror(err));
    }
    return core::Unit{};
}

core::Task<bool> update_wireguard_config(std::string config_base64, WireguardSettings settings) {
    core::log::info(wireguard_target, "Bringing down interface {}", wireguard_interface);
    // The result is ignored. An interface that is not there simply skips straight to the rewrite.
    co_await bring_down_wireguard_interface(wireguard_interface, settings.command_timeout);
    co_await core::sleep(settings.restart_pause);

    bool written = false;
    // Invalid base64 leaves written false. The interface is still brought up, using whatever file
    // is already on disk.
    auto bytes = core::base64_decode(config_base64);
    if (bytes) {
        // The write syncs: on the blocking thread, not on a loop that a slow disk would hold.
        auto write = [path = settings.config_path, bytes = std::move(*bytes)] {
            return write_private_file_atomically(path, bytes);
        };
        // A failed write only shows up as false here. The error text itself is not logged.
        written = static_cast<bool>(co_await core::run_blocking(std::move(write)));
    }
    if (written) {
        core::log::info(wireguard_target, "Wireguard interface configuration file updated successfully");
    } else {
        core::log::error(wireguard_target, "Could not update local Wireguard interface configuration file");
    }

    core::log::info(wireguard_target, "Bringing up interface {}", wireguard_interface);
    const bool up = co_await bring_up_wireguard_interface(wireguard_interface, settings.command_timeout);
    core::log::info(wireguard_target, "Ensuring packet forwarding is enabled");
    co_await enable_packet_forwarding(settings.command_timeout);

    // Forwarding does not count toward success. Both the write and the interface start must have
    // succeeded.
    if (written && up) {
        core::log::info(wireguard_target, "Wireguard interface restarted successfully");
        co_return true;
    }
    core::log::error(wireguard_target, "Could not restart the local Wireguard interface");
    co_return false;
}

core::Task<void> get_latest_wireguard_config(WireguardSettings settings) {
    // The window is checked twice: once cheaply before taking the lock, and again after it.
    if (in_wireguard_quiet_window(settings.wall_clock())) co_return;
    auto serialised = co_await refresh_lock().lock();
    // The refresh may have waited for another into the window.
    if (in_wireguard_quiet_window(settings.wall_clock())) co_return;

    core::log::info(wireguard_target, "Initiating request to get latest Wireguard config.");
    // Kept for the relay notice, which is bounded too: a refresh holds the lock of all refreshes.
    const api::AgentApi api = bounded_api(settings);
    co_await api_req_push_local_state_to_cloud(settings);
    auto config = co_await api_req_get_wireguard_config(settings);
    // With no configuration received, the interface is left untouched and the relay is not
    // notified.
    if (!config) co_return;
    std::string config_text = std::move(*config);
    WireguardSettings update_settings = settings;
    if (!co_await update_wireguard_config(std::move(config_text), std::move(update_settings))) co_return;
    (void)co_await api.notify_relay_changes_completed();
}

void spawn_wireguard_refresh(const core::asio::any_io_executor& executor, WireguardSettings settings) {
    core::spawn_task(executor, "wireguard refresh", get_latest_wireguard_config(std::move(settings)), core::TaskEnd::Expected);
}

void handle_request_to_get_latest_wireguard_config(const core::asio::any_io_executor& executor,
                                                   WireguardSettings settings) {
    core::log::info(wireguard_target, "Responding to request to get latest Wireguard config.");
    // This returns as soon as the task is spawned. The refresh itself runs later on the executor.
    spawn_wireguard_refresh(executor, std::move(settings));
}

}  // namespace tamberg::parts::cc
