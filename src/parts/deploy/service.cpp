/*
 * Carries a deployment manifest to a started container, or to a reported failure. `deploy` fetches
 * the device programs, rewrites the device name, refreshes the managed channels and sends a
 * "received" build log. It then hands off to the external-image path or the legacy program path.
 * Each path checks its manifest fields first, reports each failure as an error build log and
 * returns without throwing. Both paths then remove the program's container and create and start a
 * new one. On the legacy path the image pull and the bundle download run concurrently.
 */
#include "parts/deploy/service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "channel_manager/manager.hpp"
#include "core/blocking.hpp"
#include "core/cancellation.hpp"
#include "core/log.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/config.hpp"
#include "parts/constants.hpp"
#include "parts/deploy/docker.hpp"
#include "parts/deploy/pull.hpp"
#include "parts/deploy/registry/registry.hpp"

namespace tamberg::parts::deploy {
namespace asio = boost::asio;
namespace log = core::log;

std::vector<std::string> hard_realtime_command() { return {"chrt", "-r", "99", "python", "-u", "./init.py"}; }

bool is_usable_program_id(std::string_view id) { return is_plain_path_component(id) && id != "log_positions"; }

namespace {

// One step of a deployment run to its end: what it throws is logged and fails the step, but for
// the deployment's own cancellation, which passes on.
core::Task<bool> to_its_end(std::string_view step_name, core::Task<bool> step) {
    // The text and the exception are kept past the catch block because a handler may not contain
    // `co_await`, and the cancellation check below must await the cancellation state.
    std::optional<std::string> failure;
    std::exception_ptr thrown;
    try {
        co_return co_await std::move(step);
    } catch (const std::exception& e) {
        failure = e.what();
        thrown = std::current_exception();
    }
    // `core::is_cancellation` decides from the exception and this coroutine's cancellation state.
    // A cancellation is rethrown unchanged. Exceptions not derived from std::exception are never
    // caught and propagate as well.
    if (core::is_cancellation(thrown, (co_await asio::this_coro::cancellation_state).cancelled()))
        std::rethrow_exception(thrown);
    // `failure` is always set here, because the try block can only be left without co_return
    // through the catch.
    log::error(service_target, "{} ended unexpectedly: {}", step_name, *failure);
    co_return false;
}

}  // namespace

// Delegates to the full constructor with the local engine defaults, a default ZipManager and the
// default agent API factory.
DeploymentService::DeploymentService()
    : DeploymentService(net::docker::DockerClient::from_local_defaults(), ZipManager(), default_agent_api_factory()) {}

DeploymentService::DeploymentService(net::docker::DockerClient client, ZipManager zips, AgentApiFactory agent_api)
    : client_(std::move(client)), zips_(std::move(zips)), agent_api_(std::move(agent_api)) {}

// The strings are taken by value so they live in the coroutine frame for the whole await. Each
// line gets a new API object from the factory.
core::Task<void> DeploymentService::build_log(std::string build_id, std::string message, bool is_error) const {
    // Whether the cloud took the line changes nothing here.
    auto api = agent_api_();
    (void)co_await api::add_build_log::add_log_to_build_deployment(api, std::move(build_id), std::move(message), is_error);
}

// Copies the caller's id and message into owned strings before awaiting build_log, which takes
// them by value.
core::Task<void> DeploymentService::send_build_log(const std::string& build_id, std::string_view message, bool is_error) const {
    // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
    std::string id = build_id;
    std::string text(message);
    co_await build_log(std::move(id), std::move(text), is_error);
}

core::Task<void> DeploymentService::deploy(const manifest::DeploymentManifest& manifest,
                                           cc::SharedChannelManager channel_manager,
                                           cc::SharedLogsUpToDate logs_up_to_date) const {
    // The API object is scoped so that it is released right after the call. The program list
    // serves only to find the hard-realtime flag.
    std::optional<std::vector<api::DeviceProgram>> programs;
    {
        auto api = agent_api_();
        programs = co_await api.get_device_programs();
    }
    // Without the program list the deployment ends with only a local log line: no build log
    // reaches the cloud, since the first one is sent later.
    if (!programs) {
        log::error(service_target, "Could not get device programs.");
        co_return;
    }
    // The rewrite syncs the file: on the blocking thread, not on a loop. Named: g++ 12 destroys a
    // temporary argument of a co_await'ed call twice.
    auto rewrite = [name = manifest.device_name] {
        // The lambda captured a copy of the name, so the blocking thread never reads the manifest.
        // The config is loaded afresh before the name is set.
        config::AgentConfig::load().set_device_name(name);
        return core::Unit{};
    };
    (void)co_await core::run_blocking(std::move(rewrite));

    // If no listed program matches the manifest's id, hard realtime stays off. With duplicate ids,
    // the last match wins.
    bool hard_realtime = false;
    for (const auto& p : *programs)
        if (p.id == manifest.program.id) hard_realtime = p.hard_realtime;

    log::info(service_target, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen ? "true" : "false");
    log::info(service_target, "Fetching new program channels.");
    {
        // The lock is held for the whole refresh. An empty slot skips the refresh, and a failed
        // refresh is only logged: the deployment goes on.
        auto manager = co_await channel_manager->lock();
        if (*manager) {
            auto refreshed = co_await (*manager)->update_managed_channels(logs_up_to_date);
            if (!refreshed) log::error(service_target, "Unable to update managed channels: {}", refreshed.error().display());
        }
    }
    log::info(service_target, "Starting to process deployment manifest");
    const std::string received = fmt::format("Received deployment request. Agent version is {}.", constants::agent_version);
    co_await send_build_log(manifest.build_id, received, false);

    // Only an exact "external-container-image" takes the external path. A missing type or any
    // other value goes to the legacy program path.
    if (manifest.deployment_type && *manifest.deployment_type == external_deployment_type) {
        co_await deploy_external_container_image(manifest, std::move(channel_manager), std::move(logs_up_to_date));
    } else {
        co_await deploy_user_defined_program(manifest, hard_realtime, std::move(channel_manager), std::move(logs_up_to_date));
    }
}

core::Task<void> DeploymentService::deploy_external_container_image(const manifest::DeploymentManifest& manifest,
                                                                    cc::SharedChannelManager channel_manager,
                                                                    cc::SharedLogsUpToDate logs_up_to_date) const {
    const auto& build_id = manifest.build_id;
    if (!manifest.image_source) {
        co_await send_build_log(build_id, "Deployment failed. External container image manifest did not include image source details.", true);
        co_return;
    }
    const auto& source = *manifest.image_source;
    // This may await a network exchange for ECR. Its error message goes both to the local log and,
    // prefixed, to the build log.
    auto credentials = co_await registry::external_image_credentials(source);
    if (!credentials) {
        log::error(service_target, "{}", credentials.error().message);
        const std::string failed = fmt::format("Deployment failed. {}", credentials.error().message);
        co_await send_build_log(build_id, failed, true);
        co_return;
    }
    const std::string pulling =
        fmt::format("Pulling external container image {}. This may take some time depending on its size.", source.image_reference);
    co_await send_build_log(build_id, pulling, false);
    DockerManager docker(client_, logs_up_to_date);
    // `*credentials` may be an empty optional, and then the pull is anonymous.
    auto pulled = co_await docker.pull_image_reference(source.image_reference, *credentials);
    if (!pulled) {
        co_await send_build_log(build_id, "Deployment failed. Could not perform external image pull step successfully.", true);
        co_return;
    }
    // The old container is removed only once the new image is present. The removal's result is
    // discarded, so a device with no such container goes on.
    co_await send_build_log(build_id, "Stopping existing program, if required.", false);
    (void)co_await docker.remove_container(manifest.program.id);
    // Named: g++ 12 destroys a temporary argument of a co_await'ed call twice.
    std::optional<std::vector<std::string>> no_command;
    // No binds and no command override are passed for an external image.
    auto host_config = build_host_config(std::nullopt);
    auto labels = build_container_labels(manifest);
    co_await create_and_start_container(client_, manifest, source.image_reference, std::move(no_command), std::move(host_config),
                                        std::move(labels), std::move(channel_manager), std::move(logs_up_to_date), agent_api_);
}

core::Task<void> DeploymentService::deploy_user_defined_program(const manifest::DeploymentManifest& manifest, bool hard_realtime,
                                                                cc::SharedChannelManager channel_manager,
                                                                cc::SharedLogsUpToDate logs_up_to_date) const {
    const auto& build_id = manifest.build_id;
    const auto& program = manifest.program;
    // The three checks run before any download, so a bad manifest fails before the engine or the
    // programs directory is touched.
    if (!manifest.registry) {
        co_await send_build_log(build_id, "Deployment failed. Legacy deployment manifest did not include registry details.", true);
        co_return;
    }
    if (!program.bundle_url) {
        co_await send_build_log(build_id, "Deployment failed. Legacy deployment manifest did not include a bundle URL.", true);
        co_return;
    }
    if (!is_usable_program_id(program.id)) {
        co_await send_build_log(build_id,
                           "Deployment failed. The program id cannot be used as the name of the program's directory on the device.",
                           true);
        co_return;
    }
    const auto& registry = *manifest.registry;
    // The same prefix goes to the pull and is prepended to image_name for the container below, so
    // both use one reference.
    const std::string prefix = ZipManager::ensure_trailing_slash(registry.host);
    co_await send_build_log(build_id, "Pulling down image from Varnoke's servers. This may take some time depending on their size.", false);

    // The pull and the bundle step run side by side, each to its end whatever the other does:
    // neither throws but for the deployment's own cancellation, so `&&` never cancels one for
    // the other.
    DockerManager docker(client_, logs_up_to_date);
    // The step lambdas take everything by value, including copies of the DockerManager and
    // ZipManager. The coroutines therefore own their inputs and do not point into this frame's
    // locals.
    auto pull_step = [](DockerManager d, std::string prefix, std::string image, std::string user,
                        std::string password) -> core::Task<bool> {
        co_return (co_await d.pull_image(std::move(prefix), std::move(image), std::move(user), std::move(password))).ok();
    };
    auto bundle_step = [](ZipManager zips, std::string url, std::string id) -> core::Task<bool> {
        co_return co_await zips.download_and_extract_zip(std::move(url), std::move(id));
    };
    using namespace asio::experimental::awaitable_operators;
    auto pulling = to_its_end("The image pull", pull_step(docker, prefix, program.image_name, registry.username,
                                                          registry.password));
    auto bundling = to_its_end("The bundle step", bundle_step(zips_, *program.bundle_url, program.id));
    // `&&` waits for both and yields both flags. When both steps fail, the bundle failure is
    // reported, because it is checked first.
    const auto [pulled, bundled] = co_await (std::move(pulling) && std::move(bundling));
    if (!bundled) {
        co_await send_build_log(build_id, "Deployment failed. Could not perform un-bundle step successfully.", true);
        co_return;
    }
    if (!pulled) {
        co_await send_build_log(build_id, "Deployment failed. Could not perform image pull step successfully.", true);
        co_return;
    }
    co_await send_build_log(build_id, "Stopping existing program, if required.", false);
    (void)co_await docker.remove_container(program.id);

    // The program's extracted directory is mounted read-write at /usr/src/app. For example, a base
    // of "/var/programs/" and id "p1" give "/var/programs/p1:/usr/src/app:rw". The id check above
    // keeps the id to a single path component.
    const std::string bind = zips_.get_program_base_path() + program.id + ":/usr/src/app:rw";
    log::info(service_target, "Setting bind path to {}", bind);
    std::vector<std::string> binds;
    binds.push_back(bind);
    std::optional<std::vector<std::string>> command;
    // Only hard-realtime programs override the command; otherwise `command` stays empty.
    if (hard_realtime) {
        log::info(service_target, "Hard realtime enabled.");
        command = hard_realtime_command();
    }
    std::string image = prefix + program.image_name;
    auto host_config = build_host_config(std::move(binds));
    auto labels = build_container_labels(manifest);
    co_await create_and_start_container(client_, manifest, std::move(image), std::move(command), std::move(host_config),
                                        std::move(labels), std::move(channel_manager), std::move(logs_up_to_date), agent_api_);
}

}  // namespace tamberg::parts::deploy
