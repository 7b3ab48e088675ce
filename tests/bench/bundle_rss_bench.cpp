// Peak memory of a bundle step: downloads a ZIP bundle over HTTP from a server in another process
// and unpacks it, then prints the peak resident set (VmHWM) before and after and its growth as a
// multiple of the bundle's size.
//
//   build/tests/varnoke_bundle_rss_bench URL BUNDLE_BYTES    (bench/deploy.sh runs it)
#include <cstdio>
#include <fstream>
#include <string>

#include "core/log.hpp"
#include "parts/deploy/bundle.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

namespace {

long vm_hwm_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tamberg;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s URL BUNDLE_BYTES\n", argv[0]);
        return 2;
    }
    const std::string url = argv[1];
    const double bundle = std::stod(argv[2]);
    tamberg::testing::TempDir root;
    std::filesystem::create_directories(root.path() / "programs");
    const auto zips = parts::deploy::ZipManager::with_root_for_testing(root.path().string());
    const long before = vm_hwm_kib();
    const bool ok = tamberg::testing::run_async([](parts::deploy::ZipManager z, std::string u) -> core::Task<bool> {
        std::string id = "bench";
        co_return co_await z.download_and_extract_zip(std::move(u), std::move(id));
    }(zips, url), std::chrono::minutes(5));
    const long after = vm_hwm_kib();
    if (!ok) {
        std::fprintf(stderr, "the bundle step failed\n");
        return 1;
    }
    std::printf("bundle %.1f MB, peak RSS before %.1f MB, after %.1f MB, growth %.1f MB = %.2f x bundle\n", bundle / 1e6,
                before / 1024.0, after / 1024.0, (after - before) / 1024.0, (after - before) * 1024.0 / bundle);
    return 0;
}
