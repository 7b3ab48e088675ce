#include "main/runtime.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/log.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"

namespace tamberg::main {
namespace {
constexpr std::string_view target = "tamberg";

void install_logger() {
    core::log::Settings settings;
    settings.level = parts::constants::LOG_FILTER_LEVEL();
    settings.off_prefixes = {std::string(core::log::docker_client_target), std::string(core::log::http_client_target)};
    core::log::install(std::move(settings));
}
}  // namespace

core::Task<void> async_main() {
    using parts::cc::ConnectionMode;
    // 1. The two shared values.
    auto mode = core::make_shared_mutex(ConnectionMode::Autonomous);
    auto logs_up_to_date = core::make_shared_mutex(true);
    // 2. The logger.
    install_logger();
    // 4. The configuration must be readable from here on.
    (void)parts::config::AgentConfig::load();
    // 6. The version line.
    core::log::info(target, "Agent version {}", parts::constants::agent_version);
    // Both shared values live for the life of the process.
    static auto keep_mode = mode;
    static auto keep_logs = logs_up_to_date;
    co_return;
}

int start_main_runtime() {
    try {
        auto* io = new boost::asio::io_context();  // lives as long as the process
        auto work = new auto(boost::asio::make_work_guard(*io));
        (void)work;
        unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) std::thread([io] { io->run(); }).detach();

        std::promise<void> started;
        auto done = started.get_future();
        boost::asio::co_spawn(*io, async_main(), [&started](std::exception_ptr e) {
            if (e) started.set_exception(e);
            else started.set_value();
        });
        done.get();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to start the runtime: %s\n", e.what());
        return 2;
    }
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace tamberg::main
