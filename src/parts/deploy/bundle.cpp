#include "parts/deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "build_config.hpp"
#include "core/blocking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http/http_client.hpp"
#include "parts/system_info.hpp"

namespace tamberg::parts::deploy {
namespace fs = std::filesystem;
namespace log = core::log;

namespace {

// Fresh bundles are unpacked under the positions directory, the one name under the programs base
// path that no program id can take, so a staging directory is on the programs' own file system
// (a mount or a link of its own on many devices) and never meets a program's directory. Position
// files end in ".json" and their temporaries begin with a dot: no name of this form is theirs.
constexpr std::string_view staging_parent = "log_positions";
constexpr std::string_view staging_prefix = "bundle-staging-";

// Every entry costs at least a block of the file system, whatever its size.
constexpr std::uint64_t entry_cost = 4096;

// libarchive turns entry names into the calling thread's character set; UTF-8 is what the
// agent's paths and logs use, whatever the process locale is.
class Utf8Locale {
public:
    Utf8Locale() : locale_(::newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
        if (locale_) previous_ = ::uselocale(locale_);
    }
    ~Utf8Locale() {
        if (!locale_) return;
        ::uselocale(previous_);
        ::freelocale(locale_);
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

private:
    locale_t locale_;
    locale_t previous_ = LC_GLOBAL_LOCALE;
};

struct ArchiveCloser {
    void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string archive_error(struct archive* a) {
    const char* s = archive_error_string(a);
    return s ? s : "unknown archive error";
}

// Removes a staging directory and everything below it; links inside are removed, not followed.
void remove_tree(const std::string& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) log::debug(bundle_target, "Could not remove '{}': {}", path, core::os_error_text(ec.value()));
}

// Leftovers of a bundle step that was interrupted (a crash, a power cut).
void remove_leftover_staging(const std::string& parent) {
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(staging_prefix, 0) == 0 && !name.ends_with(".json")) remove_tree(it->path().string());
    }
}

// ---- The archive's central directory, read before libarchive sees it --------------------------

std::uint16_t le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t at) { return le16(b, at) | static_cast<std::uint32_t>(le16(b, at + 2)) << 16; }
std::uint64_t le64(std::string_view b, std::size_t at) { return le32(b, at) | static_cast<std::uint64_t>(le32(b, at + 4)) << 32; }

struct DirectoryEntry {
    std::uint64_t local_offset;
    std::string raw_name;
};

// What the walk of the central directory found: why the bundle is refused, or the raw entry names
// (none when libarchive would not see one entry per record).
struct DirectoryScan {
    std::optional<std::string> refused;
    std::optional<std::vector<std::string>> names;
};

