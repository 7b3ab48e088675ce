// Device facts sent with every authentication: uname output, the kernel's build configuration,
// and the inputs of the device fingerprint. Nothing is cached.
#pragma once

#include <string>
#include <utility>

#include "core/async.hpp"
#include "core/process.hpp"
#include "core/result.hpp"

namespace tamberg::parts::system_info {

// Where the facts are read from; tests point these at files of their own.
struct SystemPaths {
    std::string ostype = "/proc/sys/kernel/ostype";
    std::string dbus_machine_id = "/var/lib/dbus/machine-id";
    std::string etc_machine_id = "/etc/machine-id";
    std::string cpuinfo = "/proc/cpuinfo";
    std::string cpu_sysfs = "/sys/devices/system/cpu";
    std::string kernel_config_prefix = "/boot/config-";
};

struct UnameInfo {
    std::string all;      // `uname -a`, lossy UTF-8, not trimmed
    std::string release;  // `uname -r`, lossy UTF-8, not trimmed
};

// Runs `uname -a` and `uname -r`; fails only when uname cannot be started or does not end within
// `bound` (then killed).
core::Task<core::Result<UnameInfo>> get_uname_info(std::chrono::milliseconds bound = core::local_command_timeout);

// The text of "/boot/config-" + trimmed release; a NotFound error "Kernel config not found" when
// the path does not exist.
core::Result<std::string> get_kernel_config(const std::string& release, const SystemPaths& paths = {});

// The CPU's part of the fingerprint, from one read of cpuinfo (the kernel writes that file anew
// for each read, for every processor).
struct CpuIdentity {
    // Physical CPU cores: distinct (package, core) pairs from cpuinfo or sysfs topology, plus the
    // CPUs that are present but offline without a topology (a power mode's cores), so that the
    // count does not move as cores go offline; 2 when unknown.
    unsigned physical_cores = 2;
    // The vendor identification: "vendor_id" on x86, the implementer's name on ARM; "" when unknown.
    std::string vendor_id;
};
CpuIdentity cpu_identity(const SystemPaths& paths = {});
// The whole system machine id file (dbus first), as read. NotFound when neither file exists, the
// I/O error (kind Io) when the one that exists cannot be read.
core::Result<std::string> read_system_machine_id(const SystemPaths& paths = {});
// The name a machine id failure is logged under: "FileNotFound" when no file exists, else the
// I/O error's kind ("NotFound", "PermissionDenied", "IsADirectory", "Other").
std::string_view machine_id_failure_name(const core::Error& error);

// HMAC-SHA256 of `data` under `key`, as 64 lower-case hex characters.
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

}  // namespace tamberg::parts::system_info
