#include "parts/deploy/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http/http_client.hpp"

namespace tamberg::parts::deploy {
namespace fs = std::filesystem;
namespace log = core::log;

namespace {

// Fresh bundles are unpacked into directories of this name under the device root, outside the
// programs base path where every plain name is a possible program id.
constexpr std::string_view staging_prefix = ".bundle-staging-";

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
void remove_leftover_staging(const std::string& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(staging_prefix, 0) == 0) remove_tree(it->path().string());
    }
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

// Puts `fresh` at `target`. An existing target (directory, file or link, which is moved as a
// link) is swapped into `fresh`'s place in one step, so the program never has a half directory.
std::optional<int> replace_directory(const std::string& fresh, const std::string& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return errno;
        if (::rename(fresh.c_str(), target.c_str()) != 0) return errno;
        return std::nullopt;
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) return std::nullopt;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the exchange: two renames, the old one kept until the new one is in.
    const std::string old = fresh + ".old";
    if (::rename(target.c_str(), old.c_str()) != 0) return errno;
    if (::rename(fresh.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::rename(old.c_str(), target.c_str());
        return err;
    }
    return std::nullopt;
}

// Writes one file entry (a link entry as a file holding its link text); the error line if not.
std::optional<std::string> write_entry(struct archive* a, struct archive_entry* entry, const std::string& path,
                                       const std::string& shown) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fmt::format("Failed to create file '{}': {}", shown, core::os_error_text(errno));
    int err = 0;
    std::optional<std::string> failure;
    if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* link = archive_entry_symlink(entry);
        if (link && !write_all(fd, link, err)) failure = fmt::format("Failed to copy content to file '{}': {}", shown, core::os_error_text(err));
    }
    static thread_local std::unique_ptr<char[]> buffer(new char[64 * 1024]);
    while (!failure) {
        const la_ssize_t n = archive_read_data(a, buffer.get(), 64 * 1024);
        if (n == 0) break;
        if (n < 0) {
            failure = fmt::format("Failed to copy content to file '{}': {}", shown, archive_error(a));
        } else if (!write_all(fd, std::string_view(buffer.get(), static_cast<std::size_t>(n)), err)) {
            failure = fmt::format("Failed to copy content to file '{}': {}", shown, core::os_error_text(err));
        }
    }
    if (::close(fd) != 0 && !failure) failure = fmt::format("Failed to copy content to file '{}': {}", shown, core::os_error_text(errno));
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

std::string url_for_log(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

ZipManager ZipManager::with_root_for_testing(std::string root) {
    ZipManager m;
    m.root_ = std::move(root);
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
    const std::string shown_url = url_for_log(url);
    auto client = net::http::HttpClient::create();
    net::http::Request request;
    request.url = std::move(url);
    auto response = co_await client->send(std::move(request));
    if (!response) {
        log::error(bundle_target, "Failed to download ZIP from {}: {}", shown_url, response.error().message);
        co_return false;
    }
    if (response->status < 200 || response->status > 299) {
        log::error(bundle_target, "Failed to download ZIP: {} returned status {}", shown_url,
                   net::http::status_text(response->status));
        co_return false;
    }
    log::info(bundle_target, "Bundle downloaded successfully for program {}", program_id);
    std::string bytes = std::move(response->body);
    co_return extract_bundle(bytes, program_id);
}

bool ZipManager::extract_bundle(std::string_view bytes, const std::string& program_id) const {
    const std::string base = get_program_base_path();
    const std::string directory = base + program_id;
    log::info(bundle_target, "Preparing bundle directory at '{}'", directory);
    if (!core::text::is_valid_utf8(directory)) {
        log::error(bundle_target, "Program path is not valid UTF-8: {}", core::text::lossy_utf8(directory));
        return false;
    }

    remove_leftover_staging(root_);
    struct stat st {};
    int base_error = 0;
    if (::stat(base.c_str(), &st) != 0) base_error = errno;
    else if (!S_ISDIR(st.st_mode)) base_error = ENOTDIR;
    if (base_error) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, core::os_error_text(base_error));
        return false;
    }
    std::string staging = root_ + "/" + std::string(staging_prefix) + "XXXXXX";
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
        const std::string name = raw_name ? raw_name : "";
        const auto enclosed = raw_name ? enclosed_name(name) : std::nullopt;
        if (!enclosed) {
            log::info(bundle_target, "Skipping potentially unsafe or invalid path in zip: '{}' for program {}", name, program_id);
            continue;
        }
        const std::string shown = directory + "/" + *enclosed;
        const std::string path = fresh + "/" + *enclosed;
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            log::info(bundle_target, "Creating directory: '{}' for program {}", shown, program_id);
            std::error_code ec;
            fs::create_directories(path, ec);
            if (ec) {
                log::error(bundle_target, "Failed to create directory '{}': {}", shown, core::os_error_text(ec.value()));
                return false;
            }
            continue;
        }
        const fs::path parent = fs::path(path).parent_path();
        std::error_code ec;
        if (!parent.empty() && !fs::exists(parent, ec)) {
            fs::create_directories(parent, ec);
            if (ec) {
                log::error(bundle_target, "Failed to create parent directory '{}': {}",
                           fs::path(shown).parent_path().string(), core::os_error_text(ec.value()));
                return false;
            }
        }
        log::info(bundle_target, "Extracting file: '{}' for program {}", shown, program_id);
        if (auto failure = write_entry(a, entry, path, shown)) {
            log::error(bundle_target, "{}", *failure);
            return false;
        }
    }

    if (auto err = replace_directory(fresh, directory)) {
        log::error(bundle_target, "Failed to recreate directory '{}': {}", directory, core::os_error_text(*err));
        return false;
    }
    log::info(bundle_target, "File extraction complete for program {}", program_id);
    return true;
}

}  // namespace tamberg::parts::deploy