// Walks the central directory as libarchive's seekable reader will (from the first record at or
// after the end record's offset up to the end record, whatever count the end record claims),
// counting the records against the bound before libarchive holds any of them, and turns every
// Unix link entry into a regular file of the same permissions in place: libarchive reads a link's
// text itself and only when it is stored or deflated, while a bundle's link entry is unpacked as a
// file holding its text, with whatever method it was compressed. The names come in the order
// libarchive visits the entries (by their local header's offset). A directory that cannot be
// walked here is refused: its records could not be counted.
DirectoryScan prepare_directory(std::string& bytes, std::uint64_t max_entries) {
    const auto unreadable = [] { return DirectoryScan{"the archive's central directory cannot be read", std::nullopt}; };
    const std::string_view b(bytes);
    constexpr std::size_t eocd_size = 22;
    if (b.size() < eocd_size) return unreadable();
    std::size_t eocd = std::string_view::npos;
    const std::size_t lowest = b.size() > eocd_size + 0xffff ? b.size() - eocd_size - 0xffff : 0;
    for (std::size_t at = b.size() - eocd_size + 1; at-- > lowest;) {
        if (b.compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string_view::npos) return unreadable();
    std::uint64_t count = le16(b, eocd + 10);
    std::uint64_t size = le32(b, eocd + 12);
    std::uint64_t offset = le32(b, eocd + 16);
    if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
        if (eocd < 20 || b.compare(eocd - 20, 4, "PK\x06\x07") != 0) return unreadable();
        const std::uint64_t z = le64(b, eocd - 20 + 8);
        if (z > b.size() || b.size() - z < 56 || b.compare(z, 4, "PK\x06\x06") != 0) return unreadable();
        offset = le64(b, z + 48);
    }
    if (offset > b.size()) return unreadable();
    // Data put before the archive moves every record: libarchive looks for the first record from
    // the recorded offset on.
    std::size_t at = b.size();
    for (std::string_view signature : {std::string_view("PK\x01\x02"), std::string_view("PK\x05\x06"), std::string_view("PK\x06\x06")})
        at = std::min(at, b.find(signature, static_cast<std::size_t>(offset)));
    std::vector<DirectoryEntry> entries;
    for (;;) {
        if (b.size() - at < 4) return unreadable();
        if (b.compare(at, 4, "PK\x05\x06") == 0 || b.compare(at, 4, "PK\x06\x06") == 0) break;
        if (b.size() - at < 46 || b.compare(at, 4, "PK\x01\x02") != 0) return unreadable();
        if (entries.size() >= max_entries)
            return {fmt::format("the bundle holds more than the bound of {} entries", max_entries), std::nullopt};
        const std::uint16_t made_by = le16(b, at + 4);
        const std::size_t name_length = le16(b, at + 28), extra_length = le16(b, at + 30), comment_length = le16(b, at + 32);
        if (b.size() - at - 46 < name_length + extra_length + comment_length) return unreadable();
        std::uint64_t local = le32(b, at + 42);
        if (local == 0xffffffff) {
            // The zip64 extra field holds, in this order, each of the sizes and the offset that the
            // fixed fields could not.
            std::size_t skip = (le32(b, at + 24) == 0xffffffff ? 8 : 0) + (le32(b, at + 20) == 0xffffffff ? 8 : 0);
            std::optional<std::uint64_t> found;
            for (std::size_t x = at + 46 + name_length; x + 4 <= at + 46 + name_length + extra_length;) {
                const std::uint16_t id = le16(b, x), length = le16(b, x + 2);
                if (x + 4 + length > at + 46 + name_length + extra_length) break;
                if (id == 0x0001 && length >= skip + 8) found = le64(b, x + 4 + skip);
                x += 4 + length;
            }
            if (!found) return unreadable();
            local = *found;
        }
        const std::uint32_t attributes = le32(b, at + 38);
        const std::uint32_t mode = attributes >> 16;
        if ((made_by >> 8) == 3 && (mode & 0170000) == 0120000) {
            const std::uint32_t regular = ((0100000 | (mode & 07777)) << 16) | (attributes & 0xffff);
            for (int k = 0; k < 4; ++k) bytes[at + 38 + static_cast<std::size_t>(k)] = static_cast<char>((regular >> (8 * k)) & 0xff);
        }
        entries.push_back({local, std::string(b.substr(at + 46, name_length))});
        at += 46 + name_length + extra_length + comment_length;
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.local_offset < y.local_offset; });
    for (std::size_t i = 1; i < entries.size(); ++i)
        if (entries[i].local_offset == entries[i - 1].local_offset) return {};  // libarchive keeps only one
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.raw_name));
    return {std::nullopt, std::move(names)};
}

// A name as the log shows it: a NUL byte written as \0.
std::string shown_name(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        if (c == '\0') out += "\\0";
        else out += c;
    }
    return out;
}

// ---- What the unpacking may cost -----------------------------------------------------------------

// The running count of what the bundle has written, checked before each write against the bound
// and against the free space of the file system written to, and before each file or directory is
// made against its free inodes too (where it counts them: btrfs reports none and has no such bound).
class Budget {
public:
    Budget(const BundleLimits& limits, std::string directory) : limits_(limits), directory_(std::move(directory)) {}

