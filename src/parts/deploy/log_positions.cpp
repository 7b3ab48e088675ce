#include "parts/deploy/log_positions.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/blocking.hpp"

namespace tamberg::parts::deploy {

namespace {

namespace fs = std::filesystem;

std::mutex directory_mutex;
fs::path directory_override;
std::function<void(const std::string&)> before_write_hook;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The id becomes a file name: one plain path component.
core::Status check_program_id(std::string_view id) {
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
        id.find('\0') != std::string_view::npos)
        return core::make_error("invalid program id {:?}: it must be one plain path component", id);
    return {};
}

// One lock per program id, kept for the life of the process (there are only a few programs).
core::AsyncMutex<core::Unit>& program_lock(const std::string& program_id) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<core::AsyncMutex<core::Unit>>> registry;
    std::lock_guard l(registry_mutex);
    auto& slot = registry[program_id];
    if (!slot) slot = std::make_unique<core::AsyncMutex<core::Unit>>();
    return *slot;
}

// Makes the file system keep what was written to the file or directory before a power cut.
core::Status sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return core::make_error("{}: {}", path.string(), errno_text(errno));
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (synced != 0) return core::make_error("{}: {}", path.string(), errno_text(error));
    return {};
}

// True when the directory was made now, with the directories above it that were missing; each
// made one is synced with its parent, so that their entries survive a power cut.
core::Result<bool> ensure_directory(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return false;
    fs::path existing = dir.parent_path();
    while (!existing.empty() && existing != existing.root_path() && ::stat(existing.c_str(), &st) != 0)
        existing = existing.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return core::make_error("{}: {}", dir.string(), ec.message());
    if (::chmod(dir.c_str(), 0750) != 0) return core::make_error("{}: {}", dir.string(), errno_text(errno));
    for (fs::path made = dir;; made = made.parent_path()) {
        if (auto ok = sync_path(made, O_RDONLY | O_DIRECTORY); !ok) return std::move(ok).error();
        if (made == existing || made.parent_path() == made || made.parent_path().empty()) break;
    }
    return true;
}

// Temporary files of a save: one fixed short name pattern, so that an id as long as a file name
// may be still saves. It starts with a dot and never ends in ".json": no program's file.
constexpr std::string_view temporary_prefix = ".positions-";

// Whether a name in the directory is a temporary file of a save, also of an earlier version
// (".{id}.json.XXXXXX"). A program's own file always ends in ".json" and a temporary never does
// (mkstemp's six letters and digits), so an id such as ".positions-a" or ".x.json.y" keeps its file.
bool is_temporary(std::string_view name) {
    if (name.empty() || name.front() != '.' || name == "." || name == "..") return false;
    if (name.ends_with(".json")) return false;
    return name.rfind(temporary_prefix, 0) == 0 || name.find(".json.") != std::string_view::npos;
}

// Temporaries left by a crash are removed at the first save into a directory in this process,
// before any save of this process makes one of its own.
void remove_crash_leftovers(const fs::path& dir) {
    static std::mutex swept_mutex;
    static std::set<fs::path> swept;
    std::lock_guard l(swept_mutex);
    if (!swept.insert(dir).second) return;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        std::error_code type_ec;
        if (is_temporary(name) && it->is_regular_file(type_ec)) ::unlink(it->path().c_str());
    }
}

core::Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return core::Error(errno_text(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void run_before_write_hook(const std::string& program_id) {
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard l(directory_mutex);
        hook = before_write_hook;
    }
    if (hook) hook(program_id);
}

core::Status save_file(const LogPositions& positions, const std::string& program_id) {
    if (auto ok = check_program_id(program_id); !ok) return ok;
    run_before_write_hook(program_id);
    const auto dir = log_positions_directory();
    auto made = ensure_directory(dir);
    if (!made) return std::move(made).error();
    remove_crash_leftovers(dir);
    const auto target = dir / position_file_name(program_id);
    std::string temporary = (dir / (std::string(temporary_prefix) + "XXXXXX")).string();
    // Close-on-exec: a child started meanwhile must not inherit it.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return core::make_error("{}: {}", target.string(), errno_text(errno));
    auto fail = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return core::make_error("{}: {}", target.string(), errno_text(error));
    };
    if (::fchmod(fd, 0640) != 0) return fail(errno);
    if (auto ok = write_all(fd, to_json(positions)); !ok) return fail(errno);
    // The content reaches the disk before the new name does: without it a power cut can leave
    // the renamed file empty on file systems that do not order the two.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return core::make_error("{}: {}", target.string(), errno_text(error));
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return core::make_error("{}: {}", target.string(), errno_text(error));
    }
    // A new directory's first file: its entry too.
    if (*made) return sync_path(dir, O_RDONLY | O_DIRECTORY);
    return {};
}

