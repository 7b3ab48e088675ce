/*
 * Mounts the tmpfs inside a holder process that unshare starts in a private mount namespace, waits
 * up to 30 seconds for its "mounted" line on standard error, and then reaches the mount through
 * the holder's /proc root, or records why it could not.
 */
#include "support/private_tmpfs.hpp"

#include <chrono>

namespace tamberg::testing {

PrivateTmpfs::PrivateTmpfs(const std::string& options) {
    // The holder waits on its own until it is killed with the object.
    const std::string script = R"(mount -t tmpfs -o "$1" varnoke-test "$2" && echo mounted >&2 && exec sleep 1000000)";
    holder_ = std::make_unique<ChildProcess>(
        "/usr/bin/unshare",
        std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh", options,
                                 mount_point_.path().string()},
        ChildProcess::Options{});
    if (!holder_->wait_for_stderr("mounted", std::chrono::seconds(30))) {
        failure_ = "no tmpfs in a private mount namespace: " + holder_->err();
        return;
    }
    // On any failure path_ stays empty, and mounted() reports exactly that.
    path_ = std::filesystem::path("/proc/" + std::to_string(holder_->pid()) + "/root") /
            mount_point_.path().relative_path();
}

}  // namespace tamberg::testing