    // Why `n` more bytes may not be written, if they may not.
    std::optional<std::string> charge(std::uint64_t n) { return charge(n, false); }
    // Why one more file or directory may not be made, if it may not.
    std::optional<std::string> charge_entry() { return charge(entry_cost, true); }

private:
    std::optional<std::string> charge(std::uint64_t n, bool takes_inode) {
        if (n > limits_.max_unpacked_bytes - std::min(written_, limits_.max_unpacked_bytes))
            return fmt::format("the bundle unpacks to more than the bound of {} bytes", limits_.max_unpacked_bytes);
        struct statvfs fs_stat {};
        if (::statvfs(directory_.c_str(), &fs_stat) == 0) {
            const std::uint64_t free = static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;
            if (free < n || free - n < limits_.free_space_reserve)
                return fmt::format("writing it would leave less than the reserve of {} bytes free on the file system",
                                   limits_.free_space_reserve);
            if (takes_inode && fs_stat.f_files > 0 && (fs_stat.f_favail < 1 || fs_stat.f_favail - 1 < limits_.free_inode_reserve))
                return fmt::format("making it would leave fewer than the reserve of {} inodes free on the file system",
                                   limits_.free_inode_reserve);
        }
        written_ += n;
        return std::nullopt;
    }

    BundleLimits limits_;
    std::string directory_;
    std::uint64_t written_ = 0;
};

// Flushes a directory's entries to the disk, or with `whole_file_system` everything written to
// its file system.
std::optional<std::string> sync_directory(const std::string& directory, bool whole_file_system) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return core::os_error_text(errno);
    std::optional<std::string> failure;
    if ((whole_file_system ? ::syncfs(fd) : ::fsync(fd)) != 0) failure = core::os_error_text(errno);
    ::close(fd);
    return failure;
}

// Syncs a tree as it is made, before it goes in place, so that a power cut after the step leaves
// whole files, not empty ones under their names: each file and directory on its own while they are
// few; past that one syncfs of the file system at the end, which costs less than a journal commit
// per file (100,000 tiny files on ext4: 45 s one by one, 4 s so, 2 s unsynced) but flushes whatever else is
// being written there, such as the layers of the image pull that runs beside the bundle step.
class TreeSync {
public:
    // A file just written, still open.
    std::optional<std::string> file_written(int fd) {
        if (++made_ > one_by_one || ::fsync(fd) == 0) return std::nullopt;
        return core::os_error_text(errno);
    }
    void directory_made(const std::string& path) {
        if (++made_ <= one_by_one) directories_.push_back(path);
    }
    // After the last entry of the tree at `top`.
    std::optional<std::string> finish(const std::string& top) {
        if (made_ > one_by_one) return sync_directory(top, true);
        for (auto it = directories_.rbegin(); it != directories_.rend(); ++it)
            if (auto failed = sync_directory(*it, false)) return failed;
        return std::nullopt;
    }

private:
    static constexpr std::size_t one_by_one = 1000;

    std::size_t made_ = 0;
    std::vector<std::string> directories_;
};

// Makes the directory `rel` below `top` (which exists) and every missing parent of it, one at a
// time, each charged as an entry before it is made. The reason if one could not be.
std::optional<std::string> make_directories(const std::string& top, std::string_view rel, Budget& budget,
                                            TreeSync& sync) {
    std::string path = top;
    while (!rel.empty()) {
        const auto slash = rel.find('/');
        const std::string_view part = rel.substr(0, slash);
        rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
        if (part.empty()) continue;
        path += '/';
        path += part;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return core::os_error_text(ENOTDIR);
        }
        if (errno != ENOENT) return core::os_error_text(errno);
        if (auto refused = budget.charge_entry()) return refused;
        if (::mkdir(path.c_str(), 0777) != 0) return core::os_error_text(errno);
        sync.directory_made(path);
    }
    return std::nullopt;
}

// An archive without entries is only an end record; libarchive's directory reader cannot
// recognise it, as it finds no central directory before that record.
bool is_empty_zip(std::string_view bytes) {
    if (bytes.size() < 22 || bytes.substr(0, 4) != std::string_view("PK\x05\x06", 4)) return false;
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8; };
    return u16(8) == 0 && u16(10) == 0 && 22u + u16(20) == bytes.size();
}

bool write_all(int fd, std::string_view data, int& err) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int system_rename(const char* from, const char* to) { return ::rename(from, to); }
int system_exchange(const char* a, const char* b) { return ::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE); }

// The calls that put a tree in place, and the tests' look after each step.
struct Placement {
    int (*rename)(const char*, const char*);
    int (*exchange)(const char*, const char*);
    void (*after_step)(std::string_view);
    void step(std::string_view name) const {
        if (after_step) after_step(name);
    }
};