core::Result<std::string> read_whole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::make_error("{}: {}", path.string(), errno_text(errno));
    std::string content;
    char buffer[8192];
    for (;;) {
        const auto n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return core::make_error("{}: {}", path.string(), errno_text(error));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

core::Result<LogPositions> load_file(const std::string& program_id) {
    if (auto ok = check_program_id(program_id); !ok) return std::move(ok).error();
    const auto path = log_positions_directory() / position_file_name(program_id);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        LogPositions fresh;
        if (auto ok = save_file(fresh, program_id); !ok) return std::move(ok).error();
        return fresh;
    }
    auto content = read_whole(path);
    if (!content) return std::move(content).error();
    return core::json::read<LogPositions>(*content);
}

}  // namespace

std::filesystem::path log_positions_directory() {
    std::lock_guard l(directory_mutex);
    return directory_override.empty() ? fs::path(log_positions_directory_default) : directory_override;
}

void set_log_positions_directory_for_testing(std::filesystem::path directory) {
    std::lock_guard l(directory_mutex);
    directory_override = std::move(directory);
}

std::string position_file_name(std::string_view program_id) {
    constexpr std::string_view suffix = ".json";
    if (program_id.size() + suffix.size() <= NAME_MAX) return std::string(program_id) + std::string(suffix);
    // Too long for a file name: the start of the id, then its SHA-256, so that ids that share
    // that start still get files of their own.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(program_id.data(), program_id.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hash;
    for (unsigned int i = 0; i < length; ++i) hash += fmt::format("{:02x}", digest[i]);
    std::size_t keep = NAME_MAX - suffix.size() - 1 - hash.size();
    // Not inside a UTF-8 sequence.
    while (keep > 0 && (static_cast<unsigned char>(program_id[keep]) & 0xC0) == 0x80) --keep;
    return std::string(program_id.substr(0, keep)) + "." + hash + std::string(suffix);
}

void set_before_write_for_testing(std::function<void(const std::string& program_id)> hook) {
    std::lock_guard l(directory_mutex);
    before_write_hook = std::move(hook);
}

std::string to_json(const LogPositions& positions) {
    boost::json::object last_position;
    for (const auto& [id, data] : positions.last_position) last_position[id] = boost::json::object{{"timestamp", data.timestamp}};
    boost::json::object out;
    out["last_position"] = std::move(last_position);
    out["refresh_tailing"] = positions.refresh_tailing;
    return boost::json::serialize(out);
}

std::string position_text(std::chrono::system_clock::time_point time) {
    return std::to_string(std::chrono::floor<std::chrono::microseconds>(time.time_since_epoch()).count());
}

void LogPositions::set_position(const std::string& program_id, LogPositionData position) {
    last_position.insert_or_assign(program_id, std::move(position));
}

// The file work runs on the blocking thread: a save's fsync takes 20-200 ms on an SD card or
// eMMC, and on a loop thread it would stall every task of that loop meanwhile.
core::Task<core::Result<LogPositions>> LogPositions::load(std::string program_id) {
    if (auto ok = check_program_id(program_id); !ok) co_return std::move(ok).error();
    auto guard = co_await program_lock(program_id).lock();
    co_return co_await core::run_blocking([&program_id] { return load_file(program_id); });
}

core::Task<core::Status> LogPositions::save(std::string program_id) const {
    if (auto ok = check_program_id(program_id); !ok) co_return ok;
    const LogPositions copy = *this;  // the caller's value may not outlive the wait for the lock
    auto guard = co_await program_lock(program_id).lock();
    co_return co_await core::run_blocking([&copy, &program_id] { return save_file(copy, program_id); });
}

core::Task<core::Status> LogPositions::update(std::string program_id, std::function<bool(LogPositions&)> change) {
    if (auto ok = check_program_id(program_id); !ok) co_return ok;
    auto guard = co_await program_lock(program_id).lock();
    co_return co_await core::run_blocking([&program_id, &change]() -> core::Status {
        auto loaded = load_file(program_id);
        LogPositions positions = loaded ? std::move(loaded).value() : LogPositions{};
        if (!change(positions)) return {};
        return save_file(positions, program_id);
    });
}

}  // namespace tamberg::parts::deploy
