#include "main/runtime.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "core/loops.hpp"
#include "net/docker/docker_client.hpp"
#include "net/http/http_client.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/lumarel/tunnel.hpp"
#include "web_server/web_server.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"

namespace tamberg::main {
namespace {
constexpr std::string_view target = "tamberg";

void install_logger() {
    core::log::Settings settings;
    settings.level = parts::constants::LOG_FILTER_LEVEL();
    settings.off_prefixes = {std::string(net::docker::log_target), std::string(net::http::log_target)};
    core::log::install(std::move(settings));
}

// Each web connection holds two descriptors and each engine request one more: the soft limit a
// service is started with (1024 under systemd) is raised to the hard one, as network services do.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const auto before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (before != limit.rlim_max && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
    core::log::debug(target, "Open-file limit {} (was {}, hard limit {})", limit.rlim_cur, before, limit.rlim_max);
}
}  // namespace

core::Task<void> async_main(core::TaskGroup& tasks) {
    // 1. The shared values the long-running tasks hold (autonomous, logs up to date).
    parts::AgentState state;
    // 2. The logger; records are written from here on.
    install_logger();
    raise_open_file_limit();
    // 3. An engine client from the local defaults: touches nothing until its first request.
    auto docker = net::docker::DockerClient::from_local_defaults();
    // 4. Reads the configuration: a missing or malformed file ends the process here.
    static auto command_control = parts::cc::CommandControl::create();
    // 5. The command-and-control tasks, beside the engine pre-warm; neither throws.
    parts::deploy::DockerManager docker_manager(docker, state.logs_up_to_date);
    {
        using namespace boost::asio::experimental::awaitable_operators;
        (void)co_await (command_control.initialize(state, tasks) &&
                        docker_manager.prewarm_local_docker_cache());
    }
    // 6.
    core::log::info(target, "Agent version {}", parts::constants::agent_version);
    // 7-8. The local web server, on every interface.
    {
        auto port = parts::config::AgentConfig::load().get_http_port();
        auto server = std::make_shared<web_server::WebServer>(web_server::WebServer{
            boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(), port), state.mode});
        // Returns only on an accept error it cannot go on from (logged): the local web server is gone.
        tasks.spawn("web server", web_server::WebServer::start(server));
    }
    // Then the Lumarel tunnel, which nobody waits for. It returns only when the agent id is empty
    // (the device then has no tunnel); that end is expected.
    parts::lumarel::TunnelSettings tunnel;
    tasks.spawn("lumarel tunnel", parts::lumarel::lumarel_tunnel_task(state.mode, tunnel), core::TaskEnd::Expected);
}

namespace {

std::string describe(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "an exception that is not a std::exception";
    }
}

// The cores this process may run on (its affinity mask), not all of the machine's.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace

void run_runtime(std::function<core::Task<void>()> start_up) {
    std::exception_ptr failure;
    // Buffers of a megabyte and more (tunnelled answers, bundles) go straight to the kernel and
    // back: glibc's sliding threshold would keep them in per-thread arenas, and the process would
    // go on holding the largest answers it ever wrapped, several times over.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    try {
        // The agent is idle nearly always and its bursts are short: two loops (one on a single
        // core), so that a slow task holds up only the tasks of its own; more only cost memory (a
        // stack each).
        // They share one malloc arena: a second one kept free chunks of its own beside the first's
        // (some 270 KiB at rest with ten log channels), and the per-thread caches keep most
        // allocations clear of the arena's lock.
        const unsigned n = std::min(2u, std::max(1u, usable_cores()));
        ::mallopt(M_ARENA_MAX, 1);
        auto* loops = new core::Loops(n);  // lives as long as the process
        loops->start();

        std::promise<void> started;
        auto done = started.get_future();
        boost::asio::co_spawn(loops->executor(), start_up(), [&started](std::exception_ptr e) {
            if (e) started.set_exception(e);
            else started.set_value();
        });
        done.get();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!core::log::installed()) core::log::install({});  // the failure came before the logger
        core::log::error(target, "Failed to start the runtime: {}", describe(failure));
        std::fflush(stderr);
        // _exit: the worker threads still run, so no static destructors.
        ::_exit(1);
    }
    // The process runs until it is killed: the main thread sleeps until then, woken by nothing
    // but a signal.
    for (;;) ::pause();
}

int start_main_runtime() {
    run_runtime([]() -> core::Task<void> {
        static auto* tasks = new core::TaskGroup(co_await boost::asio::this_coro::executor);  // never ends
        co_await async_main(*tasks);
    });
}

}  // namespace tamberg::main