// Copies a staged tree (directories and regular files only, as the unpacking makes) into `to`,
// which must not exist, syncing each file and directory: for a staging directory on another file
// system than the program's.
std::optional<std::string> copy_tree(const std::string& from, const std::string& to, Budget& budget, TreeSync& sync,
                                     const Placement& placement) {
    if (auto refused = budget.charge_entry()) return *refused;
    if (::mkdir(to.c_str(), 0777) != 0) return core::os_error_text(errno);
    sync.directory_made(to);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string target = to + "/" + it->path().filename().string();
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return core::os_error_text(errno);
        if (S_ISDIR(st.st_mode)) {
            if (auto failed = copy_tree(source, target, budget, sync, placement)) return failed;
            continue;
        }
        if (auto refused = budget.charge_entry()) return *refused;
        const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return core::os_error_text(errno);
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out < 0) {
            const int err = errno;
            ::close(in);
            return core::os_error_text(err);
        }
        std::optional<std::string> failure;
        static thread_local std::unique_ptr<char[]> buffer(new char[64 * 1024]);
        for (int err = 0; !failure;) {
            const ssize_t n = ::read(in, buffer.get(), 64 * 1024);
            if (n == 0) break;
            if (n < 0) {
                if (errno == EINTR) continue;
                failure = core::os_error_text(errno);
            } else if (auto refused = budget.charge(static_cast<std::uint64_t>(n))) {
                failure = *refused;
            } else if (!write_all(out, std::string_view(buffer.get(), static_cast<std::size_t>(n)), err)) {
                failure = core::os_error_text(err);
            }
        }
        ::close(in);
        if (!failure) failure = sync.file_written(out);
        if (::close(out) != 0 && !failure) failure = core::os_error_text(errno);
        if (failure) return failure;
        placement.step("copying");
    }
    if (ec) return core::os_error_text(ec.value());
    return std::nullopt;
}

// Where a step of one program keeps a tree beside the program's directory, on its file system: a
// copy on its way in, and the old directory set aside while the new one takes its place, named
// with the new tree's inode (which a rename keeps), so that the next step can tell whether the
// new one got there. The names hold a hash of the program id: no program id takes them by chance.
struct Beside {
    std::string fresh;
    std::string old_prefix;
};
Beside beside(const std::string& base, const std::string& program_id) {
    const std::string id = system_info::hmac_sha256_hex("program bundle", program_id).substr(0, 32);
    return {base + ".bundle-" + id + ".new", base + ".bundle-" + id + ".old-"};
}

// What an interrupted step of this program left beside its directory: a copy on its way in goes
// (the program's directory is still whole then), and an old directory set aside goes when the new
// one took its place, or comes back. An empty directory in its place goes first: the engine makes
// one for the program's bind mount when it restarts the container in between.
std::optional<std::string> resolve_leftovers(const std::string& base, const std::string& target, const Beside& side,
                                             const std::string& program_id) {
    std::error_code ec;
    fs::remove_all(side.fresh, ec);
    if (ec) return core::os_error_text(ec.value());
    const std::string prefix = fs::path(side.old_prefix).filename().string();
    std::vector<std::string> set_aside;
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().rfind(prefix, 0) == 0) set_aside.push_back(it->path().string());
    if (ec) return core::os_error_text(ec.value());
    for (const auto& old : set_aside) {
        struct stat st {};
        const bool there = ::lstat(target.c_str(), &st) == 0;
        if (there && std::to_string(st.st_ino) == old.substr(side.old_prefix.size())) {
            fs::remove_all(old, ec);
            if (ec) return core::os_error_text(ec.value());
            continue;
        }
        if ((there && ::rmdir(target.c_str()) != 0) || ::rename(old.c_str(), target.c_str()) != 0)
            return fmt::format("{}; the old directory stays at '{}'", core::os_error_text(errno), old);
        log::warn(bundle_target, "Put back the directory of program {} that an interrupted bundle step had set aside",
                  program_id);
    }
    return std::nullopt;
}

