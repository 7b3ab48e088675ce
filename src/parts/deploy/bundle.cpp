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

// Walks the central directory, turning every Unix link entry into a regular file of the same
// permissions in place: libarchive reads a link's text itself and only when it is stored or
// deflated, while a bundle's link entry is unpacked as a file holding its text, with whatever
// method it was compressed. Returns the raw entry names in the order libarchive visits the entries
// (by their local header's offset), or nothing when the directory cannot be read here (libarchive
// then judges the archive alone).
std::optional<std::vector<std::string>> prepare_directory(std::string& bytes) {
    const std::string_view b(bytes);
    constexpr std::size_t eocd_size = 22;
    if (b.size() < eocd_size) return std::nullopt;
    std::size_t eocd = std::string_view::npos;
    const std::size_t lowest = b.size() > eocd_size + 0xffff ? b.size() - eocd_size - 0xffff : 0;
    for (std::size_t at = b.size() - eocd_size + 1; at-- > lowest;) {
        if (b.compare(at, 4, "PK\x05\x06") == 0) {
            eocd = at;
            break;
        }
    }
    if (eocd == std::string_view::npos) return std::nullopt;
    std::uint64_t count = le16(b, eocd + 10);
    std::uint64_t size = le32(b, eocd + 12);
    std::uint64_t offset = le32(b, eocd + 16);
    if (count == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
        if (eocd < 20 || b.compare(eocd - 20, 4, "PK\x06\x07") != 0) return std::nullopt;
        const std::uint64_t z = le64(b, eocd - 20 + 8);
        if (z > b.size() || b.size() - z < 56 || b.compare(z, 4, "PK\x06\x06") != 0) return std::nullopt;
        count = le64(b, z + 32);
        size = le64(b, z + 40);
        offset = le64(b, z + 48);
    }
    if (offset > b.size() || size > b.size() - offset) return std::nullopt;
    std::vector<DirectoryEntry> entries;
    std::size_t at = static_cast<std::size_t>(offset);
    const std::size_t end = static_cast<std::size_t>(offset + size);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (end - at < 46 || b.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
        const std::uint16_t made_by = le16(b, at + 4);
        const std::size_t name_length = le16(b, at + 28), extra_length = le16(b, at + 30), comment_length = le16(b, at + 32);
        if (end - at - 46 < name_length + extra_length + comment_length) return std::nullopt;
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
            if (!found) return std::nullopt;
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
        if (entries[i].local_offset == entries[i - 1].local_offset) return std::nullopt;  // libarchive keeps only one
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.raw_name));
    return names;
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
// and against the free space of the file system written to.
class Budget {
public:
    Budget(const BundleLimits& limits, std::string directory) : limits_(limits), directory_(std::move(directory)) {}

    // Why `n` more bytes may not be written, if they may not.
    std::optional<std::string> charge(std::uint64_t n) {
        if (n > limits_.max_unpacked_bytes - std::min(written_, limits_.max_unpacked_bytes))
            return fmt::format("the bundle unpacks to more than the bound of {} bytes", limits_.max_unpacked_bytes);
        struct statvfs fs_stat {};
        if (::statvfs(directory_.c_str(), &fs_stat) == 0) {
            const std::uint64_t free = static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;
            if (free < n || free - n < limits_.free_space_reserve)
                return fmt::format("writing it would leave less than the reserve of {} bytes free on the file system",
                                   limits_.free_space_reserve);
        }
        written_ += n;
        return std::nullopt;
    }

private:
    BundleLimits limits_;
    std::string directory_;
    std::uint64_t written_ = 0;
};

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

using RenameFn = int (*)(const char*, const char*);

int system_rename(const char* from, const char* to) { return ::rename(from, to); }

// Copies a staged tree (directories and regular files only, as the unpacking makes) into `to`,
// which must not exist: for a positions directory on another file system than the programs.
std::optional<std::string> copy_tree(const std::string& from, const std::string& to, Budget& budget) {
    if (auto refused = budget.charge(entry_cost)) return *refused;
    if (::mkdir(to.c_str(), 0777) != 0) return core::os_error_text(errno);
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string source = it->path().string();
        const std::string target = to + "/" + it->path().filename().string();
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return core::os_error_text(errno);
        if (S_ISDIR(st.st_mode)) {
            if (auto failed = copy_tree(source, target, budget)) return failed;
            continue;
        }
        if (auto refused = budget.charge(entry_cost)) return *refused;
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
        if (::close(out) != 0 && !failure) failure = core::os_error_text(errno);
        if (failure) return failure;
    }
    if (ec) return core::os_error_text(ec.value());
    return std::nullopt;
}

