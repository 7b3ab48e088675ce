#include "parts/deploy/container.hpp"

#include <fmt/chrono.h>


namespace tamberg::parts::deploy {

net::docker::HostConfig build_host_config(std::optional<std::vector<std::string>> binds) {
    net::docker::HostConfig h;
    h.binds = std::move(binds);
    h.network_mode = "host";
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

}  // namespace tamberg::parts::deploy