// Puts the tree at `from` (on the program's file system, or not: the result is then EXDEV) at
// `target` in one step: exchanged with an existing target (a directory, a file or a link, moved as
// a link), whose old tree is then at `from`. Without the exchange, two renames, the old tree set
// aside at `old` beside the target until the new one is in. 0 or the failed call's errno; `kept`
// tells when the old directory could not be put back and stays set aside.
int put_in_place(const std::string& from, const std::string& target, const Beside& side, const Placement& placement,
                 std::string& old, bool& kept) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        if (placement.rename(from.c_str(), target.c_str()) != 0) return errno;
        placement.step("placed");
        return 0;
    }
    if (placement.exchange(from.c_str(), target.c_str()) == 0) {
        placement.step("exchanged");
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    if (::lstat(from.c_str(), &st) != 0) return errno;
    old = side.old_prefix + std::to_string(st.st_ino);
    if (placement.rename(target.c_str(), old.c_str()) != 0) return errno;
    placement.step("old set aside");
    if (placement.rename(from.c_str(), target.c_str()) != 0) {
        const int err = errno;
        kept = placement.rename(old.c_str(), target.c_str()) != 0;
        return err;
    }
    placement.step("new in place");
    return 0;
}

// Puts the fresh tree in place of the program's directory. The program has its whole old directory
// or its whole new one at every moment but between the two renames of a file system without the
// exchange, which the next step resolves; the old tree goes only once the new one is in place.
std::optional<std::string> replace_directory(const std::string& fresh, const std::string& target, const Beside& side,
                                             const Placement& placement, const BundleLimits& limits) {
    const std::string parent = fs::path(target).parent_path().string();
    bool kept = false;
    std::string old;
    int err = put_in_place(fresh, target, side, placement, old, kept);
    if (err == EXDEV && !kept) {
        // The staging is on another file system: the tree is copied beside the program's
        // directory first, and put in place from there.
        Budget budget(limits, parent);
        TreeSync sync;
        auto failed = copy_tree(fresh, side.fresh, budget, sync, placement);
        if (!failed) failed = sync.finish(side.fresh);
        if (failed) {
            remove_tree(side.fresh);
            return failed;
        }
        placement.step("copied");
        err = put_in_place(side.fresh, target, side, placement, old, kept);
    }
    if (err != 0) {
        remove_tree(side.fresh);
        if (kept) return fmt::format("{}; the old directory stays at '{}' until the next bundle step of the program",
                                     core::os_error_text(err), old);
        return core::os_error_text(err);
    }
    // The new name reaches the disk before the old tree goes.
    if (auto failed = sync_directory(parent, false)) log::debug(bundle_target, "Could not sync '{}': {}", parent, *failed);
    remove_tree(side.fresh);
    if (!old.empty()) remove_tree(old);
    return std::nullopt;
}

// Writes one file entry (a link entry as a file holding its link text); the error line if not.
std::optional<std::string> write_entry(struct archive* a, struct archive_entry* entry, const std::string& path,
                                       const std::string& shown, Budget& budget, TreeSync& sync) {
    const auto copy_failed = [&](const std::string& why) { return fmt::format("Failed to copy content to file '{}': {}", shown, why); };
    if (auto refused = budget.charge_entry()) return copy_failed(*refused);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fmt::format("Failed to create file '{}': {}", shown, core::os_error_text(errno));
    int err = 0;
    std::optional<std::string> failure;
    const auto write_checked = [&](std::string_view data) {
        if (auto refused = budget.charge(data.size())) failure = copy_failed(*refused);
        else if (!write_all(fd, data, err)) failure = copy_failed(core::os_error_text(err));
    };
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        if (const char* link = archive_entry_symlink(entry)) write_checked(link);
    }
    static thread_local std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    while (!failure) {
        const la_ssize_t n = archive_read_data(a, buffer.get(), 64 * 1024);
        if (n == 0) break;
        if (n < 0) failure = copy_failed(archive_error(a));
        else write_checked(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    }
    if (!failure) {
        if (auto failed = sync.file_written(fd)) failure = copy_failed(*failed);
    }
    if (::close(fd) != 0 && !failure) failure = copy_failed(core::os_error_text(errno));
    return failure;
}

}  // namespace