// Puts `fresh` at `target`. An existing target (directory, file or link, which is moved as a
// link) is swapped into `fresh`'s place in one step, so the program never has a half directory.
// Where the two are on different file systems the tree is copied in place of the old one instead.
std::optional<std::string> replace_directory(const std::string& fresh, const std::string& target, RenameFn rename_fn,
                                             const BundleLimits& limits) {
    const auto copy_across = [&]() -> std::optional<std::string> {
        std::error_code ec;
        fs::remove_all(target, ec);
        if (ec) return core::os_error_text(ec.value());
        Budget budget(limits, fs::path(target).parent_path().string());
        return copy_tree(fresh, target, budget);
    };
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return core::os_error_text(errno);
        if (rename_fn(fresh.c_str(), target.c_str()) == 0) return std::nullopt;
        if (errno == EXDEV) return copy_across();
        return core::os_error_text(errno);
    }
    if (rename_fn == &system_rename &&
        ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0)
        return std::nullopt;
    if (rename_fn == &system_rename && errno == EXDEV) return copy_across();
    if (rename_fn == &system_rename && errno != EINVAL && errno != ENOSYS) return core::os_error_text(errno);
    // A file system without the exchange: two renames, the old one kept until the new one is in.
    const std::string old = fresh + ".old";
    if (rename_fn(target.c_str(), old.c_str()) != 0) {
        if (errno == EXDEV) return copy_across();
        return core::os_error_text(errno);
    }
    if (rename_fn(fresh.c_str(), target.c_str()) != 0) {
        const int err = errno;
        rename_fn(old.c_str(), target.c_str());
        if (err == EXDEV) return copy_across();
        return core::os_error_text(err);
    }
    return std::nullopt;
}

// Writes one file entry (a link entry as a file holding its link text); the error line if not.
std::optional<std::string> write_entry(struct archive* a, struct archive_entry* entry, const std::string& path,
                                       const std::string& shown, Budget& budget) {
    const auto copy_failed = [&](const std::string& why) { return fmt::format("Failed to copy content to file '{}': {}", shown, why); };
    if (auto refused = budget.charge(entry_cost)) return copy_failed(*refused);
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
    return {build::bundle_max_bytes, build::bundle_max_unpacked_bytes, build::bundle_free_space_reserve};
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

ZipManager ZipManager::with_rename_for_testing(int (*rename)(const char*, const char*)) const {
    ZipManager m = *this;
    m.rename_ = rename;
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

    const auto raw_names = prepare_directory(bytes);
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
            if (auto refused = budget.charge(entry_cost)) {
                log::error(bundle_target, "Failed to create directory '{}': {}", shown, *refused);
                return false;
            }
            std::error_code ec;
            fs::create_directories(path, ec);
            if (ec) {
                log::error(bundle_target, "Failed to create directory '{}': {}", shown, core::os_error_text(ec.value()));
                return false;
            }
            continue;
        }
        const fs::path parent_dir = fs::path(path).parent_path();
        std::error_code ec;
        if (!parent_dir.empty() && !fs::exists(parent_dir, ec)) {
            fs::create_directories(parent_dir, ec);
            if (ec) {
                log::error(bundle_target, "Failed to create parent directory '{}': {}",
                           fs::path(shown).parent_path().string(), core::os_error_text(ec.value()));
                return false;
            }
        }
        log::info(bundle_target, "Extracting file: '{}' for program {}", shown, program_id);
        if (auto failure = write_entry(a, entry, path, shown, budget)) {
            log::error(bundle_target, "{}", *failure);
            return false;
        }
    }

    if (auto err = replace_directory(fresh, directory, rename_ ? rename_ : &system_rename, limits_)) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, *err);
        return false;
    }
    log::info(bundle_target, "File extraction complete for program {}", program_id);
    return true;
}

}  // namespace tamberg::parts::deploy
