// The configuration file's text: parsed, every key the agent reads without a fatal exit, then the
// rewrite a deployment makes, read back. The rewrite goes to config/default.yml in a folder of its
// own under TMPDIR, made at start; the working directory is that folder only while an input runs,
// so that the fuzzer's own relative paths (corpus, artifacts) keep their meaning.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/log.hpp"
#include "parts/config.hpp"

namespace {

std::string folder;
int home = -1;  // the fuzzer's working directory

// Runs `step` with the rewrite's folder as the working directory.
template <typename F>
void in_folder(F step) {
    if (::chdir(folder.c_str()) != 0) std::abort();
    step();
    if (::fchdir(home) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fuzz_config.XXXXXX";
    home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home < 0 || !::mkdtemp(folder.data())) {
        std::perror("fuzz_config: no folder to rewrite in");
        std::abort();
    }
    std::filesystem::create_directories(folder + "/config");
    // A fatal exit ends the process with _exit, which the fuzzer does not see: its error line is
    // made a crash, so the input is kept.
    tamberg::core::log::install({});
    tamberg::core::log::set_sink_for_testing([](const tamberg::core::log::Record& record, const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        if (record.level == tamberg::core::log::Level::Error) __builtin_trap();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tamberg::parts::config::AgentConfig;
    auto config = AgentConfig::parse(std::string(reinterpret_cast<const char*>(data), size));
    if (!config) return 0;
    const auto port = config->get_http_port();
    const auto name = config->get_device_name().value_or("fuzz");
    // Every failure of the rewrite is fatal: a text that loads must always rewrite, and read back
    // with the same port and the new name.
    in_folder([&] {
        config->set_device_name(name);
        const auto reread = AgentConfig::load();
        if (reread.get_http_port() != port || reread.get_device_name() != name) __builtin_trap();
    });
    return 0;
}