bool is_plain_path_component(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::optional<std::string> enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return std::nullopt;
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::size_t depth = 0;
    std::string_view rest = name;
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (depth == 0) return std::nullopt;
            --depth;
        } else {
            ++depth;
        }
    }
    return std::string(name);
}

BundleLimits default_bundle_limits() {
    return {build::bundle_max_bytes, build::bundle_max_unpacked_bytes, build::bundle_free_space_reserve,
            build::bundle_max_entries, build::bundle_free_inode_reserve};
}

ZipManager ZipManager::with_root_for_testing(std::string root) {
    ZipManager m;
    m.root_ = std::move(root);
    return m;
}

ZipManager ZipManager::with_limits_for_testing(BundleLimits limits) const {
    ZipManager m = *this;
    m.limits_ = limits;
    return m;
}

ZipManager ZipManager::with_placement_for_testing(PlacementForTesting placement) const {
    ZipManager m = *this;
    m.placement_ = placement;
    return m;
}

std::string ZipManager::ensure_trailing_slash(std::string_view text) {
    std::string s(text);
    if (!s.empty() && s.back() != '/' && s.back() != '\\') s.push_back('/');
    return s;
}

std::string ZipManager::get_program_base_path() const { return ensure_trailing_slash(root_ + "/programs"); }

core::Task<bool> ZipManager::download_and_extract_zip(std::string url, std::string program_id) const {
    log::info(bundle_target, "About to process bundle file for program {}", program_id);
    if (!is_plain_path_component(program_id)) {
        log::error(bundle_target, "Refusing the bundle for program {}: the program id is not one plain path component",
                   core::text::debug_quoted(program_id));
        co_return false;
    }
    const std::string shown_url = net::http::url_for_log(url);
    auto client = net::http::HttpClient::create();
    net::http::Request request;
    request.url = std::move(url);
    // Signed storage addresses answer with a redirect; the request carries no credentials.
    request.follow_redirects = true;
    request.max_body_size = static_cast<std::size_t>(std::min<std::uint64_t>(limits_.max_bundle_bytes, SIZE_MAX));
    auto response = co_await client->send(std::move(request));
    if (!response) {
        const auto& e = response.error();
        if (e.kind() == core::ErrorKind::Body || e.kind() == core::ErrorKind::BodyTooLarge)
            log::error(bundle_target, "Failed to read bytes from HTTP response: {}", e.message);
        else
            log::error(bundle_target, "Failed to download ZIP from {}: {}", shown_url, e.message);
        co_return false;
    }
    if (response->status < 200 || response->status > 299) {
        log::error(bundle_target, "Failed to download ZIP: {} returned status {}", shown_url,
                   net::http::status_text(response->status));
        co_return false;
    }
    log::info(bundle_target, "Bundle downloaded successfully for program {}", program_id);
    // The unpacking's file work runs off the runtime's threads: the agent keeps serving meanwhile.
    auto unpack = [self = *this, bytes = std::move(response->body), program_id]() mutable {
        return self.extract_bundle(std::move(bytes), program_id);
    };
    co_return co_await core::run_blocking(std::move(unpack));
}

