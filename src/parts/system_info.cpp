#include "parts/system_info.hpp"

#include <openssl/evp.h>
#include <openssl/params.h>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/process.hpp"
#include "core/text.hpp"

namespace tamberg::parts::system_info {
namespace {

// The whole file, or the I/O error, as "Permission denied (os error 13)".
core::Result<std::string> read_whole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::Error::os(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return core::Error::os(err);
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::optional<std::string> read_file(const std::string& path) {
    auto r = read_whole(path);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

std::string trim(std::string_view s) { return std::string(core::text::trim(s)); }

using CpuinfoLines = std::vector<std::pair<std::string, std::string>>;

// "key : value" lines of /proc/cpuinfo, in order.
CpuinfoLines cpuinfo_lines(const SystemPaths& paths) {
    std::vector<std::pair<std::string, std::string>> out;
    auto text = read_file(paths.cpuinfo);
    if (!text) return out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            out.emplace_back("", "");  // blank line: a processor block ends
            continue;
        }
        out.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return out;
}

// Implementer codes of ARM's Main ID register, as the kernel prints them in "CPU implementer".
std::string arm_implementer_name(const std::string& code) {
    static const std::pair<unsigned, const char*> names[] = {
        {0x41, "ARM"},      {0x42, "Broadcom"}, {0x43, "Cavium"},   {0x44, "DEC"},       {0x46, "Fujitsu"},
        {0x48, "HiSilicon"}, {0x49, "Infineon"}, {0x4d, "Motorola"}, {0x4e, "NVIDIA"},   {0x50, "APM"},
        {0x51, "Qualcomm"}, {0x53, "Samsung"},  {0x56, "Marvell"},  {0x61, "Apple"},     {0x66, "Faraday"},
        {0x69, "Intel"},    {0x6d, "Microsoft"}, {0x70, "Phytium"}, {0xc0, "Ampere"}};
    try {
        unsigned v = static_cast<unsigned>(std::stoul(code, nullptr, 0));
        for (auto [c, n] : names)
            if (c == v) return n;
    } catch (...) {
    }
    return code;
}

// The CPU numbers of a kernel CPU list ("0-3,6"); empty when the text is not one.
std::set<unsigned> cpu_list(std::string_view text) {
    constexpr unsigned most_cpus = 1u << 16;  // far past any machine: a bound on what a list may name
    std::set<unsigned> cpus;
    text = core::text::trim(text);
    while (!text.empty()) {
        const auto item = text.substr(0, text.find(','));
        text.remove_prefix(std::min(text.size(), item.size() + 1));
        unsigned first = 0, last = 0;
        const auto dash = item.find('-');
        const auto a = item.substr(0, dash);
        auto [end_a, ec_a] = std::from_chars(a.data(), a.data() + a.size(), first);
        last = first;
        bool ok = !a.empty() && ec_a == std::errc() && end_a == a.data() + a.size();
        if (ok && dash != std::string_view::npos) {
            const auto b = item.substr(dash + 1);
            auto [end_b, ec_b] = std::from_chars(b.data(), b.data() + b.size(), last);
            ok = !b.empty() && ec_b == std::errc() && end_b == b.data() + b.size();
        }
        if (!ok || last < first || last >= most_cpus) return {};
        for (unsigned cpu = first; cpu <= last; ++cpu) cpus.insert(cpu);
    }
    return cpus;
}

std::string cpu_folder(const SystemPaths& paths, unsigned cpu) { return fmt::format("{}/cpu{}", paths.cpu_sysfs, cpu); }

// CPUs the kernel has (present) that are offline with their topology gone: neither cpuinfo nor
// the topology of the online CPUs shows them, so a power mode that takes cores offline would
// change the count. Each counts as a core of its own, as on the boards that do this (they have no
// SMT). None where the machine shows SMT (threads switched off, or an online CPU with a sibling
// thread): there an offline CPU may be a thread of a core already counted.
unsigned offline_cores(const SystemPaths& paths) {
    const auto present = read_file(paths.cpu_sysfs + "/present");
    const auto online = read_file(paths.cpu_sysfs + "/online");
    if (!present || !online) return 0;
    const auto present_cpus = cpu_list(*present);
    const auto online_cpus = cpu_list(*online);
    if (const auto control = read_file(paths.cpu_sysfs + "/smt/control")) {
        const auto mode = core::text::trim(*control);
        if (mode == "off" || mode == "forceoff") return 0;
    }
    for (unsigned cpu : online_cpus) {
        const auto siblings = read_file(cpu_folder(paths, cpu) + "/topology/thread_siblings_list");
        if (siblings && cpu_list(*siblings).size() > 1) return 0;
    }
    unsigned offline = 0;
    std::error_code ec;
    for (unsigned cpu : present_cpus)
        if (!online_cpus.contains(cpu) && !std::filesystem::exists(cpu_folder(paths, cpu) + "/topology/core_id", ec))
            ++offline;
    return offline;
}

// The cores the online CPUs show.
unsigned online_core_count(const CpuinfoLines& cpuinfo, const SystemPaths& paths) {
    // x86 and some others: "physical id" and "core id" per logical processor.
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical, core;
    bool have_physical = false, have_core = false;
    auto flush = [&] {
        if (have_physical && have_core) cores.emplace(physical, core);
        have_physical = have_core = false;
    };
    for (const auto& [k, v] : cpuinfo) {
        if (k.empty() || k == "processor") flush();
        if (k == "physical id") physical = v, have_physical = true;
        if (k == "core id") core = v, have_core = true;
    }
    flush();
    if (!cores.empty()) return static_cast<unsigned>(cores.size());

    // ARM64 prints neither: the kernel's topology in sysfs tells the same.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(paths.cpu_sysfs, ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        auto package = read_file((it->path() / "topology" / "physical_package_id").string());
        auto core_id = read_file((it->path() / "topology" / "core_id").string());
        if (package && core_id) cores.emplace(trim(*package), trim(*core_id));
    }
    return static_cast<unsigned>(cores.size());
}

// 2 when nothing tells.
unsigned physical_core_count(const CpuinfoLines& cpuinfo, const SystemPaths& paths) {
    const unsigned online = online_core_count(cpuinfo, paths);
    return online == 0 ? 2 : online + offline_cores(paths);
}

std::string cpu_vendor_id(const CpuinfoLines& cpuinfo, const SystemPaths& paths) {
    std::string implementer;
    for (const auto& [k, v] : cpuinfo) {
        if (k == "vendor_id" && !v.empty()) return v;
        if (k == "CPU implementer" && implementer.empty()) implementer = v;
    }
    if (!implementer.empty()) return arm_implementer_name(implementer);
    // Some ARM kernels print no cpuinfo fields we know: the Main ID register's top byte.
    if (auto midr = read_file(paths.cpu_sysfs + "/cpu0/regs/identification/midr_el1")) {
        try {
            unsigned long long v = std::stoull(trim(*midr), nullptr, 16);
            return arm_implementer_name(fmt::format("0x{:02x}", (v >> 24) & 0xff));
        } catch (...) {
        }
    }
    return "";
}

}  // namespace

core::Task<core::Result<UnameInfo>> get_uname_info(std::chrono::milliseconds bound) {
    // Arguments built outside co_await (g++ 12 co_await temporaries, see core/async.hpp).
    std::vector<std::string> dash_a{"-a"}, dash_r{"-r"};
    std::string program = "uname";
    auto all = co_await core::run_process_within(program, std::move(dash_a), bound);
    if (!all) co_return std::move(all).error();
    auto release = co_await core::run_process_within(std::move(program), std::move(dash_r), bound);
    if (!release) co_return std::move(release).error();
    co_return UnameInfo{core::text::lossy_utf8(all->stdout_text), core::text::lossy_utf8(release->stdout_text)};
}

core::Result<std::string> get_kernel_config(const std::string& release, const SystemPaths& paths) {
    const std::string path = paths.kernel_config_prefix + trim(release);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return core::Error(core::ErrorKind::NotFound, "Kernel config not found");
    auto text = read_whole(path);
    if (!text) return text;
    if (!core::text::is_valid_utf8(*text)) return core::Error("stream did not contain valid UTF-8");
    return text;
}

CpuIdentity cpu_identity(const SystemPaths& paths) {
    const auto cpuinfo = cpuinfo_lines(paths);
    return CpuIdentity{physical_core_count(cpuinfo, paths), cpu_vendor_id(cpuinfo, paths)};
}

core::Result<std::string> read_system_machine_id(const SystemPaths& paths) {
    std::error_code ec;
    for (const auto* path : {&paths.dbus_machine_id, &paths.etc_machine_id}) {
        if (!std::filesystem::exists(*path, ec)) continue;
        return read_whole(*path);
    }
    return core::Error(core::ErrorKind::NotFound, "Could not find the files containing the System ID");
}

std::string_view machine_id_failure_name(const core::Error& error) {
    if (error.is(core::ErrorKind::NotFound)) return "FileNotFound";
    switch (error.os_error().value_or(0)) {
        case ENOENT: return "NotFound";
        case EACCES:
        case EPERM: return "PermissionDenied";
        case EISDIR: return "IsADirectory";
        default: return "Other";
    }
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t len = 0;
    bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
              EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
              EVP_MAC_final(ctx, out, &len, sizeof(out)) == 1;
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    if (!ok) return "";
    std::string hex;
    for (size_t i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

}  // namespace tamberg::parts::system_info
