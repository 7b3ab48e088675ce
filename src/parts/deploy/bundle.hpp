// Program bundles: a legacy deployment's files come as a ZIP archive that replaces the program's
// directory under the programs base path, which the container then mounts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/async.hpp"

namespace tamberg::parts::deploy {

inline constexpr std::string_view bundle_target = "tamberg::parts::deploy::bundle";
inline constexpr std::string_view device_root = "/opt/varnoke";

// A program id is joined into paths that are replaced and mounted: it must be one plain path
// component (not empty, not "." or "..", no "/" and no NUL).
bool is_plain_path_component(std::string_view id);

// The name of a ZIP entry when it stays inside the directory it is unpacked into: no NUL, no
// leading "/", and no ".." that climbs above the start ("." is ignored). Nothing otherwise.
std::optional<std::string> enclosed_name(std::string_view name);

// What a bundle may cost the device: its download is held whole in memory, and what it unpacks
// to shares the disk with the engine, the journal and the log positions.
struct BundleLimits {
    std::uint64_t max_bundle_bytes;    // the download
    std::uint64_t max_unpacked_bytes;  // every file written, each file or directory made counted a block
    std::uint64_t free_space_reserve;  // left free on the file system of the programs
    std::uint64_t max_entries;         // records of the archive's directory, counted before it is read
    std::uint64_t free_inode_reserve;  // left free where the file system counts its inodes
};
// The build's limits.
BundleLimits default_bundle_limits();

// Tests: stand-ins for the calls that put a fresh directory in place, and a call after each step of
// it (which may throw to stop the step there, as a death would).
struct PlacementForTesting {
    int (*rename)(const char* from, const char* to) = nullptr;  // none: rename(2)
    int (*exchange)(const char* a, const char* b) = nullptr;    // none: renameat2 with RENAME_EXCHANGE
    void (*after_step)(std::string_view step) = nullptr;
};

class ZipManager {
public:
    // The device's own paths, under /opt/varnoke.
    ZipManager() = default;
    // Tests: `root` stands in for /opt/varnoke.
    static ZipManager with_root_for_testing(std::string root);
    ZipManager with_limits_for_testing(BundleLimits limits) const;
    ZipManager with_placement_for_testing(PlacementForTesting placement) const;

    // Downloads the bundle whole, unpacks it into a fresh directory on the file system of the
    // programs, syncs it and only when every entry is written puts that directory in place of the
    // program's one, so that a broken bundle leaves the program's files as they were: the program
    // has its whole old directory or its whole new one, and what an interrupted step left is
    // resolved at the next step of that program. The unpacking runs on the blocking thread. False
    // on any failure, which has been logged at error level.
    core::Task<bool> download_and_extract_zip(std::string url, std::string program_id) const;

    // The later half of the above, on bundle bytes already in memory. Blocking file work.
    bool extract_bundle(std::string bytes, const std::string& program_id) const;

    static std::string ensure_trailing_slash(std::string_view text);
    // "/opt/varnoke/programs/", with its trailing slash.
    std::string get_program_base_path() const;

private:
    std::string root_{device_root};
    BundleLimits limits_ = default_bundle_limits();
    PlacementForTesting placement_;
};

}  // namespace tamberg::parts::deploy