bool ZipManager::extract_bundle(std::string bytes, const std::string& program_id) const {
    const std::string base = get_program_base_path();
    const std::string directory = base + program_id;
    log::info(bundle_target, "Preparing bundle directory at '{}'", directory);
    if (!core::text::is_valid_utf8(directory)) {
        log::error(bundle_target, "Program path is not valid UTF-8: {}", core::text::lossy_utf8(directory));
        return false;
    }

    struct stat st {};
    int base_error = 0;
    if (::stat(base.c_str(), &st) != 0) base_error = errno;
    else if (!S_ISDIR(st.st_mode)) base_error = ENOTDIR;
    const std::string parent = base + std::string(staging_parent);
    // The positions directory's own mode, as the log positions make it.
    if (!base_error && ::mkdir(parent.c_str(), 0750) != 0 && errno != EEXIST) base_error = errno;
    if (base_error) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, core::os_error_text(base_error));
        return false;
    }
    const Beside side = beside(base, program_id);
    if (auto failed = resolve_leftovers(base, directory, side, program_id)) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, *failed);
        return false;
    }
    remove_leftover_staging(parent);
    std::string staging = parent + "/" + std::string(staging_prefix) + "XXXXXX";
    if (::mkdtemp(staging.data()) == nullptr) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, core::os_error_text(errno));
        return false;
    }
    // The fresh directory itself gets the usual mode (0777 less the umask), unlike mkdtemp's 0700.
    const std::string fresh = staging + "/program";
    struct StagingCleanup {
        std::string path;
        ~StagingCleanup() { remove_tree(path); }
    } cleanup{staging};
    if (::mkdir(fresh.c_str(), 0777) != 0) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, core::os_error_text(errno));
        return false;
    }

    TreeSync sync;
    sync.directory_made(fresh);
    const auto scan = prepare_directory(bytes, limits_.max_entries);
    if (scan.refused) {
        log::error(bundle_target, "Failed to open ZIP archive for program {}: {}", program_id, *scan.refused);
        return false;
    }
    const auto& raw_names = scan.names;
    Budget budget(limits_, staging);
    Utf8Locale utf8;
    std::unique_ptr<struct archive, ArchiveCloser> archive(archive_read_new());
    struct archive* a = archive.get();
    archive_read_support_format_zip_seekable(a);
    // Names without the UTF-8 flag are code page 437, as the ZIP format says.
    archive_read_set_format_option(a, "zip", "hdrcharset", "CP437");
    const bool empty = is_empty_zip(bytes);
    if (!empty && archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
        log::error(bundle_target, "Failed to open ZIP archive for program {}: {}", program_id, archive_error(a));
        return false;
    }
    log::info(bundle_target, "Starting file extraction to '{}' for program {}", directory, program_id);

    for (std::size_t index = 0; !empty; ++index) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) {
            log::error(bundle_target, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       archive_error(a));
            return false;
        }
        if (archive_entry_is_encrypted(entry)) {
            log::error(bundle_target, "Failed to get file at index {} from zip for program {}: {}", index, program_id,
                       "the entry is encrypted and no password is given");
            return false;
        }
        const char* raw_name = archive_entry_pathname(entry);
        std::string name = raw_name ? raw_name : "";
        // libarchive ends a name at its first NUL; the whole name decides, and one with a NUL is unsafe.
        const bool holds_nul = raw_names && index < raw_names->size() &&
                               (*raw_names)[index].find('\0') != std::string::npos;
        if (holds_nul) name = shown_name((*raw_names)[index]);
        const auto enclosed = raw_name && !holds_nul && !name.empty() ? enclosed_name(name) : std::nullopt;
        if (!enclosed) {
            log::info(bundle_target, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
            continue;
        }
        const std::string shown = directory + "/" + *enclosed;
        const std::string path = fresh + "/" + *enclosed;
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            log::info(bundle_target, "Creating directory: '{}' for program {}", shown, program_id);
            if (auto failed = make_directories(fresh, *enclosed, budget, sync)) {
                log::error(bundle_target, "Failed to create directory '{}': {}", shown, *failed);
                return false;
            }
            continue;
        }
        if (const auto cut = enclosed->rfind('/'); cut != std::string::npos) {
            if (auto failed = make_directories(fresh, std::string_view(*enclosed).substr(0, cut), budget, sync)) {
                log::error(bundle_target, "Failed to create parent directory '{}': {}",
                           fs::path(shown).parent_path().string(), *failed);
                return false;
            }
        }
        log::info(bundle_target, "Extracting file: '{}' for program {}", shown, program_id);
        if (auto failure = write_entry(a, entry, path, shown, budget, sync)) {
            log::error(bundle_target, "{}", *failure);
            return false;
        }
    }

    if (auto failed = sync.finish(fresh)) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, *failed);
        return false;
    }
    const Placement placement{placement_.rename ? placement_.rename : &system_rename,
                              placement_.exchange ? placement_.exchange : &system_exchange, placement_.after_step};
    if (auto err = replace_directory(fresh, directory, side, placement, limits_)) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, *err);
        return false;
    }
    log::info(bundle_target, "File extraction complete for program {}", program_id);
    return true;
}

}  // namespace tamberg::parts::deploy
