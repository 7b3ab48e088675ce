// A program bundle (ZIP bytes) unpacked by the real bundle step into a scratch device root that
// this target makes once and removes at exit. While the step runs, every file, directory and
// rename it makes is checked where it really lands (the parent's real path, links resolved):
// inside the fresh program directory it unpacks into, or for the final swap between the staging
// directory and the programs; anything else stops the run. After each run: nothing left beside
// "programs", only the program's own directory under it, no link or special file in it, and the
// old directory kept as it was when the step failed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "parts/deploy/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using tamberg::parts::deploy::ZipManager;

std::string root;        // the scratch device root (its real path)
std::string staging;     // root + "/programs/log_positions/bundle-staging-", the start of every staging directory
bool watching = false;   // only the bundle step's own calls are checked

[[noreturn]] void fail(const char* what, const char* path = "") {
    std::fprintf(stderr, "fuzz_bundle: %s %s\n", what, path);
    __builtin_trap();
}

// Where a new entry named `path` really goes: its parent's real path and its own name, or
// nothing when the parent does not exist (then the call fails by itself).
std::optional<std::pair<std::string, std::string>> real_place(const char* path) {
    std::string p(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    char resolved[PATH_MAX];
    if (::realpath(parent.c_str(), resolved) == nullptr) return std::nullopt;
    return std::pair{std::string(resolved), slash == std::string::npos ? p : p.substr(slash + 1)};
}

// Inside the fresh program directory of a staging directory: "<staging>X/program/...".
bool in_fresh_program(const std::string& real) {
    if (real.compare(0, staging.size(), staging) != 0) return false;
    const auto slash = real.find('/', staging.size());
    if (slash == std::string::npos) return false;
    const std::string_view rest = std::string_view(real).substr(slash);
    return rest == "/program" || rest.starts_with("/program/");
}

bool is_staging_dir(const std::string& real) {
    return real.compare(0, staging.size(), staging) == 0 && real.find('/', staging.size()) == std::string::npos;
}

// A file or directory of the bundle goes into the fresh program directory; the only other thing
// made is that directory itself. A path that names something already there is judged by what it
// names (a file opened for writing must be in the program; mkdir fails on it anyway).
void check_creation(const char* what, const char* path, bool directory) {
    if (!watching) return;
    char resolved[PATH_MAX];
    if (::realpath(path, resolved) != nullptr) {
        if (!directory && !in_fresh_program(resolved)) fail(what, path);
        return;
    }
    auto place = real_place(path);
    if (!place) return;
    const auto& [parent, name] = *place;
    if (in_fresh_program(parent)) return;
    if (directory && is_staging_dir(parent) && name == "program") return;
    if (directory && parent == root + "/programs" && name == "log_positions") return;
    fail(what, path);
}

// The final swap moves directories between the staging directory and the programs.
void check_move(const char* path) {
    if (!watching) return;
    auto place = real_place(path);
    if (!place) return;
    const auto& parent = place->first;
    if (parent == root + "/programs" || is_staging_dir(parent)) return;
    fail("renamed outside the staging directory and the programs:", path);
}

}  // namespace

// The calls through which the bundle step creates and moves files, checked and then made as
// the C library would.
extern "C" int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    if (flags & (O_CREAT | O_WRONLY | O_RDWR | O_TRUNC)) check_creation("file written outside the program directory:", path, false);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
extern "C" int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return open(path, flags, mode);
}
extern "C" int mkdir(const char* path, mode_t mode) {
    check_creation("directory made outside the program directory:", path, true);
    return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}
extern "C" int rename(const char* from, const char* to) {
    check_move(from);
    check_move(to);
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    if (from_dir != AT_FDCWD || to_dir != AT_FDCWD) {
        if (watching) fail("rename relative to a directory descriptor");
    } else {
        check_move(from);
        check_move(to);
    }
    return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace {

std::string program_dir() { return root + "/programs/app"; }

ino_t inode_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) fail("lstat failed:", path.c_str());
    return st.st_ino;
}

// The program's directory as a previous deployment left it.
ino_t reset_program() {
    std::error_code ec;
    fs::remove_all(program_dir(), ec);
    fs::create_directories(program_dir() + "/lib");
    std::ofstream(program_dir() + "/lib/old.py") << "old program\n";
    return inode_of(program_dir());
}

void check_old_program_kept() {
    std::size_t count = 0;
    for (const auto& e : fs::recursive_directory_iterator(program_dir())) {
        ++count;
        const auto rel = e.path().lexically_relative(program_dir()).string();
        if (rel != "lib" && rel != "lib/old.py") fail("failed step changed the program directory:", rel.c_str());
    }
    std::ifstream in(program_dir() + "/lib/old.py");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (count != 2 || text != "old program\n") fail("failed step changed the old program");
}

void check_tree() {
    for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename() != "programs") fail("left beside the programs:", e.path().c_str());
    for (const auto& e : fs::directory_iterator(root + "/programs"))
        if (e.path().filename() != "app" && e.path().filename() != "log_positions") fail("written beside the program:", e.path().c_str());
    for (const auto& e : fs::directory_iterator(root + "/programs/log_positions"))
        fail("left among the positions:", e.path().c_str());
    for (const auto& e : fs::recursive_directory_iterator(program_dir())) {
        const auto type = e.symlink_status().type();
        if (type != fs::file_type::regular && type != fs::file_type::directory)
            fail("neither a file nor a directory in the program:", e.path().c_str());
    }
}

void remove_root() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/varnoke-fuzz-bundle-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    char resolved[PATH_MAX];
    if (::realpath(pattern.c_str(), resolved) == nullptr) fail("realpath failed");
    root = resolved;
    staging = root + "/programs/log_positions/bundle-staging-";
    fs::create_directories(root + "/programs");
    std::atexit(remove_root);
    // A small archive can inflate to gigabytes; a file beyond this fails to be written instead.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 16u << 20;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The same bytes as one entry name: a name kept must stay inside the directory.
    if (auto kept = tamberg::parts::deploy::enclosed_name(bytes)) {
        const auto normal = (fs::path("/d") / *kept).lexically_normal().string();
        if (normal != "/d" && normal != "/d/" && !normal.starts_with("/d/")) fail("enclosed name climbs out");
    }

    const ino_t before = reset_program();
    watching = true;
    const bool ok = ZipManager::with_root_for_testing(root).extract_bundle(std::string(bytes), "app");
    watching = false;
    check_tree();
    if (ok) {
        if (inode_of(program_dir()) == before) fail("success without a fresh program directory");
    } else {
        if (inode_of(program_dir()) != before) fail("failed step replaced the program directory");
        check_old_program_kept();
    }
    return 0;
}
