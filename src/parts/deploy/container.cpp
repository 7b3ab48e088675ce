/*
 * Builds the settings of a program's container and drives its creation and start, reporting each
 * stage to the build's log in the cloud. Callers make the host config and labels with the builders
 * here and pass them to create_and_start_container. That coroutine creates the container, reports
 * it, starts it, then hands the deployment banner to a detached task. After a 3-second wait it
 * clears the shared logs_up_to_date flag and finishes the build's report.
 */
#include "parts/deploy/container.hpp"
#include "core/task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/chrono.h>

#include "core/log.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/cc/program_logs.hpp"

namespace tamberg::parts::deploy {
namespace log = core::log;
namespace build_log = api::add_build_log;

AgentApiFactory default_agent_api_factory() {
    // The lambda captures nothing, so every call of the factory makes a new AgentApi.
    return [] { return api::AgentApi::create_default(); };
}

net::docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds) {
    net::docker::HostConfig h;
    h.binds = std::move(binds);
    h.network_mode = "host";
    // Restart "always" with a maximum retry count of 0.
    h.restart_policy = net::docker::RestartPolicy("always", 0);
    h.privileged = true;
    return h;
}

std::map<std::string, std::string> build_container_labels(const manifest::DeploymentManifest& manifest) {
    const auto& a = manifest.accessibility;
    return {
        {"vkn.app.isVisible", a.is_visible_on_device_app_screen ? "true" : "false"},
        {"vkn.app.appUrl", a.device_screen_app_url.value_or("none")},
        {"vkn.app.appIcon", a.app_icon.value_or("none")},
        {"vkn.app.appName", manifest.program.name},
    };
}

std::string banner_time(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Worked example: 03:04:05.123 gives nanos 123000000, which is divisible by 1000000, so
    // ".123". 03:04:05.123456 gives 123456000, so ".123456". A whole second adds no fraction.
    const auto secs = floor<seconds>(t);
    const auto nanos = duration_cast<nanoseconds>(t - secs).count();
    std::string out = fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(system_clock::to_time_t(secs)));
    if (nanos != 0) {
        if (nanos % 1000000 == 0) out += fmt::format(".{:03}", nanos / 1000000);
        else if (nanos % 1000 == 0) out += fmt::format(".{:06}", nanos / 1000);
        else out += fmt::format(".{:09}", nanos);
    }
    return out + "+00:00";
}

std::string deployment_banner(std::chrono::system_clock::time_point t, std::string_view build_id) {
    return fmt::format("{} ########### Deployment ID {} Deployed #############", banner_time(t), build_id);
}

core::Task<void> send_deployment_banner(std::string program_id, std::string line, cc::SharedChannelManager channel_manager) {
    auto sent = co_await cc::send_log(std::move(channel_manager), std::move(program_id), std::move(line));
    if (!sent) log::debug(container_target, "Error while sending log: {}", sent.error().message);
}

core::Task<void> create_and_start_container(net::docker::DockerClient client, manifest::DeploymentManifest manifest,
                                            std::string image, std::optional<std::vector<std::string>> command,
                                            net::docker::HostConfig host_config,
                                            std::map<std::string, std::string> labels,
                                            cc::SharedChannelManager channel_manager,
                                            cc::SharedLogsUpToDate logs_up_to_date, AgentApiFactory agent_api) {
    // These refer into `manifest`, which the coroutine holds by value, so they stay valid across
    // every co_await below.
    const std::string& program_id = manifest.program.id;
    const std::string& build_id = manifest.build_id;
    net::docker::CreateContainerOptions options(program_id, std::move(image));
    options.cmd = std::move(command);
    options.labels = std::move(labels);
    options.host_config = std::move(host_config);
    auto created = co_await client.create_container(std::move(options));
    // On failure nothing is reported to the build and it is never marked completed.
    if (!created) {
        log::error(container_target, "Failed to create container: {}", net::docker::display(created.error()));
        co_return;
    }
    {
        // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
        auto api = agent_api();
        std::string id = build_id;
        std::string starting = fmt::format("Starting container {} on device.", *created);
        (void)co_await build_log::add_log_to_build_deployment(api, std::move(id), std::move(starting), false);
    }
    auto started = co_await client.start_container(program_id);
    if (!started) {
        log::error(container_target, "Failed to start container: {}", net::docker::display(started.error()));
        co_return;
    }
    log::info(container_target, "Container started successfully.");

    auto executor = co_await core::asio::this_coro::executor;
    std::string banner = deployment_banner(std::chrono::system_clock::now(), build_id);
    // Detached so that sending the banner does not delay the rest. channel_manager is copied into
    // the task, not moved.
    core::spawn_task(executor, "deployment banner", send_deployment_banner(program_id, std::move(banner), channel_manager),
                     core::TaskEnd::Expected);

    co_await core::sleep(std::chrono::seconds(3));
    // The flag is cleared only after the 3-second wait, and "Done." is reported after that.
    co_await logs_up_to_date->set(false);
    auto api = agent_api();
    // These are named locals rather than temporaries, for the same g++ 12 reason as above.
    std::string done_id = build_id, done = "Done.", completed_id = build_id;
    (void)co_await build_log::add_log_to_build_deployment(api, std::move(done_id), std::move(done), false);
    (void)co_await build_log::mark_build_deployment_as_completed(api, std::move(completed_id));
}

}  // namespace tamberg::parts::deploy
