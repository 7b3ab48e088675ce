// A tmpfs of its own (its size and inode count chosen by the test), mounted in the private mount
// namespace of a child process that holds it, and reached from the test through that child's root
// ("/proc/PID/root/..."): a small file system with few inodes, or one that no rename crosses into,
// on any machine, with nothing mounted where the rest of the machine would see it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tamberg::testing {

class PrivateTmpfs {
public:
    // `options` as mount takes them, for example "size=1m,nr_inodes=400".
    explicit PrivateTmpfs(const std::string& options);

    // False, with the reason, when the mount could not be made.
    bool mounted() const { return !path_.empty(); }
    const std::string& failure() const { return failure_; }
    // The mount's root as this process reaches it.
    const std::filesystem::path& path() const { return path_; }

private:
    TempDir mount_point_;
    std::unique_ptr<ChildProcess> holder_;
    std::filesystem::path path_;
    std::string failure_;
};

}  // namespace tamberg::testing
